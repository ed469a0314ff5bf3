// The single-instance channel on Windows: a named pipe "\\.\pipe\<identifier>.<session id>".
// The running instance holds its first instance (FILE_FLAG_FIRST_PIPE_INSTANCE: of two first
// starts only one gets it), with a security descriptor that admits the current user alone,
// and refuses remote clients; a second start hands over only to a server of its own user.
// The message is the same as on POSIX.
#include "shell/services/single_instance/instance_channel.hpp"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "shell/log.hpp"
#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::single_instance {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "single-instance";
constexpr std::chrono::milliseconds kServeWait{5000};  // a peer of ours writes at once
constexpr char kAccepted = 1;
constexpr DWORD kBuffer = 64 * 1024;

DWORD remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<DWORD>(left);
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  }
  HANDLE release() {
    HANDLE v = h;
    h = INVALID_HANDLE_VALUE;
    return v;
  }
};

// One overlapped read or write of exactly `n` bytes, bounded by the deadline.
bool transfer(HANDLE pipe, char* buf, DWORD n, bool write, Clock::time_point deadline) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.h) return false;
  while (n > 0) {
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ::ResetEvent(event.h);
    DWORD done = 0;
    BOOL ok = write ? ::WriteFile(pipe, buf, n, nullptr, &ov) : ::ReadFile(pipe, buf, n, nullptr, &ov);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
    if (::WaitForSingleObject(event.h, remaining_ms(deadline)) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &ov);
      ::GetOverlappedResult(pipe, &ov, &done, TRUE);
      return false;
    }
    if (!::GetOverlappedResult(pipe, &ov, &done, FALSE) || done == 0) return false;
    buf += done;
    n -= done;
  }
  return true;
}

// The TOKEN_USER of a process: its user's SID lives inside the buffer.
Result<std::vector<unsigned char>> process_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
    return make_error("cannot read a process's user: " + win32::last_error_text());
  Handle t(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    return make_error("cannot read a process's user: " + win32::last_error_text());
  return buf;
}

PSID sid_of(std::vector<unsigned char>& token_user) { return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid; }

// "D:P(A;;GA;;;<user SID>)": the user of this process's token, nobody else.
Result<std::wstring> user_only_sddl() {
  auto user = process_user(::GetCurrentProcess());
  if (!user) return user.error();
  LPWSTR sid = nullptr;
  if (!::ConvertSidToStringSidW(sid_of(user.value()), &sid))
    return make_error("cannot read this process's user: " + win32::last_error_text());
  std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  return sddl;
}

// The pipe's server must run as this user: a pipe of the same name made first by another
// user would otherwise receive this start's command line and end it.
Status server_is_this_user(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid))
    return make_error("cannot tell who serves the pipe: " + win32::last_error_text());
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.h) return make_error("cannot tell who serves the pipe: " + win32::last_error_text());
  auto theirs = process_user(process.h);
  if (!theirs) return theirs.error();
  auto mine = process_user(::GetCurrentProcess());
  if (!mine) return mine.error();
  if (!::EqualSid(sid_of(theirs.value()), sid_of(mine.value())))
    return make_error("the pipe is served by another user's process");
  return ok_status();
}

// The first instance of the pipe, or INVALID_HANDLE_VALUE with the error when the name is taken.
Result<HANDLE> create_first_instance(const std::wstring& name, DWORD& error) {
  auto sddl = user_only_sddl();
  if (!sddl) return sddl.error();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.value().c_str(), SDDL_REVISION_1, &sd, nullptr))
    return make_error("cannot make the pipe's security descriptor: " + win32::last_error_text());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                kBuffer, kBuffer, 0, &sa);
  error = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
  ::LocalFree(sd);
  return h;
}

enum class Found { Connected, Absent, Busy };

// Opens the running instance's pipe, waiting while it serves another start.
Result<Found> open_client(const std::wstring& name, Clock::time_point deadline, Handle& out) {
  for (;;) {
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.h = h;
      if (auto st = server_is_this_user(h); !st) return st.error();
      return Found::Connected;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return Found::Absent;
    if (err != ERROR_PIPE_BUSY) return make_error("cannot connect to " + win32::narrow(name) + ": " + win32::error_text(err));
    const DWORD left = remaining_ms(deadline);
    if (left == 0) return Found::Busy;
    if (!::WaitNamedPipeW(name.c_str(), left) && ::GetLastError() == ERROR_FILE_NOT_FOUND) return Found::Absent;
  }
}

Claim::Kind send_hand_over(HANDLE pipe, const HandOver& h, Clock::time_point deadline) {
  auto msg = encode_hand_over(h);
  char answer = 0;
  bool ok = transfer(pipe, msg.data(), static_cast<DWORD>(msg.size()), true, deadline) &&
            transfer(pipe, &answer, 1, false, deadline) && answer == kAccepted;
  return ok ? Claim::Kind::HandedOver : Claim::Kind::NoAnswer;
}

DWORD session_id() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) session = 0;
  return session;
}

}  // namespace

Result<InstancePaths> locate_instance(std::string_view identifier) {
  InstancePaths p;
  p.socket = L"\\\\.\\pipe\\" + win32::widen(socket_stem(identifier)) + L"." + std::to_wstring(session_id());
  return p;
}

HandOver current_hand_over() {
  HandOver h;
  h.args = win32::command_line_args();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) h.cwd = win32::narrow(cwd.native());
  return h;
}

Result<std::optional<Claim::Kind>> hand_over_if_running(const InstancePaths& paths, const HandOver& h,
                                                        std::chrono::milliseconds wait, const OnFound& on_found) {
  const auto deadline = Clock::now() + wait;
  Handle pipe;
  auto found = open_client(paths.socket.native(), deadline, pipe);
  if (!found) return found.error();
  if (found.value() == Found::Connected) {
    ULONG pid = 0;
    if (on_found && ::GetNamedPipeServerProcessId(pipe.h, &pid)) on_found(pid);
    return std::optional{send_hand_over(pipe.h, h, deadline)};
  }
  if (found.value() == Found::Busy) return std::optional{Claim::Kind::NoAnswer};
  return std::optional<Claim::Kind>{};
}

Result<Claim> claim_or_hand_over(const InstancePaths& paths, const HandOver& h, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  const std::wstring& name = paths.socket.native();
  for (;;) {
    DWORD error = 0;
    auto first = create_first_instance(name, error);
    if (!first) return first.error();
    if (first.value() != INVALID_HANDLE_VALUE) {
      Claim c;
      c.kind = Claim::Kind::Primary;
      c.listen_fd = reinterpret_cast<std::intptr_t>(first.value());
      return c;
    }
    // The name is taken: the running instance holds it (231 under wine, access denied on Windows).
    if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY)
      return make_error("cannot create the pipe " + win32::narrow(name) + ": " + win32::error_text(error));
    Handle pipe;
    auto found = open_client(name, deadline, pipe);
    if (!found) return found.error();
    if (found.value() == Found::Connected) return Claim{send_hand_over(pipe.h, h, deadline)};
    if (found.value() == Found::Busy) return Claim{Claim::Kind::NoAnswer};
    // It ended between the two steps: try to take the name again.
    if (remaining_ms(deadline) == 0) return Claim{Claim::Kind::NoAnswer};
  }
}

void remove_socket(const InstancePaths& /*paths*/, std::uint64_t /*dev*/, std::uint64_t /*ino*/) {}

Listener::Listener(std::intptr_t listen_fd, std::function<void(HandOver)> on_hand_over)
    : listen_fd_(listen_fd), on_hand_over_(std::move(on_hand_over)) {
  wake_[0] = reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  thread_ = std::thread([this] { run(); });
}

Listener::~Listener() { stop(); }

void Listener::stop() {
  if (thread_.joinable()) {
    if (wake_[0]) ::SetEvent(reinterpret_cast<HANDLE>(wake_[0]));
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last owner went away on our own thread; run() ends on the wake
      return;
    }
    thread_.join();
  }
  if (listen_fd_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(listen_fd_));
  if (wake_[0]) ::CloseHandle(reinterpret_cast<HANDLE>(wake_[0]));
  listen_fd_ = -1;
  wake_[0] = 0;
}

void Listener::run() {
  HANDLE pipe = reinterpret_cast<HANDLE>(listen_fd_);
  HANDLE wake = reinterpret_cast<HANDLE>(wake_[0]);
  Handle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected.h || !wake) return;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = connected.h;
    ::ResetEvent(connected.h);
    bool ready = false;
    if (::ConnectNamedPipe(pipe, &ov)) {
      ready = true;
    } else {
      const DWORD err = ::GetLastError();
      if (err == ERROR_PIPE_CONNECTED) {
        ready = true;
      } else if (err != ERROR_IO_PENDING) {
        log_warn(kTarget, "waiting for a second start failed: " + win32::error_text(err));
        return;
      }
    }
    if (!ready) {
      HANDLE both[2] = {connected.h, wake};
      const DWORD w = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &ov);
        DWORD ignored = 0;
        ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
        return;
      }
      DWORD ignored = 0;
      if (!::GetOverlappedResult(pipe, &ov, &ignored, FALSE)) {
        ::DisconnectNamedPipe(pipe);
        continue;
      }
    }
    if (::WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) return;
    serve(listen_fd_);
    ::FlushFileBuffers(pipe);
    ::DisconnectNamedPipe(pipe);
  }
}

void Listener::serve(std::intptr_t peer) {
  HANDLE pipe = reinterpret_cast<HANDLE>(peer);
  const auto deadline = Clock::now() + kServeWait;
  unsigned char len[4];
  if (!transfer(pipe, reinterpret_cast<char*>(len), 4, false, deadline)) return;
  std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  if (n > kMaxMessage) {
    log_warn(kTarget, "refused a hand-over message of " + std::to_string(n) + " bytes");
    return;
  }
  std::string body(n, '\0');
  if (n > 0 && !transfer(pipe, body.data(), static_cast<DWORD>(n), false, deadline)) return;
  auto h = decode_hand_over(body);
  if (!h) {
    log_warn(kTarget, "refused a hand-over: " + h.error().message);
    return;
  }
  char ok = kAccepted;
  (void)transfer(pipe, &ok, 1, true, deadline);
  on_hand_over_(std::move(h).value());
}

}  // namespace tarvex::shell::single_instance

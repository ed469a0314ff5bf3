// The single-instance channel on Windows: a named pipe "\\.\pipe\<identifier>.<session id>.<key>",
// the key a random part kept in a file of the user's local application data that only the user
// can read, so that another account can neither take the name first nor wait on it. The running
// instance holds its first instance (FILE_FLAG_FIRST_PIPE_INSTANCE: of two first starts only one
// gets it), owned by and admitting the current user alone, and refuses remote clients; a second
// start connects at identification level (a server cannot act as it) and hands over only to a
// pipe that its own user owns. The message is the same as on POSIX.
#include "shell/services/single_instance/instance_channel.hpp"

#include <windows.h>
#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "shell/log.hpp"
#include "shell/paths.hpp"
#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::single_instance {
namespace {

using channel::Clock;
using channel::kAccepted;
using channel::kServeWait;
using channel::kTarget;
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

// One overlapped read or write of exactly `n` bytes, bounded by the deadline and, when given,
// ended early by the `stop` event.
bool transfer(HANDLE pipe, char* buf, DWORD n, bool write, Clock::time_point deadline, HANDLE stop = nullptr) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.h) return false;
  while (n > 0) {
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ::ResetEvent(event.h);
    DWORD done = 0;
    BOOL ok = write ? ::WriteFile(pipe, buf, n, nullptr, &ov) : ::ReadFile(pipe, buf, n, nullptr, &ov);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE events[2] = {event.h, stop};
    if (::WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, remaining_ms(deadline)) != WAIT_OBJECT_0) {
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

// "O:<user SID>D:P(A;;GA;;;<user SID>)": owned by the user of this process's token (not the
// Administrators group an elevated token would name), nobody else admitted.
Result<std::wstring> user_only_sddl() {
  auto user = process_user(::GetCurrentProcess());
  if (!user) return user.error();
  LPWSTR sid = nullptr;
  if (!::ConvertSidToStringSidW(sid_of(user.value()), &sid))
    return make_error("cannot read this process's user: " + win32::last_error_text());
  std::wstring sddl = L"O:" + std::wstring(sid) + L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  return sddl;
}

// Whether the pipe object belongs to this user. The owner is the object's own, not a server
// process id that could be reused by the time it is looked up.
Result<bool> owned_by_this_user(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &sd);
  if (err != ERROR_SUCCESS) return make_error("cannot tell who owns the pipe: " + win32::error_text(err));
  auto mine = process_user(::GetCurrentProcess());
  bool same = mine && owner && ::EqualSid(owner, sid_of(mine.value()));
  ::LocalFree(sd);
  if (!mine) return mine.error();
  return same;
}

constexpr std::size_t kKeyBytes = 16;

std::string new_key() {
  unsigned char raw[kKeyBytes] = {};
  if (!::RtlGenRandom(raw, sizeof raw)) {
    // Without the system's generator the name is still this user's, only guessable.
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    std::memcpy(raw, &now, sizeof now);
  }
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : raw) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

bool valid_key(const std::string& key) {
  return key.size() == kKeyBytes * 2 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string read_key(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string key(kKeyBytes * 2 + 1, '\0');
  in.read(key.data(), static_cast<std::streamsize>(key.size()));
  key.resize(static_cast<std::size_t>(in.gcount()));
  return key;
}

// Puts a new key in place: written whole into a file of the user alone, then moved to its name,
// over the old one only when `replace` (a key that failed us). Of two first starts that meet,
// one move wins and both read the winner's key.
Status store_key(const std::filesystem::path& file, bool replace) {
  auto sddl = user_only_sddl();
  if (!sddl) return sddl.error();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.value().c_str(), SDDL_REVISION_1, &sd, nullptr))
    return make_error("cannot make the key file's security descriptor: " + win32::last_error_text());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::filesystem::path tmp = file;
  tmp += L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  Handle out(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ::LocalFree(sd);
  if (out.h == INVALID_HANDLE_VALUE) return make_error("cannot write " + win32::narrow(tmp.native()) + ": " + win32::last_error_text());
  const std::string key = new_key();
  DWORD written = 0;
  bool wrote = ::WriteFile(out.h, key.data(), static_cast<DWORD>(key.size()), &written, nullptr) &&
               written == key.size() && ::FlushFileBuffers(out.h);
  ::CloseHandle(out.release());
  if (wrote && ::MoveFileExW(tmp.c_str(), file.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return ok_status();
  const DWORD err = wrote ? ::GetLastError() : ERROR_WRITE_FAULT;
  ::DeleteFileW(tmp.c_str());
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return ok_status();  // another start's key stands
  return make_error("cannot write " + win32::narrow(file.native()) + ": " + win32::error_text(err));
}

// The pipe's name for the key in `file`, making the key when there is none (or a new one when
// `fresh`).
Result<std::wstring> pipe_name(const std::filesystem::path& file, const std::wstring& stem, bool fresh) {
  std::string key = fresh ? std::string() : read_key(file);
  if (!valid_key(key)) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (auto st = store_key(file, fresh || std::filesystem::exists(file, ec)); !st) return st.error();
    key = read_key(file);
    if (!valid_key(key)) return make_error("cannot read " + win32::narrow(file.native()));
  }
  return stem + L"." + win32::widen(key);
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

enum class Found { Connected, Absent, Busy, Foreign };

// Opens the running instance's pipe, waiting while it serves another start.
Result<Found> open_client(const std::wstring& name, Clock::time_point deadline, Handle& out) {
  for (;;) {
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.h = h;
      auto ours = owned_by_this_user(h);
      if (!ours) return ours.error();
      return ours.value() ? Found::Connected : Found::Foreign;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return Found::Absent;
    if (err == ERROR_ACCESS_DENIED) return Found::Foreign;  // a pipe whose owner shut this user out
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

std::wstring pipe_stem(std::string_view identifier) {
  return L"\\\\.\\pipe\\" + win32::widen(socket_stem(identifier)) + L"." + std::to_wstring(session_id());
}

void warn_foreign(const std::wstring& name) {
  log_warn(kTarget, "the pipe " + win32::narrow(name) + " belongs to another account; going on under a fresh name");
}

}  // namespace

Result<InstancePaths> locate_instance(std::string_view identifier) {
  auto local = paths::local_data_dir();
  if (!local) return local.error();
  InstancePaths p;
  p.lock = local.value() / win32::widen(socket_stem(identifier)) / L"instance.key";
  auto name = pipe_name(p.lock, pipe_stem(identifier), false);
  if (!name) return name.error();
  p.socket = name.value();
  return p;
}

Result<std::optional<InstancePaths>> find_instance(std::string_view identifier) {
  auto local = paths::local_data_dir();
  if (!local) return local.error();
  InstancePaths p;
  p.lock = local.value() / win32::widen(socket_stem(identifier)) / L"instance.key";
  const std::string key = read_key(p.lock);
  // No key: no instance ever listened for this user; an invalid one: none listens on it either.
  if (!valid_key(key)) return std::optional<InstancePaths>{};
  p.socket = pipe_stem(identifier) + L"." + win32::widen(key);
  return std::optional{p};
}

bool instance_listening(const InstancePaths& paths) {
  // True at once when an instance waits for a client, false with "not found" when none exists;
  // "busy" (another start being served) means one runs too.
  if (::WaitNamedPipeW(paths.socket.c_str(), 1)) return true;
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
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
  return std::optional<Claim::Kind>{};  // none, or not ours: the program proper claims a fresh name
}

Result<Claim> claim_or_hand_over(const InstancePaths& paths, const HandOver& h, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::wstring name = paths.socket.native();
  bool warned = false;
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
    if (found.value() == Found::Foreign) {
      // Nobody else can read the key, so a second foreign name means something is badly wrong.
      if (warned) return make_error("the pipe " + win32::narrow(name) + " belongs to another account");
      warn_foreign(name);
      warned = true;
      { Handle drop(pipe.release()); }
      auto fresh = pipe_name(paths.lock, name.substr(0, name.rfind(L'.')), true);
      if (!fresh) return fresh.error();
      name = fresh.value();
      continue;
    }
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
    // Disconnecting drops an answer not yet read, so the client's close is awaited - within the
    // bound, as FlushFileBuffers would wait for ever on a client that never reads.
    char rest = 0;
    (void)transfer(pipe, &rest, 1, false, Clock::now() + kServeWait, wake);
    ::DisconnectNamedPipe(pipe);
  }
}

void Listener::serve(std::intptr_t peer) {
  HANDLE pipe = reinterpret_cast<HANDLE>(peer);
  HANDLE wake = reinterpret_cast<HANDLE>(wake_[0]);
  const auto deadline = Clock::now() + kServeWait;
  unsigned char len[4];
  if (!transfer(pipe, reinterpret_cast<char*>(len), 4, false, deadline, wake)) return;
  std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  if (n > kMaxMessage) {
    log_warn(kTarget, "refused a hand-over message of " + std::to_string(n) + " bytes");
    return;
  }
  std::string body(n, '\0');
  if (n > 0 && !transfer(pipe, body.data(), static_cast<DWORD>(n), false, deadline, wake)) return;
  auto h = decode_hand_over(body);
  if (!h) {
    log_warn(kTarget, "refused a hand-over: " + h.error().message);
    return;
  }
  char ok = kAccepted;
  (void)transfer(pipe, &ok, 1, true, deadline, wake);
  on_hand_over_(std::move(h).value());
}

}  // namespace tarvex::shell::single_instance

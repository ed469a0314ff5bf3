/*
 * Gives one process ownership of a Unix socket and lets a later start pass its arguments, working
 * folder and activation token to it. A start calls locate_instance, then claim_or_hand_over, which
 * either sends the message to the process that answers or, under a lock file, binds the socket and
 * returns the listening descriptor with the device and inode of its name. A Listener takes that
 * descriptor; its thread accepts one peer at a time, reads a length-prefixed message, answers with
 * one byte and runs the callback. The Listener has to be stopped before remove_socket deletes the
 * name.
 */
#include "shell/services/single_instance/instance_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "shell/log.hpp"
#include "shell/paths.hpp"
#include "shell/private_files.hpp"

namespace tarvex::shell::single_instance {
namespace {

using channel::Clock;
using channel::kAccepted;
using channel::kServeWait;
using channel::kTarget;

std::string sys_error(std::string_view what, const std::filesystem::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err);
}

// Rounds down to whole milliseconds and stops at 0: 2.7 ms left gives 2, a past deadline gives 0.
// A negative number must not reach poll, which would take it as no time limit.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each pass, so signals that interrupt poll do not stretch
    // the wait.
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Collects n bytes however the stream splits them: for n = 4, reads of 1 and 3 bytes end in true.
// It is false on time-out, on error and when the peer closes early (recv gives 0); buf may then be
// partly filled.
bool read_exact(int fd, char* buf, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// True means that the kernel took the bytes, not that the peer read them, which is why
// send_hand_over also waits for an answer byte.
bool write_all(int fd, const char* buf, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    // Without MSG_NOSIGNAL, writing to a peer that has closed its end would raise SIGPIPE, which
    // by default ends the process; with it, send just fails.
    ssize_t put = ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Relies on the ids the kernel recorded for the other end, not on anything the peer sends. The
// client checks before it sends its arguments, the Listener before it reads; a failed query counts
// as a stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// A socket's address. A path too long for one (a long cache folder) is reached through an open
// descriptor of its folder, /proc/self/fd/<n>/<name>: the socket stays where it is, in the
// user's private folder, under a name short enough.
class SocketAddress {
 public:
  // The result must outlive the connect or bind call that uses it: the /proc path leads nowhere
  // once the folder's descriptor is closed.
  static Result<SocketAddress> of(const std::filesystem::path& p) {
    SocketAddress a;
    a.addr_.sun_family = AF_UNIX;
    std::string s = p.native();
    // The test is >= because the ending null must fit too: with a 108-byte sun_path, 107
    // characters go in directly and 108 take the detour.
    if (s.size() >= sizeof a.addr_.sun_path) {
      a.dir_ = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (a.dir_ < 0) return make_error(sys_error("cannot open", p.parent_path(), errno));
      s = "/proc/self/fd/" + std::to_string(a.dir_) + "/" + p.filename().string();
      if (s.size() >= sizeof a.addr_.sun_path) return make_error("socket name too long: " + p.filename().string());
    }
    std::memcpy(a.addr_.sun_path, s.c_str(), s.size() + 1);
    return a;
  }
  SocketAddress(SocketAddress&& o) noexcept : addr_(o.addr_), dir_(o.dir_) { o.dir_ = -1; }
  SocketAddress(const SocketAddress&) = delete;
  ~SocketAddress() {
    if (dir_ >= 0) ::close(dir_);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }

 private:
  SocketAddress() = default;
  sockaddr_un addr_{};
  int dir_ = -1;
};

// Stale is a socket file that nobody listens on; Busy means no connection came about in time. Only
// Absent and Stale let claim_or_hand_over go on to bind.
enum class Found { Connected, Absent, Stale, Busy };

// Connects to the socket, bounded by the deadline (a full backlog waits up to SO_SNDTIMEO).
Result<Found> try_connect(const std::filesystem::path& sock, Clock::time_point deadline, int& fd_out) {
  auto addr = SocketAddress::of(sock);
  if (!addr) return addr.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(sys_error("cannot create socket for", sock, errno));
  // At least 1 ms, because a zero SO_SNDTIMEO means no time limit. 2500 ms becomes 2 s and 500000
  // microseconds.
  int ms = std::max(remaining_ms(deadline), 1);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, addr.value().get(), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR && Clock::now() < deadline);
  if (rc == 0) {
    // Checked before fd_out is set, so no argument goes to another user's socket. fd_out is
    // written only on Connected, and the caller then owns it.
    if (!peer_is_us(fd)) {
      ::close(fd);
      return make_error("the instance socket " + sock.string() + " belongs to another user");
    }
    fd_out = fd;
    return Found::Connected;
  }
  int err = errno;
  ::close(fd);
  switch (err) {
    case ENOENT: return Found::Absent;
    case ECONNREFUSED: return Found::Stale;
    // A Unix socket's connect gives EAGAIN when the backlog stays full for the whole send
    // time-out; EINTR gets here only once the deadline has passed.
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT: return Found::Busy;
    default: return make_error(sys_error("cannot connect to", sock, err));
  }
}

// Takes over fd and closes it on success and failure alike. NoAnswer does not prove that the
// message was lost: the answer may only have come too late.
Claim::Kind send_hand_over(int fd, const HandOver& h, Clock::time_point deadline) {
  auto msg = encode_hand_over(h);
  char answer = 0;
  bool ok = write_all(fd, msg.data(), msg.size(), deadline) && read_exact(fd, &answer, 1, deadline) &&
            answer == kAccepted;
  ::close(fd);
  return ok ? Claim::Kind::HandedOver : Claim::Kind::NoAnswer;
}

// Excludes other processes for as long as the object lives. The lock file stays on disk: were it
// deleted, one start could hold the old file and another a new one of the same name.
class FileLock {
 public:
  static Result<FileLock> take(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return make_error(sys_error("cannot open", p, errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::close(fd);
        return make_error(sys_error("cannot lock", p, err));
      }
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace



Status ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);  // whatever the umask
  } else if (errno != EEXIST) {
    return make_error(sys_error("cannot create", dir, errno));
  }
  struct stat st{};
  // lstat looks at the name itself, so a link to a folder fails the next test.
  if (::lstat(dir.c_str(), &st) != 0) return make_error(sys_error("cannot inspect", dir, errno));
  if (!S_ISDIR(st.st_mode)) return make_error(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return make_error(dir.string() + " belongs to another user");
  // The mode must be exactly 0700: 0750 is refused, and so is 01700, as the mask keeps the sticky
  // and set-id bits.
  if ((st.st_mode & 07777) != 0700) return make_error(dir.string() + " is open to other users");
  return ok_status();
}

// Tries the runtime folder, then a per-user name under temp_root, then the cache folder. A runtime
// folder that is unset or relative is passed over without a warning; one that fails the checks is
// logged.
Result<std::filesystem::path> runtime_folder(const std::filesystem::path& temp_root) {
  if (auto rt = paths::runtime_dir(); rt && rt.value().is_absolute()) {
    struct stat st{};
    const auto& p = rt.value();
    // Looser than ensure_private_dir: stat follows links, and only write access for group or
    // others rules the folder out, so 0755 passes and 0775 does not.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 022) == 0)
      return p;
    log_warn(kTarget, "the runtime folder " + p.string() + " is not a private folder of this user; not used");
  }
  std::filesystem::path fallback = temp_root / ("tarvex-runtime-" + std::to_string(::geteuid()));
  auto st = ensure_private_dir(fallback);
  if (st) return fallback;
  // Another account may have made the shared name first (or a link there): a folder under the
  // user's own cache folder takes its place (a socket path too long there is reached through
  // its folder's descriptor, see SocketAddress).
  auto cache = paths::cache_dir();
  if (!cache) return make_error(st.error().message + "; " + cache.error().message);
  std::filesystem::path own = cache.value() / "tarvex-runtime";
  if (auto made = private_files::create_folders(cache.value()))
    return make_error(st.error().message + "; cannot create " + cache.value().string() + ": " + made.message());
  if (auto checked = ensure_private_dir(own); !checked) return make_error(st.error().message + "; " + checked.error().message);
  log_warn(kTarget, "the runtime folder " + fallback.string() + " cannot be used (" + st.error().message + "); using " +
                        own.string());
  return own;
}


Result<InstancePaths> locate_instance(std::string_view identifier) {
  auto folder = runtime_folder();
  if (!folder) return folder.error();
  auto found = instance_paths(folder.value(), identifier);
  if (found.socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
    // Reached through its folder's descriptor instead (SocketAddress); the start goes on.
    auto reached = SocketAddress::of(found.socket);
    // Built only to learn early whether the detour works; try_connect and the bind step make their
    // own address.
    if (!reached) return reached.error();
    log_warn(kTarget, "the socket path " + found.socket.string() + " is longer than a socket address holds (" +
                          std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                          " bytes); it is reached through its folder's descriptor, /proc/self/fd");
  }
  return found;
}

InstancePaths instance_paths(const std::filesystem::path& folder, std::string_view identifier) {
  auto stem = socket_stem(identifier);
  return {folder / (stem + ".sock"), folder / (stem + ".lock")};
}

HandOver current_hand_over() {
  HandOver h;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  // Each argument ends in a null byte. For "app", null, "--x", null (8 bytes), end is 3, start 4,
  // end 7, start 8, and the loop stops with two arguments. An empty argument between two nulls is
  // kept.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    h.args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) h.cwd = cwd.string();
  // Wayland's token, else the X11 startup id (some desktops set both to the same text).
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* token = std::getenv(name);
    if (token && plausible_activation_token(token)) {
      h.activation_token = token;
      break;
    }
  }
  return h;
}

// An empty optional means that nothing listens at this path and the caller may try to claim it.
// One deadline covers connecting, sending and the answer.
Result<std::optional<Claim::Kind>> hand_over_if_running(const InstancePaths& paths, const HandOver& h,
                                                        std::chrono::milliseconds wait, const OnFound& on_found) {
  const auto deadline = Clock::now() + wait;
  int fd = -1;
  auto found = try_connect(paths.socket, deadline, fd);
  if (!found) return found.error();
  if (found.value() == Found::Connected) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (on_found && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) on_found(static_cast<std::uint32_t>(cred.pid));
    return std::optional{send_hand_over(fd, h, deadline)};
  }
  if (found.value() == Found::Busy) return std::optional{Claim::Kind::NoAnswer};
  return std::optional<Claim::Kind>{};
}

Result<Claim> claim_or_hand_over(const InstancePaths& paths, const HandOver& h, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  auto running = hand_over_if_running(paths, h, wait);
  if (!running) return running.error();
  if (running.value()) return Claim{*running.value()};
  int fd = -1;

  // None running, or a stale socket: decide under the lock, so that of two first starts
  // one binds and the other finds it.
  auto lock = FileLock::take(paths.lock);
  if (!lock) return lock.error();
  // Another start may have bound the socket while this one waited for the lock, so the first
  // result no longer counts.
  auto found = try_connect(paths.socket, deadline, fd);
  if (!found) return found.error();
  if (found.value() == Found::Connected) return Claim{send_hand_over(fd, h, deadline)};
  if (found.value() == Found::Busy) return Claim{Claim::Kind::NoAnswer};

  // bind fails on a name that already exists, so a stale file has to go first; ENOENT is the
  // Absent case.
  if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT)
    return make_error(sys_error("cannot remove the stale socket", paths.socket, errno));
  auto addr = SocketAddress::of(paths.socket);
  if (!addr) return addr.error();
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return make_error(sys_error("cannot create socket for", paths.socket, errno));
  // Both calls stay under the lock: a socket that is bound but not yet listening refuses
  // connections and would look Stale to another start.
  if (::bind(lfd, addr.value().get(), sizeof(sockaddr_un)) != 0 ||
      ::listen(lfd, 16) != 0) {
    int err = errno;
    ::close(lfd);
    return make_error(sys_error("cannot listen on", paths.socket, err));
  }
  struct stat st{};
  // Read through the name, since fstat on lfd would describe the socket object and not its file.
  // remove_socket compares these numbers later.
  if (::lstat(paths.socket.c_str(), &st) != 0) {
    int err = errno;
    ::close(lfd);
    return make_error(sys_error("cannot inspect", paths.socket, err));
  }
  Claim c;
  c.kind = Claim::Kind::Primary;
  c.listen_fd = lfd;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  return c;
}


// Takes the same lock as claim_or_hand_over, so no start swaps the socket between the check and
// the unlink. Without the lock the file stays, and a later start finds it Stale and replaces it.
void remove_socket(const InstancePaths& paths, std::uint64_t dev, std::uint64_t ino) {
  auto lock = FileLock::take(paths.lock);
  if (!lock) return;
  struct stat st{};
  // A later instance may already have taken the name over: leave its socket alone.
  if (::lstat(paths.socket.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
    ::unlink(paths.socket.c_str());
}

// Takes ownership of listen_fd, which stop() closes. The thread starts last because run() reads
// listen_fd_ and wake_.
Listener::Listener(std::intptr_t listen_fd, std::function<void(HandOver)> on_hand_over)
    : listen_fd_(listen_fd), on_hand_over_(std::move(on_hand_over)) {
  int w[2] = {-1, -1};
  if (::pipe2(w, O_CLOEXEC) != 0) w[0] = w[1] = -1;
  wake_[0] = w[0];
  wake_[1] = w[1];
  thread_ = std::thread([this] { run(); });
}

Listener::~Listener() { stop(); }

void Listener::stop() {
  if (thread_.joinable()) {
    char b = 0;
    // The byte is not read back, so the pipe stays readable and run() still sees it after
    // finishing a serve() in progress.
    if (wake_[1] >= 0) (void)!::write(static_cast<int>(wake_[1]), &b, 1);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last owner went away on our own thread; run() ends on the wake
      return;
    }
    // Joined before the descriptors are closed: otherwise run() could poll a number that the
    // system has meanwhile given to another file.
    thread_.join();
  }
  for (std::intptr_t* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(static_cast<int>(*fd));
    *fd = -1;
  }
}

void Listener::run() {
  for (;;) {
    pollfd p[2] = {{static_cast<int>(listen_fd_), POLLIN, 0}, {static_cast<int>(wake_[0]), POLLIN, 0}};
    int n = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_warn(kTarget, std::string("waiting for a second start failed: ") + std::strerror(errno));
      return;
    }
    // Looked at before the listening socket, so a stop wins over a peer that arrives at the same
    // moment.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      continue;
    }
    int fd = ::accept4(static_cast<int>(listen_fd_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void Listener::serve(std::intptr_t peer) {
  const int fd = static_cast<int>(peer);
  if (!peer_is_us(fd)) {
    log_warn(kTarget, "refused a connection from another user");
    return;
  }
  // One deadline for length, body and answer together: a peer that sends byte by byte gains no
  // extra time.
  const auto deadline = Clock::now() + kServeWait;
  unsigned char len[4];
  if (!read_exact(fd, reinterpret_cast<char*>(len), 4, deadline)) return;
  // The highest byte comes first: 00 00 01 02 gives 256 + 2 = 258.
  std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  // Tested before the buffer is made, as four bytes can announce up to 4294967295.
  if (n > kMaxMessage) {
    log_warn(kTarget, "refused a hand-over message of " + std::to_string(n) + " bytes");
    return;
  }
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n, deadline)) return;
  auto h = decode_hand_over(body);
  if (!h) {
    log_warn(kTarget, "refused a hand-over: " + h.error().message);
    return;
  }
  (void)write_all(fd, &kAccepted, 1, deadline);
  // The answer went out after decoding but before this call, so kAccepted means that the message
  // was understood, not acted on. A failed answer does not hold the callback back.
  on_hand_over_(std::move(h).value());
}

}  // namespace tarvex::shell::single_instance

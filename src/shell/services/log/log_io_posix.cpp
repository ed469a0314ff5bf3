// The log's system calls on POSIX systems.
#include "shell/services/log/log_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace tarvex::shell::logfile::io {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Writes all of `data` to a stream (terminal, pipe, socket, device). A reader that went
// away must not end the process through SIGPIPE, so pipes write with the signal blocked
// and a SIGPIPE raised by this write is taken back. Returns false once the stream is gone.
bool write_fd(int fd, std::string_view data, bool is_pipe, bool is_socket) {
  sigset_t pipe_set;
  sigset_t old_set;
  bool masked = false;
  if (is_pipe) {
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) == 0) masked = !sigismember(&old_set, SIGPIPE);
  }
  bool alive = true;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = is_socket ? ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                          : ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) continue;
      break;  // a stalled reader costs this line, not the logging thread
    }
    if (n < 0 && errno == EPIPE && masked) {
      timespec zero{};
      ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
    alive = false;
    break;
  }
  if (masked) pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return alive;
}

}  // namespace

bool open_append(const std::string& path, FileHandle& file, std::uintmax_t& size, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno_text(errno);
    return false;
  }
  if (fd <= STDERR_FILENO) {
    // Standard streams that were closed must not become the log file.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    if (high < 0) {
      error = errno_text(errno);
      return false;
    }
    fd = high;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno_text(errno);
    ::close(fd);
    return false;
  }
  file = fd;
  size = static_cast<std::uintmax_t>(st.st_size);
  return true;
}

void close_file(FileHandle file) {
  if (file >= 0) ::close(static_cast<int>(file));
}

bool remove_file(const std::string& path, std::string& error) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = errno_text(errno);
    return false;
  }
  return true;
}

bool append_all(FileHandle file, std::string_view data, std::string& error) {
  const int fd = static_cast<int>(file);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : EIO;
    if (done > 0) {
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end >= static_cast<off_t>(done)) (void)::ftruncate(fd, end - static_cast<off_t>(done));
    }
    error = errno_text(err);
    return false;
  }
  return true;
}

Stream probe_stream(int fd) {
  Stream s;
  s.fd = fd;
  const int fl = ::fcntl(fd, F_GETFL);
  struct stat st {};
  if (fl != -1 && (fl & O_ACCMODE) != O_RDONLY && ::fstat(fd, &st) == 0) {
    s.live = true;
    s.is_pipe = S_ISFIFO(st.st_mode);
    s.is_socket = S_ISSOCK(st.st_mode);
  }
  return s;
}

bool write_stream(const Stream& s, std::string_view data) { return write_fd(s.fd, data, s.is_pipe, s.is_socket); }

void write_stderr(std::string_view text) {
  static std::mutex mu;  // reports of several threads never interleave
  std::lock_guard lock(mu);
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  write_fd(STDERR_FILENO, text, S_ISFIFO(st.st_mode), S_ISSOCK(st.st_mode));
}

std::int64_t system_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

}  // namespace tarvex::shell::logfile::io

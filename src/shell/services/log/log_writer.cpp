#include "shell/services/log/log_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace tarvex::shell::logfile {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

void two_digits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// The formatted stamp changes once a second; each thread keeps the last one it made.
struct StampCache {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  char text[kStampSize];
};
thread_local StampCache stamp_cache;

const char* cached_stamp(std::int64_t seconds) {
  auto& c = stamp_cache;
  if (c.second != seconds) {
    format_stamp(seconds, c.text);
    c.second = seconds;
  }
  return c.text;
}

std::size_t line_size(std::string_view target, std::string_view level, std::string_view message) {
  return kStampSize + 1 + target.size() + 2 + level.size() + 2 + message.size() + 1;
}

void compose(char* out, const char* stamp, std::string_view target, std::string_view level,
             std::string_view message) {
  std::memcpy(out, stamp, kStampSize);
  out += kStampSize;
  *out++ = '[';
  std::memcpy(out, target.data(), target.size());
  out += target.size();
  *out++ = ']';
  *out++ = '[';
  std::memcpy(out, level.data(), level.size());
  out += level.size();
  *out++ = ']';
  *out++ = ' ';
  std::memcpy(out, message.data(), message.size());
  out += message.size();
  *out = '\n';
}

// Writes all of `data` to a stream (terminal, pipe, socket, device). A reader that went
// away must not end the process through SIGPIPE, so pipes write with the signal blocked
// and a SIGPIPE raised by this write is taken back. Returns false once the stream is gone.
bool write_stream(int fd, std::string_view data, bool is_pipe, bool is_socket) {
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

void write_stderr(std::string_view text) {
  static std::mutex mu;  // reports of several threads never interleave
  std::lock_guard lock(mu);
  struct stat st {};
  bool is_pipe = false;
  bool is_socket = false;
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  is_pipe = S_ISFIFO(st.st_mode);
  is_socket = S_ISSOCK(st.st_mode);
  write_stream(STDERR_FILENO, text, is_pipe, is_socket);
}

void report_failure(std::string_view line, Level level, std::string_view target, std::string_view message,
                    const std::string& error) {
  std::string text = "Error performing logging.\n  line: ";
  text.append(line.substr(0, line.empty() ? 0 : line.size() - 1));
  text.append("\n  record: level=").append(level_name(level));
  text.append(" target=").append(target);
  text.append(" message=").append(message);
  text.append("\n  error: ").append(error).append("\n");
  write_stderr(text);
}

}  // namespace

std::int64_t system_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

void format_stamp(std::int64_t seconds, char* out) {
  // Days to civil date in the proleptic Gregorian calendar (H. Hinnant's algorithm).
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0) year = 0;
  const auto y = static_cast<unsigned>(year % 10000);
  const auto secs = static_cast<unsigned>(rest);

  out[0] = '[';
  two_digits(out + 1, y / 100);
  two_digits(out + 3, y % 100);
  out[5] = '-';
  two_digits(out + 6, month);
  out[8] = '-';
  two_digits(out + 9, day);
  out[11] = ']';
  out[12] = '[';
  two_digits(out + 13, secs / 3600);
  out[15] = ':';
  two_digits(out + 16, secs / 60 % 60);
  out[18] = ':';
  two_digits(out + 19, secs % 60);
  out[21] = ']';
}

std::string format_line(std::int64_t seconds, Level level, std::string_view target, std::string_view message) {
  char stamp[kStampSize];
  format_stamp(seconds, stamp);
  const auto name = level_name(level);
  std::string line(line_size(target, name, message), '\0');
  compose(line.data(), stamp, target, name, message);
  return line;
}

Writer::Writer(WriterOptions options) : options_(std::move(options)), path_(options_.file.string()) {
  if (!options_.clock) options_.clock = system_seconds;
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Writer>> Writer::open(WriterOptions options) {
  std::shared_ptr<Writer> w(new Writer(std::move(options)));

  if (w->options_.to_stdout) {
    // Probed before the file is opened: a closed standard output is no stream at all,
    // and its number may be handed to the next file opened.
    const int fl = ::fcntl(w->options_.stdout_fd, F_GETFL);
    struct stat st {};
    if (fl != -1 && (fl & O_ACCMODE) != O_RDONLY && ::fstat(w->options_.stdout_fd, &st) == 0) {
      w->stdout_live_ = true;
      w->stdout_is_pipe_ = S_ISFIFO(st.st_mode);
      w->stdout_is_socket_ = S_ISSOCK(st.st_mode);
    }
  }

  const auto folder = w->options_.file.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return make_error("the log folder \"" + folder.string() + "\" cannot be created: " + ec.message());
  }
  std::string error;
  if (!w->open_file(error)) return make_error(error);
  if (w->size_ >= w->options_.max_file_size && !w->begin_afresh(error)) return make_error(error);
  return w;
}

bool Writer::open_file(std::string& error) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "the log file \"" + path_ + "\" cannot be opened: " + errno_text(errno);
    return false;
  }
  if (fd <= STDERR_FILENO) {
    // Standard streams that were closed must not become the log file.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    if (high < 0) {
      error = "the log file \"" + path_ + "\" cannot be opened: " + errno_text(errno);
      return false;
    }
    fd = high;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "the log file \"" + path_ + "\" cannot be read: " + errno_text(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = static_cast<std::uintmax_t>(st.st_size);
  return true;
}

bool Writer::begin_afresh(std::string& error) {
  ::close(fd_);
  fd_ = -1;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    error = "the full log file \"" + path_ + "\" cannot be deleted: " + errno_text(errno);
    return false;
  }
  return open_file(error);
}

bool Writer::append(std::string_view line, std::string& error) {
  if (fd_ < 0 && !open_file(error)) return false;
  if (size_ > 0 && size_ + line.size() > options_.max_file_size && !begin_afresh(error)) return false;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : EIO;
    if (done > 0) {
      // Take back the part that went in, so that the retry leaves a whole line.
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end >= static_cast<off_t>(done)) (void)::ftruncate(fd_, end - static_cast<off_t>(done));
    }
    // Closed, so that the next attempt opens the file again: a descriptor gone bad
    // (a file system remounted, a file replaced) does not fail for ever.
    ::close(fd_);
    fd_ = -1;
    error = "writing to the log file \"" + path_ + "\" failed: " + errno_text(err);
    return false;
  }
  size_ += line.size();
  return true;
}

void Writer::to_stdout(std::string_view line) {
  std::lock_guard lock(stdout_mu_);
  if (!stdout_live_) return;
  if (!write_stream(options_.stdout_fd, line, stdout_is_pipe_, stdout_is_socket_)) stdout_live_ = false;
}

void Writer::write(Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > static_cast<int>(options_.threshold)) return;
  try {
    const auto name = level_name(level);
    const std::size_t size = line_size(target, name, message);
    char small[1024];
    std::string large;
    char* buf = small;
    if (size > sizeof small) {
      large.resize(size);
      buf = large.data();
    }
    compose(buf, cached_stamp(options_.clock()), target, name, message);
    const std::string_view line(buf, size);

    if (options_.to_stdout) to_stdout(line);

    std::string error;
    {
      std::lock_guard lock(file_mu_);
      if (pending_.empty()) {
        if (append(line, error)) return;
        pending_.emplace_back(line);
      } else {
        pending_.emplace_back(line);
        while (!pending_.empty() && append(pending_.front(), error)) pending_.pop_front();
      }
    }
    if (!error.empty()) report_failure(line, level, target, message, error);
  } catch (...) {
    // Out of memory for a line: logging never fails towards the caller.
  }
}

std::size_t Writer::pending_lines() const {
  std::lock_guard lock(file_mu_);
  return pending_.size();
}

std::uintmax_t Writer::file_size() const {
  std::lock_guard lock(file_mu_);
  return size_;
}

}  // namespace tarvex::shell::logfile

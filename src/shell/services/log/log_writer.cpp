#include "shell/services/log/log_writer.hpp"

#include <cstring>
#include <limits>

#include "shell/private_files.hpp"
#include "shell/services/log/log_io.hpp"

namespace tarvex::shell::logfile {
namespace {

void two_digits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// The formatted stamp changes once a second; each thread keeps the last one it made.
struct StampCache {
  // The lowest value serves as "nothing cached yet", so a thread's first call formats a stamp.
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  char text[kStampSize];
};
thread_local StampCache stamp_cache;

// The pointer refers to this thread's cache and its text changes with the next new second, so
// callers copy it at once.
const char* cached_stamp(std::int64_t seconds) {
  auto& c = stamp_cache;
  if (c.second != seconds) {
    format_stamp(seconds, c.text);
    c.second = seconds;
  }
  return c.text;
}

// The length of a control sequence at the start of `s` that a viewer may take as a line break or
// terminal control: C0 and DEL, UTF-8 encoded C1 (NEL among them), U+2028 and U+2029. 0: none.
std::size_t control_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x20 || b(0) == 0x7f) return 1;
  if (b(0) == 0xc2 && s.size() > 1 && b(1) >= 0x80 && b(1) <= 0x9f) return 2;
  if (b(0) == 0xe2 && s.size() > 2 && b(1) == 0x80 && (b(2) == 0xa8 || b(2) == 0xa9)) return 3;
  return 0;
}

bool needs_escape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (control_length(s.substr(i, 3)) != 0) return true;
  return false;
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = control_length(s.substr(i, 3));
    if (n == 0) {
      out += s[i++];
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (n == 1) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      const unsigned code = n == 2 ? static_cast<unsigned char>(s[i + 1]) : 0x2000u | (static_cast<unsigned char>(s[i + 2]) & 0x3f);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
    }
    i += n;
  }
}

std::string_view escaped_or_same(std::string_view s, std::string& storage) {
  if (!needs_escape(s)) return s;
  storage.reserve(s.size() + 16);
  append_escaped(storage, s);
  return storage;
}

// Must count exactly what compose writes: a 3-byte target, 4-byte level and 5-byte message give
// 22+1+3+2+4+2+5+1 = 40.
std::size_t line_size(std::string_view target, std::string_view level, std::string_view message) {
  return kStampSize + 1 + target.size() + 2 + level.size() + 2 + message.size() + 1;
}

// Writes no terminating zero and checks no bounds; `out` needs room for line_size bytes.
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

void report_failure(std::string_view line, Level level, std::string_view target, std::string_view message,
                    const std::string& error) {
  std::string text = "Error performing logging.\n  line: ";
  text.append(line.substr(0, line.empty() ? 0 : line.size() - 1));
  text.append("\n  record: level=").append(level_name(level));
  std::string t, m;
  text.append(" target=").append(escaped_or_same(target, t));
  text.append(" message=").append(escaped_or_same(message, m));
  text.append("\n  error: ").append(error).append("\n");
  io::write_stderr(text);
}

}  // namespace

std::int64_t system_seconds() { return io::system_seconds(); }

void format_stamp(std::int64_t seconds, char* out) {
  // Days to civil date in the proleptic Gregorian calendar (H. Hinnant's algorithm).
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates towards zero, so moments before 1970 need a borrowed day: -1 becomes day
  // -1, second 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Counts days from 1 March of year 0, which puts the leap day last in each year. Day 0 gives z
  // 719468, era 4, yoe 369, doy 306 and mp 10, hence 1 January 1970.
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
  std::string target_text, message_text;
  target = escaped_or_same(target, target_text);
  message = escaped_or_same(message, message_text);
  char stamp[kStampSize];
  format_stamp(seconds, stamp);
  const auto name = level_name(level);
  std::string line(line_size(target, name, message), '\0');
  compose(line.data(), stamp, target, name, message);
  return line;
}

// path_ reads the member, not the moved-from parameter; this relies on options_ being declared
// first.
Writer::Writer(WriterOptions options) : options_(std::move(options)), path_(options_.file.string()) {
  if (!options_.clock) options_.clock = system_seconds;
}

Writer::~Writer() {
  if (fd_ != io::kNoFile) io::close_file(fd_);
}

Result<std::shared_ptr<Writer>> Writer::open(WriterOptions options) {
  std::shared_ptr<Writer> w(new Writer(std::move(options)));

  // Probed before the file is opened: a closed standard output is no stream at all,
  // and its number may be handed to the next file opened.
  if (w->options_.to_stdout) w->stdout_ = io::probe_stream(w->options_.stdout_fd);

  const auto folder = w->options_.file.parent_path();
  if (!folder.empty()) {
    std::error_code ec = private_files::create_folders(folder);
    if (ec) return make_error("the log folder \"" + folder.string() + "\" cannot be created: " + ec.message());
  }
  std::string error;
  if (!w->open_file(error)) return make_error(error);
  if (w->size_ >= w->options_.max_file_size && !w->begin_afresh(error)) return make_error(error);
  return w;
}

bool Writer::open_file(std::string& error) {
  std::string why;
  if (!io::open_append(path_, fd_, size_, why)) {
    fd_ = io::kNoFile;
    error = "the log file \"" + path_ + "\" cannot be opened: " + why;
    return false;
  }
  return true;
}

bool Writer::begin_afresh(std::string& error) {
  io::close_file(fd_);
  fd_ = io::kNoFile;
  std::string why;
  if (!io::remove_file(path_, why)) {
    error = "the full log file \"" + path_ + "\" cannot be deleted: " + why;
    return false;
  }
  return open_file(error);
}

// Callers hold file_mu_. With a bound of 40000 and 39950 bytes present, 50 more fit and 51 begin a
// new file. An empty file takes a line of any length, since deleting it again would gain no room.
bool Writer::append(std::string_view line, std::string& error) {
  if (fd_ == io::kNoFile && !open_file(error)) return false;
  if (size_ > 0 && size_ + line.size() > options_.max_file_size && !begin_afresh(error)) return false;
  std::string why;
  if (!io::append_all(fd_, line, why)) {
    // Closed, so that the next attempt opens the file again: a handle gone bad
    // (a file system remounted, a file replaced) does not fail for ever.
    io::close_file(fd_);
    fd_ = io::kNoFile;
    error = "writing to the log file \"" + path_ + "\" failed: " + why;
    return false;
  }
  // Counts only this writer's bytes since opening; what other processes append shows up at the
  // next open.
  size_ += line.size();
  return true;
}

void Writer::to_stdout(std::string_view line) {
  std::lock_guard lock(stdout_mu_);
  if (!stdout_.live) return;
  // Nothing sets live again, so a stream that is gone stays off for this writer.
  if (!io::write_stream(stdout_, line)) stdout_.live = false;
}

void Writer::write(Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > static_cast<int>(options_.threshold)) return;
  try {
    // Text from a page (a notification title, a page's own log call) never starts a line of its own.
    std::string target_text, message_text;
    const std::string_view record_target = target, record_message = message;
    target = escaped_or_same(target, target_text);
    message = escaped_or_same(message, message_text);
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
    if (!error.empty()) report_failure(line, level, record_target, record_message, error);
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

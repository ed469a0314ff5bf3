// The log's line format and its two outputs: standard output and one bounded file.
// Free of the shell's core, so that the rotation and failure rules are tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/log.hpp"
#include "shell/result.hpp"
#include "shell/services/log/log_io.hpp"

namespace tarvex::shell::logfile {

// Seconds since the epoch, UTC.
using Clock = std::function<std::int64_t()>;
std::int64_t system_seconds();

// "[YYYY-MM-DD][HH:MM:SS]" of a moment in UTC.
inline constexpr std::size_t kStampSize = 22;
void format_stamp(std::int64_t seconds, char* out);

// A whole line: stamp, "[target]", "[LEVEL]", one space, the message and a line feed.
std::string format_line(std::int64_t seconds, Level level, std::string_view target, std::string_view message);

struct WriterOptions {
  std::filesystem::path file;
  Level threshold = Level::Info;
  bool to_stdout = true;
  int stdout_fd = 1;
  std::uintmax_t max_file_size = 40000;
  Clock clock;  // empty: the system clock
};

class Writer final : public LogSink {
 public:
  // Creates the folder and opens the file, deleting it first when it has reached the bound.
  static Result<std::shared_ptr<Writer>> open(WriterOptions options);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Never fails towards the caller: a line the file cannot take stays pending and goes
  // ahead of the next one; the failure is reported on standard error.
  void write(Level level, std::string_view target, std::string_view message) override;

  std::size_t pending_lines() const;
  std::uintmax_t file_size() const;  // as counted in memory

 private:
  explicit Writer(WriterOptions options);
  bool open_file(std::string& error);
  bool begin_afresh(std::string& error);  // close, delete, open empty
  bool append(std::string_view line, std::string& error);
  void to_stdout(std::string_view line);

  WriterOptions options_;
  std::string path_;

  mutable std::mutex file_mu_;
  io::FileHandle fd_ = io::kNoFile;
  std::uintmax_t size_ = 0;
  std::deque<std::string> pending_;

  std::mutex stdout_mu_;
  io::Stream stdout_;
};

}  // namespace tarvex::shell::logfile

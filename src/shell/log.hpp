// Process-wide logging: every component logs through log() with its own target.
// The log service installs the sink; until then records go nowhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarvex::shell {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Records that pass the threshold only. Must never throw or fail towards the caller.
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide sink and its threshold (records less severe than `max_level`
// are dropped before anything is formatted). The first installation wins.
bool set_process_logger(std::shared_ptr<LogSink> sink, Level max_level);
std::shared_ptr<LogSink> process_logger();

bool log_enabled(Level level);
void log(Level level, std::string_view target, std::string_view message);

inline void log_error(std::string_view target, std::string_view message) { log(Level::Error, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log(Level::Warn, target, message); }
inline void log_info(std::string_view target, std::string_view message) { log(Level::Info, target, message); }
inline void log_debug(std::string_view target, std::string_view message) { log(Level::Debug, target, message); }

// Replaces each "{}" in `pattern` by the next argument; for log and error texts.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace tarvex::shell

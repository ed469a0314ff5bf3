/*
 * Keeps one process-wide sink and passes it the records that meet its threshold. log() tests the
 * level through an atomic, so dropped records take no lock, then fetches the sink under the mutex
 * and writes after releasing it.
 */
#include "shell/log.hpp"

#include <atomic>
#include <mutex>

namespace tarvex::shell {
namespace {

struct ProcessLogger {
  std::mutex mu;
  std::shared_ptr<LogSink> sink;
  std::atomic<int> max_level{0};  // 0: nothing passes until a sink is installed
};

ProcessLogger& state() {
  static ProcessLogger* logger = new ProcessLogger();  // outlives every static destructor
  return *logger;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value outside the enum.
  return "TRACE";
}

bool set_process_logger(std::shared_ptr<LogSink> sink, Level max_level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.sink) return false;
  s.sink = std::move(sink);
  // Stored after the sink, so a thread that sees the new threshold also finds the sink in place.
  s.max_level.store(static_cast<int>(max_level), std::memory_order_release);
  return true;
}

std::shared_ptr<LogSink> process_logger() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The returned copy shares ownership, which keeps the sink alive during a write.
  return s.sink;
}

bool log_enabled(Level level) {
  return static_cast<int>(level) <= state().max_level.load(std::memory_order_acquire);
}

void log(Level level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) return;
  auto sink = process_logger();
  if (sink) sink->write(level, target, message);
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Inserted text is not scanned again. With one argument "x", "{} and {}" becomes "x and {}";
    // surplus arguments are ignored.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != args.end()) {
      out.append(*next++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace tarvex::shell

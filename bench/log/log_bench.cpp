// Log lines per second, each line handed to the OS before the call returns: our log
// service (with its 40000-byte rotation) against spdlog's basic_file_sink_mt flushed on
// every line, same line shape, UTC. Interleaved rounds; medians; ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shell/log.hpp"
#include "shell/services/log/log_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tarvex::shell::Level;

// Also serves as the spdlog logger's name, so that %n in the pattern prints the same target as our
// lines carry.
constexpr const char* kTarget = "tarvex_vision_desktop_lib";
const std::string kMessage = "update 1.4.2 available, downloading https://tarvex.example/downloads/latest.json";
constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%l] %v";

std::shared_ptr<tarvex::shell::logfile::Writer> g_both;  // file and standard output
std::shared_ptr<spdlog::logger> g_spd_file;
std::shared_ptr<spdlog::logger> g_spd_both;

// Needs the writer that main() installs with set_process_logger before any benchmark runs.
void tarvex_file(benchmark::State& state) {
  // Through the process-wide front, as every component logs.
  for (auto _ : state) tarvex::shell::log(Level::Info, kTarget, kMessage);
  state.SetItemsProcessed(state.iterations());
}
void spdlog_file(benchmark::State& state) {
  for (auto _ : state) g_spd_file->info(kMessage);
  state.SetItemsProcessed(state.iterations());
}
// Calls the writer directly, because the process-wide logger is already taken by the file-only
// writer.
void tarvex_both(benchmark::State& state) {
  for (auto _ : state) g_both->write(Level::Info, kTarget, kMessage);
  state.SetItemsProcessed(state.iterations());
}
void spdlog_both(benchmark::State& state) {
  for (auto _ : state) g_spd_both->info(kMessage);
  state.SetItemsProcessed(state.iterations());
}

// Trace is the lowest level, so flush_on(trace) flushes after every line and matches the promise
// our writer is measured under. With a higher threshold, info lines would stay in the stdio buffer
// and spdlog would look faster than it is under equal terms.
std::shared_ptr<spdlog::logger> make_spdlog(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>(kTarget, sinks.begin(), sinks.end());
  logger->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// Keeps the throughput of each run by function name and thread count, in the order the runs
// finish, and still passes them to the console reporter for the usual table. With every run
// successful, index i under both loggers therefore belongs to the same round.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      // The counter exists because each benchmark calls SetItemsProcessed. The function name lacks
      // the suffixes for real time and threads, so main() can look results up by the plain name it
      // registered.
      if (it != r.counters.end()) results[r.run_name.function_name][r.threads].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<int, std::vector<double>>> results;
};

// Works on a copy, since sorting the caller's vector would break the pairing by round. Nine values
// give the one at index 4; an even count gives the upper of the middle two, and an empty list
// gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tarvex-log-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  // mkdtemp replaces the X characters in place, so the path is valid only after that call.
  const fs::path dir = tmpl;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The duplicate gives spdlog's FILE a descriptor of its own, while null_fd stays with our
  // writer.
  FILE* null_file = ::fdopen(::dup(null_fd), "w");

  tarvex::shell::logfile::WriterOptions file_only;
  file_only.file = dir / "tarvex-file.log";
  file_only.to_stdout = false;
  auto ours = tarvex::shell::logfile::Writer::open(file_only);
  if (!ours) {
    std::fprintf(stderr, "%s\n", ours.error().message.c_str());
    return 1;
  }
  tarvex::shell::set_process_logger(ours.value(), Level::Info);

  // Starts from the same options, so the two writers differ only in file name and standard output.
  auto both = file_only;
  both.file = dir / "tarvex-both.log";
  both.to_stdout = true;
  both.stdout_fd = null_fd;
  g_both = tarvex::shell::logfile::Writer::open(both).value();

  g_spd_file = make_spdlog({std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "spdlog-file.log").string())});
  // The base class is used directly because it accepts any FILE, whereas the ready-made stdout
  // sinks are tied to the real standard output.
  g_spd_both = make_spdlog(
      {std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "spdlog-both.log").string()),
       std::make_shared<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(null_file)});

  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> kCases[] = {
      {"tarvex_file", tarvex_file}, {"spdlog_file", spdlog_file}, {"tarvex_both", tarvex_both}, {"spdlog_both", spdlog_both}};
  constexpr int kRounds = 9;
  // Benchmarks run in the order they are registered, so this nesting places both loggers side by
  // side within each round. It yields 9 x 2 x 4 = 72 runs of at least 0.2 s each.
  for (int round = 0; round < kRounds; ++round) {
    for (int threads : {1, 4}) {
      for (const auto& [name, fn] : kCases) {
        benchmark::RegisterBenchmark(name, fn)->Threads(threads)->UseRealTime()->MinTime(0.2);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  // One figure per row: the two medians and their quotient. The spread of the rounds' own
  // ratios (each round runs both loggers back to back, under one load) shows how much the
  // machine's load moved the comparison.
  std::printf("\nmedians of %d rounds, each line handed to the OS before the call returns:\n", kRounds);
  for (const char* outputs : {"file", "both"}) {
    for (int threads : {1, 4}) {
      // Indexing creates an empty list when a command-line filter left a case out; its median then
      // prints as 0.
      const auto& ours = collector.results[std::string("tarvex_") + outputs][threads];
      const auto& theirs = collector.results[std::string("spdlog_") + outputs][threads];
      std::vector<double> ratios;
      for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
        if (theirs[i] > 0) ratios.push_back(ours[i] / theirs[i]);
      }
      const double m_ours = median(ours), m_theirs = median(theirs);
      // With no ratios both iterators equal end() and must not be dereferenced, hence the empty()
      // tests in the printout.
      const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
      std::printf("  %-25s %d thread%s: tarvex %9.0f lines/s  spdlog %9.0f lines/s  ratio %.2fx"
                  "  (rounds %.2fx-%.2fx)\n",
                  outputs == std::string("file") ? "file" : "file + stdout (/dev/null)", threads,
                  threads == 1 ? " " : "s", m_ours, m_theirs, m_theirs > 0 ? m_ours / m_theirs : 0.0,
                  ratios.empty() ? 0.0 : *lo, ratios.empty() ? 0.0 : *hi);
    }
  }
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

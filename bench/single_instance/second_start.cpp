// Time from starting a second copy of the program (while the first runs) to its exit,
// against starting /bin/true, interleaved in the same run. Prints the medians and the ratio.
//
//   bench_single_instance_second_start [program] [runs] [first program]
//
// The first instance may be another build of the same program (the headless one needs no
// display); the second start only meets its socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pid_t spawn(const std::string& program, bool quiet) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::string p = program;
  char* argv[] = {p.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Milliseconds from spawn to reaped exit; negative when it did not end with status 0.
double run_once(const std::string& program) {
  auto t0 = Clock::now();
  pid_t pid = spawn(program, true);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool file_has(const fs::path& p, const std::string& text) {
  std::ifstream in(p);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.find(text) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : TARVEX_BENCH_PROGRAM;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  const std::string first_program = argc > 3 ? argv[3] : program;

  std::string tmpl = (fs::temp_directory_path() / "tarvex-bench-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    auto dir = root / v;
    fs::create_directories(dir);
    setenv(v, dir.c_str(), 1);
  }
  chmod((root / "XDG_RUNTIME_DIR").c_str(), 0700);

  const auto records = root / "first.records";
  setenv("TARVEX_HEADLESS_RECORD", records.c_str(), 1);
  pid_t first = spawn(first_program, true);
  unsetenv("TARVEX_HEADLESS_RECORD");
  int rc = 0;
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!file_has(records, "\"loop.ready\"") && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (first < 0 || !file_has(records, "\"loop.ready\"")) {
    std::fprintf(stderr, "the first instance of %s did not start\n", first_program.c_str());
    rc = 1;
  } else {
    for (int i = 0; i < 3; ++i) {  // warm the page cache for both
      run_once(program);
      run_once("/bin/true");
    }
    std::vector<double> second, truth;
    for (int i = 0; i < runs && rc == 0; ++i) {
      double s = run_once(program);
      double t = run_once("/bin/true");
      if (s < 0 || t < 0) {
        std::fprintf(stderr, "run %d: a start did not end with status 0\n", i);
        rc = 1;
      }
      second.push_back(s);
      truth.push_back(t);
    }
    if (rc == 0) {
      const double ms = median(second), base = median(truth);
      std::printf("second start of %s: median %.2f ms over %d runs\n", program.c_str(), ms, runs);
      std::printf("/bin/true:                 median %.2f ms over %d runs\n", base, runs);
      std::printf("ratio: %.2f (target under 3)\n", ms / base);
    }
  }
  if (first > 0) {
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
  }
  fs::remove_all(root);
  return rc;
}

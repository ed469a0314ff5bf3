// The update service's download + verification against the pair `curl -o` + `minisign -V`.
// Each side runs in a process of its own, so wall time and peak memory (ru_maxrss) are its own.
// Counters: seconds and peak MiB of each side, and the ratios ours / peers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "shell/services/updater/updater.hpp"
#include "updater/headless_shell.hpp"
#include "updater/update_host.hpp"

extern char** environ;

using namespace tarvex;
using namespace tarvex::test;

namespace {

// 128 x 1048576 = 134217728 bytes. The child in ours() accepts a download only if it has exactly
// this size.
constexpr std::size_t kPackageSize = 128u << 20;

// A negative time marks a failed side; the peak is then not used.
struct Run {
  double seconds = 0;
  double peak_mib = 0;
};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Our side: a new process that starts the shell with the update service and downloads.
Run ours(const UpdatePeers& peers, const shell::Release& release) {
  // Taken before the fork, so the figure includes starting the process, the shell and the service,
  // and shutting them down again.
  double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    auto service = std::make_shared<shell::UpdaterService>();
    // Exit status 1 means the service gave no updater, 2 a failed download or a wrong size.
    int rc = 1;
    {
      // The inner scope destroys the shell before _exit, which runs no destructors.
      HeadlessShell sh(update_test_config(peers.settings(peers.host->url("/latest.json"))), {service});
      auto up = service->updater();
      if (up) {
        double t0 = now();
        auto bytes = up.value()->download(release, {}, {});
        if (std::getenv("TARVEX_BENCH_VERBOSE")) std::fprintf(stderr, "download alone: %.3f s\n", now() - t0);  // without process start
        rc = bytes && bytes.value().size() == kPackageSize ? 0 : 2;
        if (!bytes) std::fprintf(stderr, "download failed: %s\n", bytes.error().message.c_str());
      }
    }
    // _exit also skips the flushing of stdio, so messages must be written out first. A plain exit
    // would run the exit handlers inherited from the benchmark process.
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  rusage ru{};
  // wait4 reports the usage of this one child, where getrusage would mix all children. Linux gives
  // ru_maxrss in KiB, so dividing by 1024 yields MiB.
  wait4(pid, &status, 0, &ru);
  Run r{now() - start, ru.ru_maxrss / 1024.0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.seconds = -1;
  return r;
}

// The pointers refer to the strings in args, which is held by value and so outlives the exec.
// Returns the exit status, 127 if the program could not be executed, or -1 if the fork failed or a
// signal ended it.
int spawn_wait(std::vector<std::string> args, rusage& ru) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // fork, not posix_spawn: a vfork-style start would charge this process's peak to the peer.
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  wait4(pid, &status, 0, &ru);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two programs run one after the other, so their times add up while the peak is the larger of
// the two: 10 and 130 MiB count as 130.
Run peers_pair(const UpdatePeers& peers, const std::string& url, const std::string& out, const std::string& pub,
               const std::string& sig) {
  double start = now();
  rusage a{}, b{};
  int rc1 = spawn_wait({TARVEX_BENCH_CURL, "-sS", "--cacert", peers.ca.ca_pem, "-o", out, url}, a);
  double middle = now();
  int rc2 = spawn_wait({TARVEX_TEST_MINISIGN, "-Vq", "-p", pub, "-m", out, "-x", sig}, b);
  if (std::getenv("TARVEX_BENCH_VERBOSE"))
    std::fprintf(stderr, "curl -o: %.3f s, minisign -V: %.3f s\n", middle - start, now() - middle);
  Run r{now() - start, std::max(a.ru_maxrss, b.ru_maxrss) / 1024.0};
  if (rc1 != 0 || rc2 != 0) r.seconds = -1;
  return r;
}

void BM_DownloadAndVerify128MiB(benchmark::State& state) {
  UpdatePeers peers;
  std::string package = fake_msi(kPackageSize);
  // This copy of the package is released right after publishing. A forked child starts with the
  // parent's resident pages, so 128 MiB kept here would count towards its peak.
  std::string signature = peers.publish("big.msi", package);
  package.clear();
  package.shrink_to_fit();
  std::string sig_file = peers.root + "/big.msi.minisig";
  std::string pub_file = peers.dir / "release.pub";
  shell::Release release;
  release.version = "1.4.0";
  release.download_url = peers.host->url("/big.msi");
  release.signature = signature;

  Run o, p;
  int n = 0;
  for (auto _ : state) {
    Run a = ours(peers, release);
    Run b = peers_pair(peers, release.download_url, peers.dir / "curl.out", pub_file, sig_file);
    // Removed each time so that curl creates a new file in every iteration.
    std::filesystem::remove(peers.dir / "curl.out");
    if (a.seconds < 0 || b.seconds < 0) {
      state.SkipWithError("a side failed");
      // Leaves before the averages below, which would divide by zero if the first iteration
      // failed.
      return;
    }
    // Only our side becomes the benchmark's reported time; the peers appear in the counters.
    state.SetIterationTime(a.seconds);
    o.seconds += a.seconds;
    p.seconds += b.seconds;
    o.peak_mib = std::max(o.peak_mib, a.peak_mib);
    p.peak_mib = std::max(p.peak_mib, b.peak_mib);
    ++n;
  }
  state.counters["ours_s"] = o.seconds / n;
  state.counters["peers_s"] = p.seconds / n;
  // Both sums cover the same iterations, so their quotient equals that of the averages: 6 s
  // against 4 s gives 1.5.
  state.counters["time_ratio"] = o.seconds / p.seconds;
  state.counters["ours_peak_MiB"] = o.peak_mib;
  state.counters["peers_peak_MiB"] = p.peak_mib;
  state.counters["mem_ratio"] = o.peak_mib / p.peak_mib;
  // What our side needs beyond the package itself: a peak of 150 MiB gives 22.
  state.counters["peak_over_package_MiB"] = o.peak_mib - kPackageSize / 1048576.0;
}
BENCHMARK(BM_DownloadAndVerify128MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

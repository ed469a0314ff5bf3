// The shell core's cases that need POSIX: the fail-fast death test (SIGABRT), which thread
// sleeps, read from /proc, and the file mask of what the program starts. Windows has its own fail-fast case in the platform tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shell/fatal.hpp"
#include "shell/private_files.hpp"
#include "shell/process_start.hpp"
#include "shell/runtime/runtime.hpp"

namespace tarvex {
namespace {

using ::testing::HasSubstr;

TEST(ShellFailFast, WritesMessageThreadAndPositionThenAborts) {
  EXPECT_EXIT(
      {
        std::thread t([] {
          pthread_setname_np(pthread_self(), "worker-x");
          shell::fail_fast("Tarvex Didoza could not start: nope");
        });
        t.join();
      },
      ::testing::KilledBySignal(SIGABRT),
      ::testing::AllOf(HasSubstr("Tarvex Didoza could not start: nope"), HasSubstr("'worker-x'"),
                       HasSubstr("core_posix_test.cpp:")));
}

// The threads of this process now inside a timed sleep system call: (thread id, thread name).
std::vector<std::pair<long, std::string>> threads_in_timed_sleep() {
  std::vector<std::pair<long, std::string>> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    long nr = -1;
    std::ifstream(task.path() / "syscall") >> nr;
    bool sleeping = nr == SYS_clock_nanosleep;
#ifdef SYS_nanosleep
    sleeping = sleeping || nr == SYS_nanosleep;
#endif
    if (!sleeping) continue;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    out.emplace_back(std::stol(task.path().filename().string()), name);
  }
  return out;
}

TEST(ShellRuntime, SleepMsWaitsOnTheBlockingPool) {
  std::atomic<long> caller{0};
  const auto t0 = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] {
    caller = ::syscall(SYS_gettid);
    shell::sleep_ms(1000);
  });
  // Watched while it runs: a thread of the blocking pool sleeps, the caller only waits.
  bool pool_slept = false, caller_slept = false;
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    for (const auto& [tid, name] : threads_in_timed_sleep()) {
      pool_slept |= name.starts_with("tarvex-blocking");
      caller_slept |= tid == caller.load();
    }
  }
  EXPECT_TRUE(pool_slept) << "no thread of the blocking pool slept";
  EXPECT_FALSE(caller_slept) << "the calling thread slept itself";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

// A program started for the user (here as the installer is) makes its files as the user's
// usually are: it runs with the mask this process started with, not the private one.
TEST(StartDetached, TheStartedProgramHasTheUsersFileMask) {
  const auto folder = std::filesystem::temp_directory_path() / ("tarvex-umask-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto out = folder / "umask.txt";
  const mode_t outer = ::umask(022);
  shell::private_files::restrict_new_files();
  ASSERT_TRUE(shell::start_detached({"/bin/sh", "-c", "umask > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string()}).ok());
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string mask;
  in >> mask;
  EXPECT_EQ(mask, "0022");
  EXPECT_EQ(::umask(077), 077u) << "this process keeps its private mask";
  auto missing = shell::start_detached({(folder / "missing").string()});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message, HasSubstr("No such file or directory"));
  ::umask(outer);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarvex

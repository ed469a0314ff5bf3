// The shell's fail-fast path on POSIX: the message, the thread's name and the position on
// standard error, then SIGABRT. (Windows has its own case in the platform tests.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <thread>

#include "shell/fatal.hpp"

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
                       HasSubstr("fail_fast_test.cpp:")));
}

}  // namespace
}  // namespace tarvex

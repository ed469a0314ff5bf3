// Start-up: the composition, the setup step's order, and the failed start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>

#include "app/startup.hpp"
#include "support/headless_app.hpp"
#include "support/temp_env.hpp"

namespace tarvex {
namespace {

using ::testing::HasSubstr;

// A log of step names that can be written and read from different threads; `get` returns a copy so
// that no reference escapes the lock.
struct Steps {
  std::mutex mu;
  std::vector<std::string> done;
  void add(const std::string& s) {
    std::lock_guard lock(mu);
    done.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return done;
  }
};

app::SetupSteps recording_steps(Steps& s, bool tray_fails = false) {
  return app::SetupSteps{
      [&s](const shell::AppHandle&) {
        s.add("register update service");
        return shell::Status{};
      },
      [&s, tray_fails](const shell::AppHandle&) -> shell::Status {
        // Noted before the failure is returned, so a failing step still appears in the list.
        s.add("build tray");
        if (tray_fails) return shell::make_error("the tray icon could not be created");
        return {};
      },
      [&s](const shell::AppHandle&) { s.add("show main window later"); },
      [&s](const shell::AppHandle&) { s.add("update monitor"); },
  };
}

TEST(Setup, RunsItsStepsInOrder) {
  Steps s;
  shell::Builder b;
  b.setup([&s](const shell::AppHandle& app) { return app::setup_app_with(app, recording_steps(s)); });
  auto app = testkit::start_headless(b, testkit::test_config());
  ASSERT_TRUE(app);
  EXPECT_THAT(s.get(), ::testing::ElementsAre("register update service", "build tray", "show main window later",
                                              "update monitor"));
}

TEST(Setup, WithoutAMainWindowStillSucceedsAndStartsOnlyTheMonitor) {
  Steps s;
  shell::Builder b;
  // Starts as an error, so the later check passes only if the set-up callback really ran and
  // succeeded.
  shell::Status result = shell::make_error("not run");
  b.setup([&](const shell::AppHandle& app) {
    result = app::setup_app_with(app, recording_steps(s));
    return result;
  });
  auto config = testkit::test_config();
  // With no windows configured there is no main window to show, so that step should be absent from
  // the list while the other three keep their order.
  config.windows.clear();
  auto app = testkit::start_headless(b, config);
  ASSERT_TRUE(app);
  EXPECT_TRUE(result);
  EXPECT_THAT(s.get(), ::testing::ElementsAre("register update service", "build tray", "update monitor"));
}

TEST(SetupDeathTest, AFailingStepIsFatalAndLaterStepsDoNotRun) {
  // This style runs the test binary afresh for the child process instead of continuing from a bare
  // fork, which matters when threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Steps s;
        shell::Builder b;
        b.setup([&s](const shell::AppHandle& app) {
          auto steps = recording_steps(s, true);
          // The child's memory is lost to the parent, so a list of steps could not be inspected.
          // These replacements print to stderr instead, where the matcher can check that neither
          // text appears.
          steps.spawn_update_monitor = [](const shell::AppHandle&) { std::fputs("MONITOR STARTED\n", stderr); };
          steps.spawn_show_main_window_later = [](const shell::AppHandle&) { std::fputs("SHOW STARTED\n", stderr); };
          return app::setup_app_with(app, steps);
        });
        app::start(b, testkit::test_config(), std::make_unique<shell::headless::HeadlessBackend>());
      },
      ::testing::AllOf(HasSubstr("failed to setup app"), HasSubstr("the tray icon could not be created"),
                       ::testing::Not(HasSubstr("MONITOR STARTED")), ::testing::Not(HasSubstr("SHOW STARTED"))));
}

// A service whose start always fails, with a name and message that the test below can find in the
// output.
class FailingService : public shell::Service {
 public:
  std::string_view name() const override { return "broken"; }
  shell::Status start(const shell::AppHandle&) override { return shell::make_error("boom"); }
};

TEST(StartDeathTest, AServiceThatFailsToStartEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Checks both how the process ends, by SIGABRT, and that the message names the service and
  // carries its error.
  EXPECT_EXIT(
      {
        shell::Builder b;
        b.service(std::make_shared<FailingService>());
        app::start(b, testkit::test_config(), std::make_unique<shell::headless::HeadlessBackend>());
      },
      ::testing::KilledBySignal(SIGABRT), HasSubstr("Tarvex Didoza could not start: service `broken` failed to start: boom"));
}

// Uses the real composition and manifest, unlike the bare builders above, so that the program's
// own services and folders are involved. Only the start of the message is matched, leaving the
// reason after it open.
TEST(StartDeathTest, ALogFolderThatCannotBeCreatedEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testkit::TempEnv env;
        // A file where the data folder should be: no folder can be made under it, even as root.
        std::filesystem::remove_all(env.data());
        std::ofstream(env.data()) << "not a folder";
        shell::Builder b = app::compose();
        auto m = app::build_manifest_on_large_stack();
        app::start(b, m.config, std::make_unique<shell::headless::HeadlessBackend>());
      },
      ::testing::KilledBySignal(SIGABRT), HasSubstr("Tarvex Didoza could not start: "));
}

}  // namespace
}  // namespace tarvex

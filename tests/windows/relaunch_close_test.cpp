// The close step's decisions with doubles of its three steps: wine's Restart Manager is a stub
// (RmGetList reports no holder, RmShutdown closes nothing), so what it does on Windows is
// played here.
#include <gtest/gtest.h>

#include <string>

#include "relaunch/close_steps.hpp"

namespace tarvex::relaunch {
namespace {

TEST(RelaunchClose, TheQuitRequestFirstThenTheRestartManagerForWhatDidNotEnd) {
  struct Case {
    const char* what;
    Quit quit;
    Holders holders;
    bool ended_after;  // the instance's own process, after the Restart Manager
    int status;
    bool manager_asked;
    bool process_waited;
  };
  const Case cases[] = {
      {"this version ends on the request", Quit::Ended, Holders::StillHeld, false, kClosed, false, false},
      {"an older copy reads it as a second start; the session end closes it", Quit::Running, Holders::Closed, true,
       kClosed, true, false},
      {"the Restart Manager reports nothing (wine), the process ended anyway", Quit::Running, Holders::NoneHeld, true,
       kClosed, true, true},
      {"an older copy that nothing closes", Quit::Running, Holders::StillHeld, false, kNotClosed, true, true},
      {"no Restart Manager and no end", Quit::Running, Holders::Unknown, false, kNotClosed, true, true},
      {"nothing running, nothing holds the files", Quit::NoneRunning, Holders::NoneHeld, false, kNoneRunning, true, false},
      {"nothing running, no Restart Manager", Quit::NoneRunning, Holders::Unknown, false, kNoneRunning, true, false},
      {"a copy on a channel this one does not know, closed", Quit::NoneRunning, Holders::Closed, false, kClosed, true, false},
      {"a copy on an unknown channel that stays", Quit::NoneRunning, Holders::StillHeld, false, kNotClosed, true, false},
      {"the channel could not be used, the files are free", Quit::NotAsked, Holders::NoneHeld, false, kNoneRunning, true, false},
      {"the channel could not be used, closed by the Restart Manager", Quit::NotAsked, Holders::Closed, false, kClosed, true,
       false},
      {"the channel could not be used, nothing known", Quit::NotAsked, Holders::Unknown, false, kNotClosed, true, false},
  };
  for (const auto& c : cases) {
    int asked = 0, waited = 0;
    CloseSteps steps;
    steps.ask_to_quit = [&c] { return c.quit; };
    steps.restart_manager = [&c, &asked] {
      ++asked;
      return c.holders;
    };
    steps.program_ended = [&c, &waited] {
      ++waited;
      return c.ended_after;
    };
    EXPECT_EQ(close_running(steps), c.status) << c.what;
    EXPECT_EQ(asked, c.manager_asked ? 1 : 0) << c.what;
    EXPECT_EQ(waited, c.process_waited ? 1 : 0) << c.what;
  }
}

}  // namespace
}  // namespace tarvex::relaunch

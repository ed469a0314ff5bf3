// How the setup's and the uninstaller's close step ends a running program, apart from the
// system calls (so that tests can hand it doubles): first the program's own quit request, then,
// when that did not end it (a copy from before the request reads it as a second start), the
// Restart Manager on the program's files, which closes it as at the end of a session
// (ENDSESSION_CLOSEAPP, which every version honours).
#pragma once

#include <functional>

namespace tarvex::relaunch {

// Exit status: none was running; one was, and it ended; it could not be asked or did not end.
inline constexpr int kNoneRunning = 0;
inline constexpr int kClosed = 10;
inline constexpr int kNotClosed = 1;

enum class Quit {
  NoneRunning,  // no instance listens on the channel
  Ended,        // it took the request and ended within the wait
  Running,      // it answered, or was busy, and still runs
  NotAsked,     // the channel could not be used
};

enum class Holders {
  Unknown,      // the Restart Manager could not be used (or no files were named)
  NoneHeld,     // no process holds the files
  Closed,       // some did, and none does after the shutdown
  StillHeld,    // some still do
};

struct CloseSteps {
  std::function<Quit()> ask_to_quit;
  std::function<Holders()> restart_manager;  // registers the files, shuts their holders down
  std::function<bool()> program_ended;       // the instance found over the channel has ended, within a bound
};

inline int close_running(const CloseSteps& steps) {
  const Quit quit = steps.ask_to_quit();
  if (quit == Quit::Ended) return kClosed;
  const Holders holders = steps.restart_manager();
  switch (quit) {
    case Quit::Running:
      // Its own process says whether it ended: a Restart Manager that closes nothing (wine's)
      // reports the files free.
      return holders == Holders::Closed || steps.program_ended() ? kClosed : kNotClosed;
    case Quit::NoneRunning:
      // A copy on a channel this one does not know may still hold the files.
      if (holders == Holders::Closed) return kClosed;
      return holders == Holders::StillHeld ? kNotClosed : kNoneRunning;
    default:
      if (holders == Holders::Closed) return kClosed;
      return holders == Holders::NoneHeld ? kNoneRunning : kNotClosed;
  }
}

}  // namespace tarvex::relaunch

// Starting other programs: the installer hand-off ("open" action of the system) and a restart
// of the running program. Platform halves: process_start_posix.cpp, process_start_win32.cpp.
#pragma once

#include <string>
#include <vector>

#include "shell/result.hpp"

namespace tarvex::shell {

// Starts argv[0] with the rest as its arguments, detached from this process, shown normally;
// each item stays one argument. The system's refusal comes back as the error.
Status start_detached(const std::vector<std::string>& argv);

// What brings the installed program back when the installer that start_detached started last
// does not succeed (refused by policy, a cut-short or corrupt package, cancelled, a file held).
struct InstallerWatch {
  std::string folder;  // the installer's own temporary folder: the watcher runs from a copy there
  bool msi = false;    // msiexec's "done, restart needed" codes count as success too
  std::string identifier;  // names the sign-in values the watch reads and writes
  std::vector<std::string> program_args;  // the running program's own arguments
};

// Starts a watcher (a copy, in watch.folder, of the program's "-relaunch" file), never from the
// install folder, which the installer replaces. It waits for this process and then for the
// installer to end, and starts the installed launcher with program_args when the installer
// failed; after a success the installer's own relaunch is the only start. For a machine that
// shuts down mid-install it leaves a RunOnce value (unless start at sign-in is on), removed
// once the installer has ended. Where no installer replaces the program (POSIX) it does nothing.
Status watch_installer(const InstallerWatch& watch);

// A new process of the running program with this process's command line; then this one ends
// with 0. Returns only when the new process could not be started.
Status restart_self();

// This process's command line, program name first.
std::vector<std::string> current_arguments();

// This process's id.
long current_process_id();

}  // namespace tarvex::shell

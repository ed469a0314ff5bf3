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

// A new process of the running program with this process's command line; then this one ends
// with 0. Returns only when the new process could not be started.
Status restart_self();

// This process's command line, program name first.
std::vector<std::string> current_arguments();

// This process's id.
long current_process_id();

}  // namespace tarvex::shell

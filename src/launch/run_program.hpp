// Starts the program proper, which lives next to the launcher, with the launcher's command
// line, and ends the launcher with its exit status. Halves: run_program_posix.cpp (exec in
// place), run_program_win32.cpp (a child process, waited for).
#pragma once

namespace tarvex::launch {

[[noreturn]] void run_program(char** argv);

}  // namespace tarvex::launch

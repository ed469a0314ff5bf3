// Starts the program proper, which lives next to the launcher, with the launcher's command
// line, and ends the launcher with its exit status. Halves: run_program_posix.cpp (exec in
// place), run_program_win32.cpp (a child process, waited for).
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvex::launch {

[[noreturn]] void run_program(char** argv);

// The running instance found by a second start may take the foreground: the system lets only
// the process the user just started do so, and that is this one (Windows). On Linux the
// desktop's permission is a token in the environment (XDG_ACTIVATION_TOKEN on Wayland,
// DESKTOP_STARTUP_ID on X11), which the hand-over carries to the running instance
// (current_hand_over); here there is nothing to do.
void let_take_foreground(std::uint32_t pid);

// One identity for the program on the desktop, set before any window exists, the same in the
// launcher and the program proper (Windows: the AppUserModelID of the taskbar, pinning and
// notifications).
void set_app_identity(std::string_view identifier);

}  // namespace tarvex::launch

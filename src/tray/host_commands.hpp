// The program's host commands: the one handler the shell hands every host command to,
// and the commands set_status, attention and version.
#pragma once

#include <string>

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace tarvex::tray {

// Runs set_status, attention, version or install_update (names matched exactly) and answers
// the call; any other name is left unanswered and reported as not handled.
bool dispatch_host_command(shell::Invoke& invoke);

// The tray icon's tooltip for a status text; nothing when there is no tray icon.
void set_status(const shell::AppHandle& app, const std::string& text);
// A critical attention request for the window `main`; it is neither shown nor focused.
void attention(const shell::AppHandle& app);
// The program's version as a semantic-version text.
std::string version(const shell::AppHandle& app);

}  // namespace tarvex::tray

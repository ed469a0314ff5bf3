// The shell's own commands for page script (app, event, image, menu, path, resources, tray,
// webview, window), registered by the core when the shell is built.
#pragma once

#include "shell/service.hpp"

namespace tarvex::shell {

void register_core_commands(CommandRegistry& registry);

}  // namespace tarvex::shell

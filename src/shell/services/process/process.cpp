// Restarting the program for page script (after an update, for example).
#include "shell/services/process/process.hpp"

#include "shell/services/core/command_util.hpp"

namespace tarvex::shell {

void ProcessService::register_commands(CommandRegistry& r) {
  // Does not return: the page that asked is replaced with the program's new copy.
  r.add("plugin:process|restart", [](Invoke& i) { i.app_handle().restart(); });
}

}  // namespace tarvex::shell

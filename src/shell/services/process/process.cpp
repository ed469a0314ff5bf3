// Restarting the program for page script (after an update, for example).
#include "shell/services/process/process.hpp"

#include "shell/services/core/command_util.hpp"

namespace tarvex::shell {

struct ProcessService::Impl {};

ProcessService::ProcessService() : impl_(std::make_shared<Impl>()) {}
ProcessService::~ProcessService() = default;

Status ProcessService::start(const AppHandle& /*app*/) { return {}; }

void ProcessService::register_commands(CommandRegistry& r) {
  // Does not return: the page that asked is replaced with the program's new copy.
  r.add("plugin:process|restart", [](Invoke& i) { i.app_handle().restart(); });
}

}  // namespace tarvex::shell

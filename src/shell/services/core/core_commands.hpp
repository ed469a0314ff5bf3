// The shell's own commands for page script (app, event, image, menu, path, resources, tray,
// webview, window), registered by the core when the shell is built.
#pragma once

#include <string_view>

#include "shell/service.hpp"

namespace tarvex::shell {

// The version of the shell itself, as plugin:app|shell_version answers it.
inline constexpr std::string_view kShellVersion = "1.0.0";

void register_core_commands(CommandRegistry& registry);

// The same commands as a service, for a shell composed by hand.
class CoreCommandsService : public Service {
 public:
  std::string_view name() const override { return "core"; }
  Status start(const AppHandle& /*app*/) override { return {}; }
  void register_commands(CommandRegistry& registry) override { register_core_commands(registry); }
};

}  // namespace tarvex::shell

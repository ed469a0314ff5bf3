// plugin:app: what the program is, and which shell runs it.
#include "shell/impl/core.hpp"
#include "shell/services/core/command_util.hpp"
#include "shell/services/core/core_commands.hpp"

namespace tarvex::shell::commands {

void register_app_commands(CommandRegistry& r) {
  r.add("plugin:app|version", sync([](Invoke& i) -> Result<json> { return json(i.app_handle().package_version()); }));
  r.add("plugin:app|name", sync([](Invoke& i) -> Result<json> { return json(i.app_handle().config().product_name); }));
  r.add("plugin:app|identifier",
        sync([](Invoke& i) -> Result<json> { return json(i.app_handle().config().identifier); }));
  r.add("plugin:app|shell_version", sync([](Invoke&) -> Result<json> { return json(std::string(kShellVersion)); }));
  // The shell cannot tell which kind of package installed the running program.
  r.add("plugin:app|bundle_type", sync([](Invoke&) -> Result<json> { return json(nullptr); }));
  r.add("plugin:app|supports_multiple_windows", sync([](Invoke&) -> Result<json> { return json(true); }));
  // App-level listeners serve the back button of mobile platforms; a desktop has none.
  auto no_listeners = [](Invoke& i) -> Result<json> {
    TARVEX_TRY(event, i.arg<std::string>("event"));
    return not_on_this_platform(i, "the app event `" + event + "` exists on mobile platforms only");
  };
  r.add("plugin:app|register_listener", sync(no_listeners));
  r.add("plugin:app|remove_listener", sync(no_listeners));
}

}  // namespace tarvex::shell::commands

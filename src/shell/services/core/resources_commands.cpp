// plugin:resources: page script lets go of an object it holds by resource id.
#include "shell/impl/core.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell::commands {

void register_resources_commands(CommandRegistry& r) {
  r.add("plugin:resources|close", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(rid, i.arg<std::uint32_t>("rid"));
          if (!i.app_handle().core()->resources.close(rid))
            return make_error("resource id " + std::to_string(rid) + " is invalid");
          return json(nullptr);
        }));
}

}  // namespace tarvex::shell::commands

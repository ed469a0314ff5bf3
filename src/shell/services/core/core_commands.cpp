// Placeholder until the core commands land.
#include "shell/services/core/core_commands.hpp"

namespace tarvex::shell {

void register_core_commands(CommandRegistry&) {}

}  // namespace tarvex::shell

// The shell's permission vocabulary: permission identifiers as a capability names them
// ("core:window:default", "core:window:allow-set-title", "dialog:allow-message") and the
// command identifiers ("plugin:window|set_title") each one grants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace tarvex::shell::permissions {

// The commands one permission grants, in the order of its set. An identifier the shell
// does not know is an error, never an empty grant.
Result<std::vector<std::string>> resolve(std::string_view permission);

// Every command a list of permissions grants, sorted, without duplicates.
Result<std::vector<std::string>> resolve_all(const std::vector<std::string>& permissions);

// "plugin:" + service + "|" + command.
std::string command_id(std::string_view service, std::string_view command);

}  // namespace tarvex::shell::permissions

// JSON documents from outside the program (command-bridge bodies, release manifests, the
// window-state file). Nesting is bounded while parsing: a deeper document is refused before
// anything copies or prints it, since copying and printing recurse once per level.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"

namespace tarvex::shell {

inline constexpr std::size_t kMaxJsonDepth = 64;
// The largest command-bridge body: room for the largest image page script may pass.
inline constexpr std::size_t kMaxBridgeBody = std::size_t{64} << 20;

// The document, or why not: "not valid JSON" or "nested deeper than 64 levels".
Result<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace tarvex::shell

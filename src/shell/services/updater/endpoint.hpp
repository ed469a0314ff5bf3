// The release-manifest address: the https rule and the request variables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace tarvex::shell::updater {

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

Status require_https(std::string_view url);

struct RequestVariables {
  std::string current_version;  // written percent-encoded
  std::string target;           // system name
  std::string arch;
  std::string bundle_type;      // installer kind, or "unknown"
};

// Replaces "{{current_version}}", "{{target}}", "{{arch}}", "{{bundle_type}}", each plain and
// then percent-encoded ("%7B%7B...%7D%7D"), in that order.
std::string substitute_variables(std::string url, const RequestVariables& vars);

std::string percent_encode(std::string_view text);

// The platform keys to try: "<system>-<arch>-<kind>" (when a kind is recorded), then "<system>-<arch>".
std::vector<std::string> platform_keys(std::string_view system, std::string_view arch, std::string_view kind);

}  // namespace tarvex::shell::updater

// The trusted comment the release command signs with: "tarvex-release version:<v> file:<name>".
// A package is accepted only when signed that way: bound to its release, the version the release
// manifest offers and the file name its address ends in. Any other comment is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace tarvex::shell::updater {

struct ReleaseComment {
  std::string version;
  std::string file;
};

// The comment's version and file when it has exactly the release command's form.
std::optional<ReleaseComment> parse_release_comment(std::string_view trusted_comment);

// The last path segment of an address, percent-decoded, without query or fragment.
std::string last_path_segment(std::string_view url);

// Checks a verified trusted comment against the release it came with.
Status check_release_comment(std::string_view trusted_comment, std::string_view manifest_version,
                             std::string_view download_url);

}  // namespace tarvex::shell::updater

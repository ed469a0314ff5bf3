// The release manifest the update host serves, read exactly by its keys; unknown keys are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"
#include "shell/services/updater/semver.hpp"

namespace tarvex::shell::updater {

struct PackageRef {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  SemVer version;
  std::string version_text;  // as the host wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PackageRef>> platforms;
  PackageRef package;  // top-level "url"/"signature" when there is no "platforms"
};

// The error text is the detail that the service logs after "failed to deserialize update response: ".
Result<ReleaseManifest> parse_release_manifest(const nlohmann::json& value);
// Parses text first; a text that is not JSON fails with the parser's message.
Result<ReleaseManifest> parse_release_manifest_text(std::string_view text);

// The first key of `keys` that names a package, with the key that matched.
Result<std::pair<std::string, PackageRef>> pick_package(const ReleaseManifest& manifest,
                                                        const std::vector<std::string>& keys);

// RFC 3339 date-time ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5+02:00").
bool is_rfc3339(std::string_view text);

// How a JSON value looks in an error ("a string", "integer `5`").
std::string describe_json(const nlohmann::json& value);

}  // namespace tarvex::shell::updater

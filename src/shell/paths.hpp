// The platform's per-user folders.
#pragma once

#include <filesystem>

#include "shell/result.hpp"

namespace tarvex::shell::paths {

// Local application data: $XDG_DATA_HOME or ~/.local/share.
Result<std::filesystem::path> local_data_dir();
// Roaming application data (configuration): $XDG_CONFIG_HOME or ~/.config.
Result<std::filesystem::path> config_dir();
// $XDG_CACHE_HOME or ~/.cache.
Result<std::filesystem::path> cache_dir();
// The user's runtime folder: $XDG_RUNTIME_DIR, if set.
Result<std::filesystem::path> runtime_dir();
Result<std::filesystem::path> home_dir();
// The running program file.
Result<std::filesystem::path> executable_file();
// The folder of the running program file.
Result<std::filesystem::path> executable_dir();

}  // namespace tarvex::shell::paths

// Which files page script may name as images: only files under the program's own folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvex::shell {

// The path that `text` names when its text alone puts it under one of `roots`: absolute, on a
// drive letter on Windows (no UNC, `\\?\` or `\\.\` form), no climbing out, no stream names and
// no names that Windows would trim. Judged without touching the disk, so that a refused path
// never reaches the file system (on Windows a UNC path would open a network connection).
std::optional<std::filesystem::path> image_path_by_text(std::string_view text,
                                                         const std::vector<std::filesystem::path>& roots);

// Whether `path`, already under `root` by its text, stays there on disk: no link leads out.
bool image_path_stays_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tarvex::shell

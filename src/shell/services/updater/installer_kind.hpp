// The installer kind recorded in the program file: a marker text whose last three letters
// name it ("MSI" or "NSS"), set at build time and read back from the running program file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::shell::updater {

// "msi" or "nsis" as found in the file; none when the file records no kind.
std::optional<std::string> installer_kind_of_file(const std::filesystem::path& path);
// The running program's kind, read once from /proc/self/exe.
std::optional<std::string> running_installer_kind();

}  // namespace tarvex::shell::updater

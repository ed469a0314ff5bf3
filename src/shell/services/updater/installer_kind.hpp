// The installer kind recorded in the program file: a marker text whose last three letters
// name it ("MSI", "NSS", or "DEB" for the Debian package's copy), set at build time and read
// back from the running program file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::shell::updater {

// "msi", "nsis" or "deb" as found in the file; none when the file records no kind.
std::optional<std::string> installer_kind_of_file(const std::filesystem::path& path);
// The running program's kind, read once from /proc/self/exe.
std::optional<std::string> running_installer_kind();
// True for a copy that the system's package manager installed: it cannot replace its own files.
bool installed_by_package_manager();

}  // namespace tarvex::shell::updater

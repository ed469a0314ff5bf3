// Release packages: the form recognised by the first bytes, the installer written into a new
// temporary folder, and the installer's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace tarvex::shell::updater {

inline constexpr std::string_view kInvalidFormat = "invalid updater binary format";

enum class PackageForm { Zip, Nsis, Msi };
enum class InstallerType { Nsis, Msi };

Result<PackageForm> detect_package_form(std::span<const std::uint8_t> bytes);

struct WrittenInstaller {
  std::string folder;  // the new temporary folder
  std::string path;    // the installer inside it
  InstallerType type;
  std::shared_ptr<void> held;  // the installer, held unchangeable until its process has started
};

// Writes the installer of the package into a new folder under `temp_root` (created with a
// unique name). A ZIP entry's name never chooses the folder: only its base name is used, and
// entries with ".." or an absolute path are skipped.
Result<WrittenInstaller> write_installer(std::span<const std::uint8_t> bytes, const std::string& temp_root);

// The default temporary root: $TMPDIR, else /tmp (on Windows the user's temporary folder).
std::string default_temp_root();

struct InstallerOptions {
  std::string mode = "passive";           // "basicUi", "quiet" or "passive"
  std::vector<std::string> installer_args;  // from the settings
  bool relaunch = true;                     // pass the program's own arguments for its relaunch
};

bool valid_install_mode(std::string_view mode);

// argv of the installer start. `systemroot` is the SYSTEMROOT variable's value, if set.
std::vector<std::string> installer_command_line(const WrittenInstaller& installer, const InstallerOptions& options,
                                                const std::vector<std::string>& program_args,
                                                const std::optional<std::string>& systemroot);

// The program's arguments after an NSIS setup's /ARGS: their command-line text (each argument
// quoted) as one token in which control characters, spaces, quotation marks, slashes and '%' are
// written %XX; the setup decodes it. Empty when there are none.
std::string nsis_program_args(const std::vector<std::string>& program_args);

// The installer's folder cannot go while the installer runs: it is noted in the user's data
// folder for `identifier` ("installer-folders", one a line) and removed at the next start.
void note_installer_folder(const std::string& identifier, const std::string& folder);
// Removes the noted folders; one still in use stays noted for a later start.
void remove_noted_installer_folders(const std::string& identifier);

// One argument quoted as the Windows command-line parser reads it back as exactly one.
std::string quote_windows_arg(std::string_view arg);

}  // namespace tarvex::shell::updater

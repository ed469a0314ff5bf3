// The program's files are the user's alone: on shared machines another account must not read
// the session cookie, the log or the window state through a traversable home folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tarvex::shell::private_files {

// From here on, whatever this process and the processes it starts (the web engine's among them)
// create is readable by the user only (POSIX: umask 077). Windows: the profile's folders already are.
void restrict_new_files();

// Creates `folder` and its missing parents readable by the user only (POSIX: 0700, whatever the
// umask). Folders that exist are left as they are.
std::error_code create_folders(const std::filesystem::path& folder);

// The program's own folders under the user's data, cache and configuration folders, made
// private again where an older version or a wider umask left them open.
void tighten_program_folders(std::string_view identifier);

}  // namespace tarvex::shell::private_files

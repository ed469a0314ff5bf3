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

// For a program started on the user's behalf (their browser, the installer) or in place of this
// one: the file-creation mask this process started with, not the private one, so that their
// files are made as the user's usually are. POSIX: called in the new process between fork and
// exec (it makes async-signal-safe calls only), or just before an exec of this process.
// Windows: nothing to undo.
void restore_starting_umask() noexcept;

// Creates `folder` and its missing parents readable by the user only (POSIX: 0700, whatever the
// umask). Folders that exist are left as they are.
std::error_code create_folders(const std::filesystem::path& folder);

// The program's own folders under the user's data, cache and configuration folders, made
// private again where an older version or a wider umask left them open.
void tighten_program_folders(std::string_view identifier);

}  // namespace tarvex::shell::private_files

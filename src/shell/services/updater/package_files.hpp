// Where a downloaded installer is written: a new private folder under the temporary folder,
// and a new file in it that is never an existing file or a link. Platform halves:
// package_files_posix.cpp, package_files_win32.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "shell/result.hpp"

namespace tarvex::shell::updater::files {

// A new folder "<temp_root>/tarvex-update-XXXXXX" that only this user may enter (POSIX: 0700;
// Windows: a protected access list of the user and the system alone, not the temporary folder's).
Result<std::string> make_folder(const std::string& temp_root);
// Removes an (empty) folder made by make_folder.
void remove_folder(const std::string& folder);

using WriteAll = std::function<bool(const void* data, std::size_t size)>;
// Creates `path` new and fills it through `fill`; on failure the file is removed. A fill that
// fails with an empty message stands for a failed write, reported with the system's reason.
// The file stays held until the returned object goes, so that the file that starts is the one
// that was written and checked: Windows: from its creation on, never shared for deleting (so
// never renamed or replaced), and once written open for reading and shared for reading only,
// so that no process can write it either; the object is that last handle. POSIX: nothing is
// held (the folder is 0700).
Result<std::shared_ptr<void>> write_new_file(const std::string& path, bool executable,
                                             const std::function<Status(const WriteAll&)>& fill);

}  // namespace tarvex::shell::updater::files

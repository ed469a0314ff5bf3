#include "shell/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shell/paths.hpp"

namespace tarvex::shell::private_files {
namespace fs = std::filesystem;

namespace {
// The mask this process started with; -1 until restrict_new_files has run.
volatile int starting_umask = -1;
}  // namespace

void restrict_new_files() {
  const mode_t before = ::umask(077);
  if (starting_umask < 0) starting_umask = static_cast<int>(before);
}

void restore_starting_umask() noexcept {
  const int mask = starting_umask;
  if (mask >= 0) ::umask(static_cast<mode_t>(mask));
}

std::error_code create_folders(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      if (::chmod(at.c_str(), 0700) != 0) return {errno, std::generic_category()};
      continue;
    }
    if (errno != EEXIST) return {errno, std::generic_category()};
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

void tighten_program_folders(std::string_view identifier) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..")
    return;
  for (auto base : {paths::local_data_dir(), paths::cache_dir(), paths::config_dir()}) {
    if (!base) continue;
    const fs::path folder = base.value() / identifier;
    struct stat st{};
    // Not through a link, and only a folder of this user's.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), st.st_mode & 0700);
  }
}

}  // namespace tarvex::shell::private_files

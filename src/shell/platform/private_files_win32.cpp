// The user's profile folders carry an owner-only access list already; new files inherit it.
#include "shell/private_files.hpp"

namespace tarvex::shell::private_files {

void restrict_new_files() {}

void restore_starting_umask() noexcept {}

std::error_code create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return ec;
}

void tighten_program_folders(std::string_view /*identifier*/) {}

}  // namespace tarvex::shell::private_files

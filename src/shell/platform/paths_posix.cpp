/*
 * Finds the per-user folders from environment variables, with fixed places below the home folder
 * as the fallback for data, configuration and cache, and the program file from /proc. The folders
 * are named, not created or checked for existence.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tarvex::shell::paths {
namespace fs = std::filesystem;

namespace {

// XDG says relative values are to be ignored.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<fs::path> under_home(const char* name, const char* fallback) {
  // With home /home/u, XDG_CACHE_HOME=/var/c gives /var/c; unset, empty or "c" gives
  // /home/u/.cache.
  if (auto p = absolute_env(name)) return *p;
  auto home = home_dir();
  if (!home) return home.error();
  return home.value() / fallback;
}

}  // namespace

Result<fs::path> home_dir() {
  if (auto p = absolute_env("HOME")) return *p;
  // The record is static storage that a later lookup may overwrite, so the path is copied out at
  // once.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return fs::path(pw->pw_dir);
  }
  return make_error("the home folder could not be found");
}

Result<fs::path> local_data_dir() { return under_home("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> config_dir() { return under_home("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> cache_dir() { return under_home("XDG_CACHE_HOME", ".cache"); }

Result<fs::path> runtime_dir() {
  if (auto p = absolute_env("XDG_RUNTIME_DIR")) return *p;
  // A relative value ends here too, since absolute_env treats it as unset.
  return make_error("XDG_RUNTIME_DIR is not set");
}

Result<fs::path> executable_file() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("unknown path: the program's folder: " + ec.message());
  return exe;
}

Result<fs::path> executable_dir() {
  auto exe = executable_file();
  if (!exe) return exe.error();
  return exe.value().parent_path();
}

}  // namespace tarvex::shell::paths

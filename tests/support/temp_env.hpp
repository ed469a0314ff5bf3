// A temporary home: HOME and the XDG folders point into a fresh folder for the test's life.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tarvex::testkit {

// The environment belongs to the whole process, so code that reads these variables must start
// after this object is made and finish before it goes. Copying is disabled because two owners
// would both restore and delete.
class TempEnv {
 public:
  TempEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvex-test-XXXXXX").string();
    // mkdtemp writes the unique suffix over the X characters in place, so tmpl has to be a
    // writable string of its own.
    root_ = mkdtemp(tmpl.data());
    set("HOME", root_ / "home");
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_CONFIG_HOME", root_ / "config");
    set("XDG_CACHE_HOME", root_ / "cache");
    set("XDG_RUNTIME_DIR", root_ / "runtime");
    ::chmod((root_ / "runtime").c_str(), 0700);
  }
  ~TempEnv() {
    // A variable that was unset before is unset again, not left behind with an empty value.
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    std::error_code ec;
    // Tests may have made parts read-only.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The iterator enters a folder on the next increment, so a locked folder gets its owner bits
      // back before it is opened.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }

 private:
  void set(const std::string& name, const std::filesystem::path& value) {
    // Only the first value seen is kept, so setting a name twice would still restore the original.
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::filesystem::create_directories(value);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tarvex::testkit

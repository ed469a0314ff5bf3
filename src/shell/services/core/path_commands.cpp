// plugin:path: path arithmetic on this platform's paths, and the base folders.

#include <array>
#include <filesystem>
#include <fstream>

#include "shell/impl/core.hpp"
#include "shell/paths.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell::commands {
namespace fs = std::filesystem;
namespace {

// Lexical normal form without a trailing separator ("." for nothing).
std::string normal(const std::string& text) {
  // An empty path would stay empty after lexically_normal(), so it is answered here. This is also
  // where join_all() ends up when it has no parts, or only empty ones.
  if (text.empty()) return ".";
  // Works on the text alone: nothing is looked up on disk and symbolic links are not followed.
  // "/a/./b/../c/" becomes "/a/c/", and the loop below then cuts it to "/a/c". The loop stops at
  // one character so that the root "/" survives.
  std::string s = fs::path(text).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Joins every part with one separator, as page script expects of join().
std::string join_all(const std::vector<std::string>& parts) {
  std::string out;
  // Unlike the / operator of fs::path, a later part with a leading slash does not replace what
  // came before: "/a" and "/b" give "/a//b" here, which normal() folds to "/a/b". Empty parts are
  // skipped and add no separator.
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return normal(out);
}

// The XDG user folders ("DOWNLOAD", "MUSIC", ...) from user-dirs.dirs.
Result<fs::path> user_dir(const char* key) {
  TARVEX_TRY(config, paths::config_dir());
  TARVEX_TRY(home, paths::home_dir());
  // A file that cannot be opened is not reported by itself: the loop then reads no line and the
  // caller gets the "not configured" error at the end.
  std::ifstream in(config / "user-dirs.dirs");
  // The key has to stand at the very start of the line, so "DOWNLOAD" looks for a line beginning
  // XDG_DOWNLOAD_DIR= and passes over lines that start with # or a space.
  std::string line, prefix = std::string("XDG_") + key + "_DIR=";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    // Quotes go only as a pair. The size check keeps a lone quote from counting as both the
    // opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // "$HOME/Music" leaves "/Music" after the five characters. relative_path() must drop that
    // leading slash, because joining an absolute path would throw the home folder away.
    if (value.starts_with("$HOME")) return home / fs::path(value.substr(5)).relative_path();
    // A value that is neither under $HOME nor absolute is passed over and the search goes on, so
    // the first usable line for the key wins.
    if (fs::path(value).is_absolute()) return fs::path(value);
  }
  return make_error(std::string("unknown path: the user folder ") + key + " is not configured");
}

// BaseDirectory values as page script numbers them.
constexpr std::array<const char*, 24> kBaseNames{
    "",         "Audio",   "Cache",       "Config",   "Data",       "LocalData", "Document", "Download",
    "Picture",  "Public",  "Video",       "Resource", "Temp",       "AppConfig", "AppData",  "AppLocalData",
    "AppCache", "AppLog",  "Desktop",     "Executable", "Font",     "Home",      "Runtime",  "Template"};

// Turns a folder name into a path without creating the folder. User folders come from user_dir()
// and so can fail for a known name; names starting with "App" add the app's identifier below a
// shared base folder.
Result<fs::path> base_directory(const AppHandle& app, std::string_view name) {
  const std::string& id = app.config().identifier;
  if (name == "Audio") return user_dir("MUSIC");
  if (name == "Cache") return paths::cache_dir();
  if (name == "Config") return paths::config_dir();
  // The two names mean one folder here, as do AppData and AppLocalData further down.
  if (name == "Data" || name == "LocalData") return paths::local_data_dir();
  if (name == "Document") return user_dir("DOCUMENTS");
  if (name == "Download") return user_dir("DOWNLOAD");
  if (name == "Picture") return user_dir("PICTURES");
  if (name == "Public") return user_dir("PUBLICSHARE");
  if (name == "Video") return user_dir("VIDEOS");
  if (name == "Desktop") return user_dir("DESKTOP");
  if (name == "Template") return user_dir("TEMPLATES");
  if (name == "Resource") return paths::executable_dir();
  if (name == "Temp") {
    // The error_code overload makes a failure come back as an error result, where the plain
    // overload would throw.
    std::error_code ec;
    auto t = fs::temp_directory_path(ec);
    if (ec) return make_error("unknown path: temporary folder: " + ec.message());
    return t;
  }
  if (name == "AppConfig") {
    TARVEX_TRY(d, paths::config_dir());
    return d / id;
  }
  if (name == "AppData" || name == "AppLocalData") {
    TARVEX_TRY(d, paths::local_data_dir());
    return d / id;
  }
  if (name == "AppCache") {
    TARVEX_TRY(d, paths::cache_dir());
    return d / id;
  }
  // Logs live inside the app's data folder, so this is the AppData path with "logs" added.
  if (name == "AppLog") {
    TARVEX_TRY(d, paths::local_data_dir());
    return d / id / "logs";
  }
  if (name == "Executable") {
    // The variable counts only when it holds an absolute path. Unset or relative, it is ignored
    // and .local/bin under the home folder is used.
    if (const char* bin = std::getenv("XDG_BIN_HOME"); bin && fs::path(bin).is_absolute()) return fs::path(bin);
    TARVEX_TRY(home, paths::home_dir());
    return home / ".local" / "bin";
  }
  if (name == "Font") {
    TARVEX_TRY(d, paths::local_data_dir());
    return d / "fonts";
  }
  if (name == "Home") return paths::home_dir();
  if (name == "Runtime") return paths::runtime_dir();
  return make_error("unknown base directory `" + std::string(name) + "`");
}

Result<std::string> path_arg(const Invoke& i) { return i.arg<std::string>("path"); }

}  // namespace

void register_path_commands(CommandRegistry& r) {
  r.add("plugin:path|normalize", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(path, path_arg(i));
          return json(normal(path));
        }));
  r.add("plugin:path|join", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(parts, i.arg<std::vector<std::string>>("paths"));
          return json(join_all(parts));
        }));
  r.add("plugin:path|resolve", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(parts, i.arg<std::vector<std::string>>("paths"));
          // From the right, up to the first absolute part; the working folder before a relative rest.
          std::vector<std::string> used;
          bool absolute = false;
          // For "/a", "b", "/c", "d" the walk takes "d", then "/c", and stops; "b" and "/a" are
          // never looked at. Inserting at the front keeps the parts in their given order, so the
          // answer is "/c/d".
          for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
            if (it->empty()) continue;
            used.insert(used.begin(), *it);
            absolute = it->front() == '/';
          }
          // With an empty list, or only empty parts, the working folder alone is the answer.
          if (!absolute) {
            std::error_code ec;
            auto cwd = fs::current_path(ec);
            if (ec) return make_error("cannot resolve against the working folder: " + ec.message());
            used.insert(used.begin(), cwd.string());
          }
          return json(join_all(used));
        }));
  r.add("plugin:path|dirname", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(path, path_arg(i));
          // Normalizing first drops a trailing slash, so "/a/b/" gives "/a". On the raw text
          // parent_path() would give "/a/b".
          fs::path p = normal(path);
          // The root has no relative part and a bare name such as "file" has no parent part; both
          // are errors, not an empty answer.
          if (!p.has_relative_path() || !p.has_parent_path()) return make_error("path `" + path + "` has no parent");
          return json(p.parent_path().string());
        }));
  r.add("plugin:path|basename", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(path, path_arg(i));
          TARVEX_TRY(ext, i.optional_arg<std::string>("ext"));
          std::string name = fs::path(normal(path)).filename().string();
          if (name.empty() || name == "." || name == ".." || name == "/")
            return make_error("path `" + path + "` has no file name");
          // The suffix is compared literally, dot included: "a.txt" with ".txt" gives "a", with
          // "txt" it gives "a.". A name equal to the suffix is kept whole, so the result is never
          // empty.
          if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
            name.resize(name.size() - ext->size());
          return json(name);
        }));
  r.add("plugin:path|extname", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(path, path_arg(i));
          auto ext = fs::path(normal(path)).extension().string();
          // extension() includes the dot, and is empty for names like "README" or ".profile". A
          // name ending in a dot yields just ".", which also counts as none. "a.tar.gz" gives
          // "gz".
          if (ext.size() < 2) return make_error("path `" + path + "` has no extension");
          return json(ext.substr(1));
        }));
  r.add("plugin:path|is_absolute", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(path, path_arg(i));
          return json(fs::path(path).is_absolute());
        }));
  r.add("plugin:path|resolve_directory", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(dir, i.arg<json>("directory"));
          TARVEX_TRY(rest, i.optional_arg<std::string>("path"));
          std::string name;
          // The range is checked before the number is used as an index. Number 6 becomes
          // "Document" and continues through the same lookup as the string would; 0, negative
          // numbers and 24 or more are refused.
          if (dir.is_number_integer() && dir.get<std::int64_t>() >= 1 &&
              dir.get<std::int64_t>() < static_cast<std::int64_t>(kBaseNames.size()))
            name = kBaseNames[dir.get<std::size_t>()];
          else if (dir.is_string())
            name = dir.get<std::string>();
          else
            return make_error("unknown base directory " + dir.dump());
          TARVEX_TRY(base, base_directory(i.app_handle(), name));
          if (!rest || rest->empty()) return json(base.string());
          // Joining an absolute path would replace the base folder, so it is refused before the
          // join.
          if (fs::path(*rest).is_absolute()) return make_error("path `" + *rest + "` must be relative to the base directory");
          return json(normal((base / *rest).string()));
        }));
}

}  // namespace tarvex::shell::commands

// The per-user folders on Windows: known folders of the shell.
#include "shell/paths.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::paths {
namespace fs = std::filesystem;

namespace {

// Asks the shell for one folder; `what` only words the error. The shell allocates the string and
// the caller owns it, so both exits release it with CoTaskMemFree.
Result<fs::path> known_folder(const KNOWNFOLDERID& id, const char* what) {
  PWSTR raw = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(hr)) {
    if (raw) ::CoTaskMemFree(raw);
    return make_error(std::string("the ") + what + " folder could not be found: " + win32::hresult_text(hr));
  }
  // Copies the text, which must happen before the shell's string is released.
  fs::path p(raw);
  ::CoTaskMemFree(raw);
  return p;
}

}  // namespace

Result<fs::path> home_dir() { return known_folder(FOLDERID_Profile, "user profile"); }
Result<fs::path> local_data_dir() { return known_folder(FOLDERID_LocalAppData, "local application data"); }
Result<fs::path> config_dir() { return known_folder(FOLDERID_RoamingAppData, "roaming application data"); }
// The same folder as local_data_dir(): cache and data share one tree, so names below it must
// differ.
Result<fs::path> cache_dir() { return known_folder(FOLDERID_LocalAppData, "local application data"); }

Result<fs::path> runtime_dir() { return make_error("there is no runtime folder on Windows"); }

Result<fs::path> executable_file() {
  // Doubles from MAX_PATH until the path fits: 260, 520, 1040 characters.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return make_error("unknown path: the program's folder: " + win32::last_error_text());
    // A cut-off path reports the full buffer size, so only a smaller count, which leaves out the
    // terminator, means the whole path arrived.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<fs::path> executable_dir() {
  auto exe = executable_file();
  if (!exe) return exe.error();
  return exe.value().parent_path();
}

}  // namespace tarvex::shell::paths

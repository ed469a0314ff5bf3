// Writing the window-state file on Windows: a temporary file beside it, flushed, then moved
// over the old one with replace and write-through, so that a crash leaves the old or the new.
#include "shell/services/window_state/state_file.hpp"

#include <windows.h>

#include <algorithm>

#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::window_state {

Status write_file_atomic(const std::filesystem::path& file, std::string_view content) {
  auto prepared = prepare_temp_beside(file, ::GetCurrentProcessId());
  if (!prepared) return prepared.error();
  const auto tmp = prepared.value();
  // CREATE_ALWAYS: a file left by an earlier process with our id is overwritten.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_error("cannot create " + tmp.string() + ": " + win32::last_error_text());
  auto fail = [&](const char* what, const std::filesystem::path& p) {
    auto err = make_error(std::string(what) + " " + p.string() + ": " + win32::last_error_text());
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return err;
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    if (!::WriteFile(h, p, chunk, &n, nullptr) || n == 0) return fail("cannot write", tmp);
    p += n;
    left -= n;
  }
  if (!::FlushFileBuffers(h)) return fail("cannot flush", tmp);
  ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!::MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("cannot replace", file);
  return ok_status();
}

}  // namespace tarvex::shell::window_state

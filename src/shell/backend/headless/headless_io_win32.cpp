/*
 * Does the same two jobs with Win32 handles: one write per record, and a blocking loop that runs
 * the callback on the caller's thread.
 */
#include "shell/backend/headless/headless_io.hpp"

#include <windows.h>

#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::headless {

void append_record_line(const char* path, const std::string& text) {
  // Append access without general write access makes the system place each write at the file's
  // current end, whatever other processes added since the open.
  HANDLE h = ::CreateFileW(win32::widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  ::CloseHandle(h);
}

void read_control_lines(const std::string& path, const std::function<void(const std::string&)>& on_line) {
  HANDLE h = ::CreateFileW(win32::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::string buf;
  char chunk[4096];
  for (;;) {
    DWORD n = 0;
    // A closed pipe fails the read and a file's end yields zero bytes; both end the loop.
    if (!::ReadFile(h, chunk, sizeof chunk, &n, nullptr) || n == 0) break;
    buf.append(chunk, n);
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      on_line(line);
    }
  }
  ::CloseHandle(h);
}

}  // namespace tarvex::shell::headless

/*
 * Converts text between UTF-8 and UTF-16, words system errors, and splits and quotes command
 * lines. The error helpers all end in error_text, which adds the numeric code even when the system
 * has no message. quote_arg is the counterpart of command_line_args: what one quotes, the other's
 * parser splits back.
 */
#include "shell/platform/win32_text.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

namespace tarvex::shell::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call measures, the second fills. The length is passed explicitly, so no terminator
  // is counted; with no flags, malformed UTF-8 becomes replacement characters.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(std::uint32_t code) {
  wchar_t* raw = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer, hence the cast.
  // IGNORE_INSERTS leaves marks such as %1 alone, as no values are supplied for them.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  std::string text;
  if (n > 0 && raw) {
    text = narrow(std::wstring_view(raw, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (raw) ::LocalFree(raw);
  if (text.empty()) text = "error";
  return text + " (" + std::to_string(code) + ")";
}

std::string last_error_text() { return error_text(::GetLastError()); }

std::string hresult_text(long hr) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(hr));
  // 0x80070005 reads "Access is denied. (2147942405) [0x80070005]" on an English system.
  return error_text(static_cast<std::uint32_t>(hr)) + " [" + hex + "]";
}

std::vector<std::string> command_line_args() {
  std::vector<std::string> out;
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

std::wstring quote_arg(std::wstring_view arg) {
  // An empty argument needs its quotation marks, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quotation mark: one there becomes three, two for
    // itself and one for the mark. Before another character the count stays.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring app_user_model_id(std::string_view identifier) {
  std::wstring id;
  for (char c : identifier) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    // Other characters are dropped, not replaced: "com.my_app" gives "com.myapp".
    if (kept && id.size() < 128) id += static_cast<wchar_t>(c);
  }
  return id;
}

}  // namespace tarvex::shell::win32

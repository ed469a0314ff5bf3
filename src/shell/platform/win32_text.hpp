// Text at the Win32 boundary: UTF-8 inside the program, UTF-16 towards the system, and the
// system's own words for an error. For the Windows halves only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::shell::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for an error code, with the code: "Access is denied. (5)".
std::string error_text(std::uint32_t code);
std::string last_error_text();  // of GetLastError()
std::string hresult_text(long hr);
// This process's command line as the C runtime would split it, in UTF-8.
std::vector<std::string> command_line_args();
// One argument quoted so that the usual Windows parser gives it back unchanged.
std::wstring quote_arg(std::wstring_view arg);
// The AppUserModelID of a program identifier ("com.tarvexcompany.vision"): the characters the
// shell takes (letters, digits, dots, hyphens), at most 128 of them.
std::wstring app_user_model_id(std::string_view identifier);

}  // namespace tarvex::shell::win32

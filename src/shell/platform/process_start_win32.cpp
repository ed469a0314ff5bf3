#include "shell/process_start.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "shell/platform/win32_text.hpp"

namespace tarvex::shell {
namespace {

// An argument that already carries its own quoting for msiexec (PROPERTY="value", quotation
// marks inside doubled) goes as it is: msiexec reads properties with its own rules.
bool is_quoted_property(std::string_view a) {
  auto eq = a.find("=\"");
  if (eq == std::string_view::npos || eq == 0 || a.back() != '"' || a.size() < eq + 3) return false;
  for (char c : a.substr(0, eq))
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

Status start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return make_error("no program to start");
  std::wstring file = win32::widen(argv[0]);
  std::wstring params;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!params.empty()) params.push_back(L' ');
    params += is_quoted_property(argv[i]) ? win32::widen(argv[i]) : win32::quote_arg(win32::widen(argv[i]));
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info))
    return make_error("could not start " + argv[0] + ": " + win32::last_error_text());
  if (info.hProcess) ::CloseHandle(info.hProcess);
  return ok_status();
}

Status restart_self() {
  wchar_t module[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, module, static_cast<DWORD>(std::size(module)));
  if (n == 0 || n >= std::size(module)) return make_error("could not restart: " + win32::last_error_text());
  std::wstring command_line = ::GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(module, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return make_error("could not restart: " + win32::last_error_text());
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::fflush(nullptr);
  ::ExitProcess(0);
}

std::vector<std::string> current_arguments() { return win32::command_line_args(); }

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace tarvex::shell

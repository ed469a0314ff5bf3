// Windows has no exec: the program proper runs as a child with the launcher's own command line
// and standard handles, and the launcher ends with the child's exit status.
#include "launch/run_program.hpp"

#include <windows.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>

#include "manifest/manifest.hpp"
#include "shell/paths.hpp"
#include "shell/platform/win32_text.hpp"

namespace tarvex::launch {

void run_program(char** /*argv*/) {
  namespace win32 = shell::win32;
  auto folder = shell::paths::executable_dir();
  std::wstring path = win32::widen(TARVEX_PROGRAM_FILE);
  std::string why;
  if (folder) {
    path = (folder.value() / path).native();
    // The same command line, with the program proper's path in place of the launcher's.
    std::wstring line = win32::quote_arg(path);
    const auto args = win32::command_line_args();
    for (std::size_t i = 1; i < args.size(); ++i) line += L" " + win32::quote_arg(win32::widen(args[i]));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      ::CloseHandle(pi.hThread);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      DWORD code = 1;
      ::GetExitCodeProcess(pi.hProcess, &code);
      ::CloseHandle(pi.hProcess);
      std::fflush(nullptr);
      ::ExitProcess(code);
    }
    why = win32::last_error_text();
  } else {
    why = folder.error().message;
  }
  std::fprintf(stderr, "%s could not start: cannot run %s: %s\n", manifest::kProductName,
               win32::narrow(path).c_str(), why.c_str());
  std::fflush(nullptr);
  ::ExitProcess(1);
}

void let_take_foreground(std::uint32_t pid) { ::AllowSetForegroundWindow(pid); }

void set_app_identity(std::string_view identifier) {
  ::SetCurrentProcessExplicitAppUserModelID(shell::win32::app_user_model_id(identifier).c_str());
}

}  // namespace tarvex::launch

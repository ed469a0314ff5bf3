/*
 * Starts an installer through the shell, sets a watcher beside it and restarts the running
 * program. start_detached keeps the process handle of its latest start in a shared, mutex-guarded
 * slot; watch_installer takes the installer from there, so it must come after the start. The
 * watcher is a separate process that receives inheritable handles to this process and the
 * installer, and learns the rest from its command line.
 */
#include "shell/process_start.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "shell/platform/win32_text.hpp"

namespace tarvex::shell {
namespace {

// An argument that already carries its own quoting for msiexec (PROPERTY="value", quotation
// marks inside doubled) goes as it is: msiexec reads properties with its own rules.
bool is_quoted_property(std::string_view a) {
  // DIR="C:\a b" passes and dir="x" does not, as names are capitals, digits and underscores. The
  // shortest match is X="", four characters with eq at 1; the size test refuses X=", whose single
  // mark would otherwise count as both opening and closing.
  auto eq = a.find("=\"");
  if (eq == std::string_view::npos || eq == 0 || a.back() != '"' || a.size() < eq + 3) return false;
  for (char c : a.substr(0, eq))
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The process start_detached started last, held until this process ends: only while some
// handle holds it can a watcher still read an installer's exit status, however soon it ended.
std::mutex last_started_mu;
// Null until a start succeeds; read and replaced under last_started_mu.
HANDLE last_started = nullptr;

}  // namespace

Status start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return make_error("no program to start");
  std::wstring file = win32::widen(argv[0]);
  std::wstring params;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!params.empty()) params.push_back(L' ');
    // quote_arg would escape a property's own quotation marks, and msiexec would no longer read it
    // as a property.
    params += is_quoted_property(argv[i]) ? win32::widen(argv[i]) : win32::quote_arg(win32::widen(argv[i]));
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The first flag makes the call hand back a process handle, the second turns error dialogs into
  // a plain failure, and the third completes the start before the call returns, so the calling
  // thread needs no message loop.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info))
    return make_error("could not start " + argv[0] + ": " + win32::last_error_text());
  std::lock_guard lock(last_started_mu);
  if (last_started) ::CloseHandle(last_started);
  // May be null even on success, when the open action created no new process; watch_installer then
  // reports that there is nothing to watch.
  last_started = info.hProcess;
  return ok_status();
}

Status watch_installer(const InstallerWatch& watch) {
  HANDLE installer = nullptr;
  {
    std::lock_guard lock(last_started_mu);
    installer = last_started;
  }
  if (!installer) return make_error("no installer to watch");
  wchar_t module[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, module, static_cast<DWORD>(std::size(module)));
  // A count equal to the buffer size means the path was cut off.
  if (n == 0 || n >= std::size(module)) return make_error("no program file: " + win32::last_error_text());
  // The program proper is "<name>-app.exe" beside the launcher "<name>.exe" and "<name>-relaunch.exe".
  const std::filesystem::path self(module);
  std::wstring name = self.stem().native();
  // "vision-app" becomes "vision", while a name without the suffix stays. The length test keeps a
  // file called just "-app" from ending up with an empty name.
  if (name.size() > 4 && name.ends_with(L"-app")) name.resize(name.size() - 4);
  const std::filesystem::path launcher = self.parent_path() / (name + L".exe");
  const std::filesystem::path folder(win32::widen(watch.folder));
  const std::filesystem::path copy = folder / L"relaunch.exe";
  // TRUE makes the copy fail if relaunch.exe already exists, so an existing file is not
  // overwritten.
  if (!::CopyFileW((self.parent_path() / (name + L"-relaunch.exe")).c_str(), copy.c_str(), TRUE))
    return make_error("could not copy the watcher: " + win32::last_error_text());

  // GetCurrentProcess gives a pseudo-handle that would mean the watcher itself once used there.
  // DuplicateHandle turns it into a real, inheritable one, limited to waiting; the installer's
  // also allows reading its exit status.
  HANDLE me = ::GetCurrentProcess();
  HANDLE handles[2] = {nullptr, nullptr};
  if (!::DuplicateHandle(me, me, me, &handles[0], SYNCHRONIZE, TRUE, 0) ||
      !::DuplicateHandle(me, installer, me, &handles[1], SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
    // Taken first, because CloseHandle may change the last error.
    std::string why = win32::last_error_text();
    if (handles[0]) ::CloseHandle(handles[0]);
    return make_error("could not hand the processes to the watcher: " + why);
  }
  std::wstring line = win32::quote_arg(copy.native());
  // An inherited handle keeps its number in the child, so it can travel as decimal text. The
  // watcher's arguments are, in order: this process, the installer, the package kind, the
  // identifier, the launcher, then the program's own arguments.
  for (HANDLE h : handles) line += L" " + std::to_wstring(reinterpret_cast<std::uintptr_t>(h));
  line += watch.msi ? L" msi " : L" nsis ";
  line += win32::quote_arg(win32::widen(watch.identifier)) + L" " + win32::quote_arg(launcher.native());
  for (const auto& a : watch.program_args) line += L" " + win32::quote_arg(win32::widen(a));

  // Only these two handles go to the watcher: never the standard handles a parent may wait on.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The call above fails by design and reports the number of bytes the list needs.
  std::vector<unsigned char> buffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attributes;
  // CreateProcessW must be told to inherit handles for this list to work; the list then narrows
  // that to the two.
  bool listed = ::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                            nullptr, nullptr);
  PROCESS_INFORMATION pi{};
  bool started = listed && ::CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, TRUE,
                                            EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                                            folder.c_str(), &si.StartupInfo, &pi);
  std::string why = started ? std::string() : win32::last_error_text();
  if (listed) ::DeleteProcThreadAttributeList(attributes);
  // On success the watcher holds its own inherited copies, so these are closed either way.
  for (HANDLE h : handles) ::CloseHandle(h);
  if (!started) {
    ::DeleteFileW(copy.c_str());
    return make_error("could not start the watcher: " + why);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return ok_status();
}

// The new process is created before this one ends, so a failed start leaves the program running.
// Both exist side by side for a moment.
Status restart_self() {
  wchar_t module[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, module, static_cast<DWORD>(std::size(module)));
  if (n == 0 || n >= std::size(module)) return make_error("could not restart: " + win32::last_error_text());
  // CreateProcessW may write into its command line, hence a modifiable copy.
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

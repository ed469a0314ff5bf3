// Brings the installed program back after an update that did not install. The updater starts a
// copy of this file from the installer's temporary folder (never from the install folder, whose
// files the installer locks or replaces), just before the program ends:
//
//   relaunch.exe <program handle> <installer handle> msi|nsis <identifier> <launcher> [args...]
//
// Both handles are inherited. It waits for the program, then for the installer, and starts the
// launcher with the program's arguments when the installer failed; a successful installer
// starts the new version itself. Windows only: nothing else hands over to an installer.
//
//   relaunch.exe --close <identifier> [<program file>...]
//
// The setup and the uninstaller run it first: it asks a running instance, over the instance's
// own channel, to end (the exit-time clean-up, then 0) and waits for it; what did not end (a
// copy from before the request) is closed through the Restart Manager, which every version
// answers as the end of a session, on the program files named. Exit status 0: none was
// running; 10: one was, and it ended; 1: it could not be asked, or did not end in time.
#include <windows.h>
#include <restartmanager.h>
#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "relaunch/close_steps.hpp"
#include "shell/platform/win32_text.hpp"
#include "shell/services/single_instance/instance_channel.hpp"

namespace {

namespace si = tarvex::shell::single_instance;
namespace relaunch = tarvex::relaunch;

// The exit-time clean-up is a window-state save: what has not ended by then ignores the request.
constexpr DWORD kCloseWaitMs = 15000;
// How long the holders of the files may take to end after the Restart Manager's shutdown.
constexpr DWORD kHoldersWaitMs = 15000;

// The Restart Manager's library is no known system library: linked, the loader would look for it
// beside this file (the update's temporary folder) before the first line runs. Loaded from
// System32 only, when the close step needs it.
struct RestartManager {
  decltype(&::RmStartSession) start = nullptr;
  decltype(&::RmRegisterResources) register_resources = nullptr;
  decltype(&::RmGetList) get_list = nullptr;
  decltype(&::RmShutdown) shutdown = nullptr;
  decltype(&::RmEndSession) end = nullptr;

  template <typename F>
  static void bind(F& f, HMODULE module, const char* name) {
    f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  }

  bool load() {
    HMODULE module = ::LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return false;
    bind(start, module, "RmStartSession");
    bind(register_resources, module, "RmRegisterResources");
    bind(get_list, module, "RmGetList");
    bind(shutdown, module, "RmShutdown");
    bind(end, module, "RmEndSession");
    return start && register_resources && get_list && shutdown && end;
  }
};

// The Restart Manager on `files`: whoever holds them is asked to close as at the end of a session.
relaunch::Holders shut_down_holders(const std::vector<std::wstring>& files) {
  RestartManager rm;
  if (!rm.load()) return relaunch::Holders::Unknown;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (rm.start(&session, 0, key) != ERROR_SUCCESS) return relaunch::Holders::Unknown;
  std::vector<LPCWSTR> names;
  for (const auto& f : files)
    if (::GetFileAttributesW(f.c_str()) != INVALID_FILE_ATTRIBUTES) names.push_back(f.c_str());
  auto held = [&rm, session]() -> std::optional<bool> {
    UINT needed = 0, count = 0;
    DWORD reasons = 0;
    const DWORD r = rm.get_list(session, &needed, &count, nullptr, &reasons);
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return std::nullopt;
    return needed > 0;
  };
  relaunch::Holders out = relaunch::Holders::Unknown;
  if (names.empty()) {
    out = files.empty() ? relaunch::Holders::Unknown : relaunch::Holders::NoneHeld;  // none installed
  } else if (rm.register_resources(session, static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0, nullptr) ==
      ERROR_SUCCESS) {
    auto before = held();
    if (before && !*before) {
      out = relaunch::Holders::NoneHeld;
    } else if (before) {
      // Not forced: a program that refuses the end of the session keeps running, as at a sign-out.
      rm.shutdown(session, 0, nullptr);
      out = relaunch::Holders::StillHeld;
      for (DWORD waited = 0; waited <= kHoldersWaitMs; waited += 250) {
        auto now = held();
        if (now && !*now) {
          out = relaunch::Holders::Closed;
          break;
        }
        ::Sleep(250);
      }
    }
  }
  rm.end(session);
  return out;
}

int close_running(const std::wstring& identifier, const std::vector<std::wstring>& files) {
  HANDLE program = nullptr;
  relaunch::CloseSteps steps;
  steps.ask_to_quit = [&identifier, &program]() {
    // Read only: an uninstaller's look must not leave a key behind for an instance that never ran.
    auto located = si::find_instance(tarvex::shell::win32::narrow(identifier));
    if (!located) return relaunch::Quit::NotAsked;
    if (!located.value()) return relaunch::Quit::NoneRunning;
    si::HandOver end;
    end.quit = true;
    auto found = si::hand_over_if_running(*located.value(), end, si::kHandOverWait, [&program](std::uint32_t pid) {
      program = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    });
    if (!found) return relaunch::Quit::NotAsked;
    if (!found.value()) return relaunch::Quit::NoneRunning;
    if (program && *found.value() == si::Claim::Kind::HandedOver &&
        ::WaitForSingleObject(program, kCloseWaitMs) == WAIT_OBJECT_0)
      return relaunch::Quit::Ended;
    return relaunch::Quit::Running;
  };
  steps.restart_manager = [&files]() { return shut_down_holders(files); };
  steps.program_ended = [&program]() {
    return program && ::WaitForSingleObject(program, kHoldersWaitMs) == WAIT_OBJECT_0;
  };
  const int status = relaunch::close_running(steps);
  if (program) ::CloseHandle(program);
  return status;
}

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunOnceKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

HANDLE handle_arg(const wchar_t* text) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(text, nullptr, 10)));
}

bool value_exists(const wchar_t* key, const std::wstring& name) {
  return ::RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

bool succeeded(DWORD code, bool msi) {
  // msiexec: installed, and a restart is needed (3010) or under way (1641).
  return code == 0 || (msi && (code == ERROR_SUCCESS_REBOOT_REQUIRED || code == ERROR_SUCCESS_REBOOT_INITIATED));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // It runs from the temporary folder: no library is ever looked up there, only in System32.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv && argc >= 3 && std::wcscmp(argv[1], L"--close") == 0)
    return close_running(argv[2], std::vector<std::wstring>(argv + 3, argv + argc));
  if (!argv || argc < 6) return 2;
  HANDLE program = handle_arg(argv[1]);
  HANDLE installer = handle_arg(argv[2]);
  const bool msi = std::wcscmp(argv[3], L"msi") == 0;
  const std::wstring once_name = std::wstring(argv[4]) + L".update";
  const std::wstring launcher = argv[5];
  std::wstring line = tarvex::shell::win32::quote_arg(launcher);
  for (int i = 6; i < argc; ++i) line += L" " + tarvex::shell::win32::quote_arg(argv[i]);

  // Should the machine shut down mid-install, the next sign-in starts whichever version is
  // there, once. Start at sign-in does that anyway.
  bool once = false;
  if (!value_exists(kRunKey, argv[4])) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      once = ::RegSetValueExW(key, once_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                              static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
      ::RegCloseKey(key);
    }
  }

  // The program first: a start before it has ended would only hand over to it.
  ::WaitForSingleObject(program, INFINITE);
  ::WaitForSingleObject(installer, INFINITE);
  DWORD code = 1;
  if (!::GetExitCodeProcess(installer, &code)) code = 1;
  if (once) ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunOnceKey, once_name.c_str());
  if (succeeded(code, msi)) return 0;
  // A newer version is installed (1638, from msiexec and the setup alike): it is started
  // here, unless someone (the user, start at sign-in) already did; a start then would only
  // bring its window forward a second time.
  if (code == ERROR_PRODUCT_VERSION) {
    auto located = si::find_instance(tarvex::shell::win32::narrow(argv[4]));
    if (located && located.value() && si::instance_listening(*located.value())) return 0;
  }

  std::wstring folder = launcher.substr(0, launcher.find_last_of(L"\\/"));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(launcher.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &si, &pi))
    return 1;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 0;
}

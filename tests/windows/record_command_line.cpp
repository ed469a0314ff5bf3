// Stands in for msiexec.exe: writes the command line it was started with, as UTF-16, to
// "command-line.txt" beside itself, and ends with 0.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring out(self, n);
  out = out.substr(0, out.find_last_of(L"\\/") + 1) + L"command-line.txt.part";
  const wchar_t* line = ::GetCommandLineW();
  HANDLE h = ::CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  ::WriteFile(h, line, static_cast<DWORD>(wcslen(line) * sizeof(wchar_t)), &written, nullptr);
  ::CloseHandle(h);
  // Renamed when whole, so that the test never reads half a line.
  std::wstring done = out.substr(0, out.size() - 5);
  return ::MoveFileExW(out.c_str(), done.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

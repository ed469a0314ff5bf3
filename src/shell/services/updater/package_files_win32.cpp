#include "shell/services/updater/package_files.hpp"

#include <windows.h>
#include <sddl.h>
#include <wincrypt.h>

#include <algorithm>
#include <vector>

#include "shell/services/updater/package.hpp"
#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::updater {

std::string default_temp_root() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // GetTempPathW returns 0 on failure and the needed size when the buffer is too small, so both
  // cases take the fixed folder. The loop below stops at three characters, which keeps the
  // backslash of a drive root such as "C:\".
  std::wstring root = n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\Temp\\");
  while (root.size() > 3 && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  return win32::narrow(root);
}

namespace files {
namespace {

// "D:P(A;OICI;FA;;;<user>)(A;OICI;FA;;;SY)": the user and the system alone, nothing inherited
// from the temporary folder (which may have been opened up), the same for every file inside.
// The system keeps its access: the Windows Installer service reads the package as itself.
Result<std::wstring> private_folder_sddl() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return make_error("failed to create a temporary folder: " + win32::last_error_text());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size ? size : 1);
  const bool got = size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  LPWSTR sid = nullptr;
  if (!got || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid))
    return make_error("failed to create a temporary folder: " + win32::last_error_text());
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
  ::LocalFree(sid);
  return sddl;
}

}  // namespace

Result<std::string> make_folder(const std::string& temp_root) {
  auto sddl = private_folder_sddl();
  if (!sddl) return sddl.error();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.value().c_str(), SDDL_REVISION_1, &sd, nullptr))
    return make_error("failed to create a temporary folder: " + win32::last_error_text());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  struct FreeSd {
    PSECURITY_DESCRIPTOR sd;
    ~FreeSd() { ::LocalFree(sd); }
  } free_sd{sd};
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[6];
    HCRYPTPROV prov = 0;
    bool got = ::CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT) &&
               ::CryptGenRandom(prov, sizeof rnd, rnd);
    if (prov) ::CryptReleaseContext(prov, 0);
    if (!got) return make_error("failed to create a temporary folder: " + win32::last_error_text());
    std::string name = temp_root + "\\tarvex-update-";
    for (unsigned char c : rnd) name.push_back(kChars[c % (sizeof kChars - 1)]);
    if (::CreateDirectoryW(win32::widen(name).c_str(), &sa)) return name;
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
      return make_error("failed to create a temporary folder: " + win32::last_error_text());
  }
  return make_error("failed to create a temporary folder: no free name");
}

void remove_folder(const std::string& folder) { ::RemoveDirectoryW(win32::widen(folder).c_str()); }

Result<std::shared_ptr<void>> write_new_file(const std::string& path, bool /*executable*/,
                                             const std::function<Status(const WriteAll&)>& fill) {
  const std::wstring wpath = win32::widen(path);
  // CREATE_NEW never opens an existing file or follows a link left in its place. No handle of
  // this file is ever shared for deleting, so from here until the installer's process has
  // started it cannot be renamed, replaced or deleted.
  HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_error("failed to write the installer: " + win32::last_error_text());
  DWORD last = ERROR_SUCCESS;
  WriteAll write_all = [h, &last](const void* data, std::size_t size) -> bool {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      DWORD n = 0;
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
      if (!::WriteFile(h, p, chunk, &n, nullptr) || n == 0) {
        last = ::GetLastError();
        return false;
      }
      p += n;
      size -= n;
    }
    return true;
  };
  Status st = fill(write_all);
  // The loader and msiexec cannot open a file that a handle holds for writing, so the hold that
  // stays is one for reading. It is opened from the writing handle itself, never by name: it
  // shares writing while that handle is open, and the last one, opened from it, shares reading
  // only. Should another writer have come in between, that last open fails and nothing starts.
  HANDLE reading = INVALID_HANDLE_VALUE;
  if (st.ok() && !::FlushFileBuffers(h)) st = make_error("failed to write the installer: " + win32::last_error_text());
  if (st.ok()) {
    reading = ::ReOpenFile(h, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (reading == INVALID_HANDLE_VALUE) st = make_error("failed to hold the installer: " + win32::last_error_text());
  }
  if (!::CloseHandle(h) && st.ok()) st = make_error("failed to write the installer: " + win32::last_error_text());
  HANDLE held = INVALID_HANDLE_VALUE;
  if (st.ok()) {
    held = ::ReOpenFile(reading, GENERIC_READ, FILE_SHARE_READ, 0);
    if (held == INVALID_HANDLE_VALUE) st = make_error("failed to hold the installer: " + win32::last_error_text());
  }
  if (reading != INVALID_HANDLE_VALUE) ::CloseHandle(reading);
  if (!st.ok()) {
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    ::DeleteFileW(wpath.c_str());
    if (st.error().message.empty()) return make_error("failed to write the installer: " + win32::error_text(last));
    return st.error();
  }
  return std::shared_ptr<void>(held, [](void* handle) { ::CloseHandle(static_cast<HANDLE>(handle)); });
}

}  // namespace files
}  // namespace tarvex::shell::updater

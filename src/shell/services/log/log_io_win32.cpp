// The log's system calls on Windows: the file is shared for reading and writing (another
// process may read or append to it) and for deletion (a full file goes away even while a
// reader holds it open).
#include "shell/services/log/log_io.hpp"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <mutex>

#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::logfile::io {
namespace {

HANDLE as_handle(FileHandle f) { return reinterpret_cast<HANDLE>(f); }

// Writes all of `data` to a standard stream's handle; a pipe whose reader left fails the
// write with an error, never a signal.
bool write_handle(HANDLE h, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

HANDLE stream_handle(int fd) {
  const intptr_t h = ::_get_osfhandle(fd);
  return h == -1 || h == -2 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

}  // namespace

bool open_append(const std::string& path, FileHandle& file, std::uintmax_t& size, std::string& error) {
  // Reading rights only for the lock in append_all: without FILE_WRITE_DATA every write still
  // goes to the end of the file.
  HANDLE h = ::CreateFileW(win32::widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = win32::last_error_text();
    return false;
  }
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(h, &n)) {
    error = win32::last_error_text();
    ::CloseHandle(h);
    return false;
  }
  file = reinterpret_cast<FileHandle>(h);
  size = static_cast<std::uintmax_t>(n.QuadPart);
  return true;
}

void close_file(FileHandle file) {
  if (file != kNoFile) ::CloseHandle(as_handle(file));
}

bool remove_file(const std::string& path, std::string& error) {
  // A deleted file that a reader still holds keeps its name until the reader lets go, and the
  // new log could not be created under it: the full file first moves aside, then goes.
  const std::wstring wpath = win32::widen(path);
  const std::wstring aside = wpath + L"." + std::to_wstring(::GetCurrentProcessId()) + L".full";
  if (!::MoveFileExW(wpath.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
    error = win32::error_text(err);
    return false;
  }
  ::DeleteFileW(aside.c_str());
  return true;
}

// One WriteFile per line on a handle opened for appending only, so that the launcher's and the
// program's lines never split each other, and a write that fails has put nothing in (a line
// longer than one write is refused, never cut). NTFS puts each such write at the end whole; wine
// finds the end and writes there in two steps, and a redirected folder on a share promises
// nothing: an exclusive lock on one byte far past any data orders the writers wherever the file
// lives. The lock goes with the handle, so a writer that dies holding it blocks no one.
bool append_all(FileHandle file, std::string_view data, std::string& error) {
  if (data.size() > (1u << 30)) {
    error = win32::error_text(ERROR_INVALID_PARAMETER);
    return false;
  }
  const HANDLE h = as_handle(file);
  OVERLAPPED at{};
  at.OffsetHigh = 0x40000000;  // byte 2^62
  const bool locked = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
  DWORD n = 0;
  const bool wrote = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
  const DWORD err = wrote ? ERROR_SUCCESS : ::GetLastError();
  if (locked) ::UnlockFileEx(h, 0, 1, 0, &at);
  if (!wrote) {
    error = win32::error_text(err);
    return false;
  }
  if (n != data.size()) {
    error = win32::error_text(ERROR_WRITE_FAULT);
    return false;
  }
  return true;
}

Stream probe_stream(int fd) {
  Stream s;
  s.fd = fd;
  HANDLE h = stream_handle(fd);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return s;
  const DWORD type = ::GetFileType(h);
  s.live = type != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
  s.is_pipe = type == FILE_TYPE_PIPE;
  return s;
}

bool write_stream(const Stream& s, std::string_view data) {
  HANDLE h = stream_handle(s.fd);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  return write_handle(h, data);
}

void write_stderr(std::string_view text) {
  static std::mutex mu;  // reports of several threads never interleave
  std::lock_guard lock(mu);
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  write_handle(h, text);
}

std::int64_t system_seconds() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  ULARGE_INTEGER t{};
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  return static_cast<std::int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;
}

}  // namespace tarvex::shell::logfile::io

// What the log writer asks of the system: one file opened for appending, and streams
// (standard output, standard error) that may be closed, a pipe whose reader left, or a console.
// Each platform has its half: log_io_posix.cpp, log_io_win32.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::shell::logfile::io {

using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Opens `path` for appending, creating it; another process may read (and append to) it
// meanwhile. On success `size` is its current size; else `error` is the system's reason.
bool open_append(const std::string& path, FileHandle& file, std::uintmax_t& size, std::string& error);
void close_file(FileHandle file);
// Deletes the file; a file that is already gone is no failure.
bool remove_file(const std::string& path, std::string& error);
// Appends all of `data` (one line) at the file's end in one write, so that other processes
// appending to the same file never split it. On failure nothing of it stays in the file (on
// POSIX a part that went in is taken back; on Windows the write is whole or nothing), a retry
// then writes the whole line again, and `error` is the system's reason.
bool append_all(FileHandle file, std::string_view data, std::string& error);

// A standard stream as found when the writer opened: not writable at all, or a kind of stream.
struct Stream {
  int fd = -1;
  bool live = false;
  bool is_pipe = false;
  bool is_socket = false;
};
Stream probe_stream(int fd);
// Writes all of `data`; a reader that went away never ends the process. False once the
// stream is gone for good.
bool write_stream(const Stream& s, std::string_view data);
// A report on standard error, whole.
void write_stderr(std::string_view text);

std::int64_t system_seconds();

}  // namespace tarvex::shell::logfile::io

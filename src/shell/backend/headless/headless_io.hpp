// The headless backend's two files for whole-process tests: the record file it appends to and
// the control channel it reads commands from. Halves: headless_io_posix.cpp, headless_io_win32.cpp.
#pragma once

#include <functional>
#include <string>

namespace tarvex::shell::headless {

// Appends one line in a single write, so that lines of several processes never interleave.
void append_record_line(const char* path, const std::string& text);
// Reads lines from the control channel (a FIFO; on Windows a named pipe or file) until it ends.
void read_control_lines(const std::string& path, const std::function<void(const std::string&)>& on_line);

}  // namespace tarvex::shell::headless

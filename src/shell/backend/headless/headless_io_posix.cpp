/*
 * Appends records and cuts the control channel into whole lines with plain POSIX calls. The reader
 * blocks its thread and runs the callback on that same thread.
 */
#include "shell/backend/headless/headless_io.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tarvex::shell::headless {

void append_record_line(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
  }
}

void read_control_lines(const std::string& path, const std::function<void(const std::string&)>& on_line) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // read-write: no EOF when writers come and go
  if (fd < 0) return;
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may carry several lines or only a part of one: after "a\nb" the callback gets "a",
    // and "b" waits in buf for the next read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      on_line(line);
    }
  }
}

}  // namespace tarvex::shell::headless

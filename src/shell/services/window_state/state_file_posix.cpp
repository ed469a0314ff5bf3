// Writing the window-state file on POSIX systems.
#include "shell/services/window_state/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvex::shell::window_state {
namespace {

// Reads errno, so it must run before close or unlink, either of which may change it.
std::string errno_text(const char* what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& file, std::string_view content) {
  auto prepared = prepare_temp_beside(file, static_cast<unsigned long>(::getpid()));
  if (!prepared) return prepared.error();
  const auto tmp = prepared.value();
  const auto dir = file.parent_path();
  // O_EXCL makes open fail if the name exists, so the file is newly made, with access for its
  // owner only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {  // left by an earlier process with our pid
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return make_error(errno_text("cannot create", tmp));
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write may take fewer bytes than asked: if 600 of 1000 are taken, the loop goes round again
    // for 400. An interrupting signal just repeats the call.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = make_error(errno_text("cannot write", tmp));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) {
    auto err = make_error(errno_text("cannot flush", tmp));
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    auto err = make_error(errno_text("cannot replace", file));
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a folder that cannot be opened is not an error.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

}  // namespace tarvex::shell::window_state

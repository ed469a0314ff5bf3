/*
 * Creates the installer's folder and file with POSIX calls and turns a failure to create or write
 * into an error carrying errno's text. A caller makes the folder first, then the file inside it,
 * whose content is pushed through a callback that loops over partial writes. The errno of a failed
 * fill is saved at once, since the close and unlink that follow may overwrite it.
 */
#include "shell/services/updater/package_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/services/updater/package.hpp"

namespace tarvex::shell::updater {
namespace {

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

std::string default_temp_root() {
  // An empty TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

namespace files {

Result<std::string> make_folder(const std::string& temp_root) {
  std::string tmpl = temp_root + "/tarvex-update-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) return make_error(errno_text("failed to create a temporary folder", errno));
  return tmpl;
}

void remove_folder(const std::string& folder) { ::rmdir(folder.c_str()); }

Result<std::shared_ptr<void>> write_new_file(const std::string& path, bool executable,
                                             const std::function<Status(const WriteAll&)>& fill) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0700 : 0600);
  if (fd < 0) return make_error(errno_text("failed to write the installer", errno));
  WriteAll write_all = [fd](const void* data, std::size_t size) -> bool {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0) {
        // A signal came before any byte was written, so the same range is tried again.
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  Status st = fill(write_all);
  int err = errno;
  if (::close(fd) != 0 && st.ok()) return make_error(errno_text("failed to write the installer", errno));
  if (!st.ok()) {
    ::unlink(path.c_str());
    if (st.error().message.empty()) return make_error(errno_text("failed to write the installer", err));
    return st.error();
  }
  return std::shared_ptr<void>();
}

}  // namespace files
}  // namespace tarvex::shell::updater

#include "shell/process_start.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "shell/private_files.hpp"

namespace tarvex::shell {

// Nothing installs over a running program here: packages go through the system's own tools.
Status watch_installer(const InstallerWatch&) { return ok_status(); }

Status start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return make_error("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The program runs as a grandchild, so that no child of this one is left to reap; it reports
  // a failed start through the pipe, which a successful exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return make_error(std::string("could not start ") + argv[0] + ": " + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) {
      // Another program's files are made as the user's usually are, not with this one's mask.
      private_files::restore_starting_umask();
      ::execvp(args[0], args.data());
    }
    if (program > 0) ::_exit(0);
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return make_error(std::string("could not start ") + argv[0] + ": " + std::strerror(fork_error));
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err))
    return make_error(std::string("could not start ") + argv[0] + ": " + std::strerror(err));
  return ok_status();
}

Status restart_self() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<char*> args;
  for (std::size_t i = 0; i < all.size(); i += std::strlen(all.c_str() + i) + 1) args.push_back(all.data() + i);
  if (args.empty()) return make_error("the command line of the running program is unknown");
  args.push_back(nullptr);
  std::fflush(nullptr);
  private_files::restore_starting_umask();  // the new process takes the mask it finds as the user's
  ::execv("/proc/self/exe", args.data());
  const int err = errno;
  private_files::restrict_new_files();
  return make_error(std::string("could not restart: ") + std::strerror(err));
}

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string item;
  while (std::getline(in, item, '\0')) args.push_back(item);
  return args;
}

long current_process_id() { return static_cast<long>(::getpid()); }

}  // namespace tarvex::shell

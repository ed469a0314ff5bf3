/*
 * Starts other programs in a session of their own and restarts the running one in place: a started
 * program is a new process, while a restart swaps the program image and keeps the process id. The
 * running program's arguments come from /proc, where a null byte ends each one.
 */
#include "shell/process_start.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace tarvex::shell {

// Nothing installs over a running program here: packages go through the system's own tools.
Status watch_installer(const InstallerWatch&) { return ok_status(); }

Status start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return make_error("no program to start");
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error code, so rc is used here and not errno.
  if (rc != 0) return make_error(std::string("could not start ") + argv[0] + ": " + std::strerror(rc));
  return ok_status();
}

Status restart_self() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<char*> args;
  // Steps over each null byte: "app\0-v\0" gives offsets 0 and 4. The pointers lead into `all`,
  // which must not change from here on.
  for (std::size_t i = 0; i < all.size(); i += std::strlen(all.c_str() + i) + 1) args.push_back(all.data() + i);
  if (args.empty()) return make_error("the command line of the running program is unknown");
  args.push_back(nullptr);
  // A successful execv discards unflushed stdio buffers and does not return.
  std::fflush(nullptr);
  ::execv("/proc/self/exe", args.data());
  return make_error(std::string("could not restart: ") + std::strerror(errno));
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

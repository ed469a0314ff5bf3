// Runs the program proper in place of the launcher (exec), with the same arguments.
#include "launch/run_program.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "manifest/manifest.hpp"
#include "shell/paths.hpp"
#include "shell/private_files.hpp"

namespace tarvex::launch {

// The program proper lives next to this file.
void run_program(char** argv) {
  auto folder = tarvex::shell::paths::executable_dir();
  std::string path = TARVEX_PROGRAM_FILE;
  std::string why;
  if (folder) {
    path = (folder.value() / path).string();
    // The program proper keeps the mask it finds as the user's, for what it starts.
    tarvex::shell::private_files::restore_starting_umask();
    ::execv(path.c_str(), argv);
    why = std::strerror(errno);
  } else {
    why = folder.error().message;
  }
  std::fprintf(stderr, "%s could not start: cannot run %s: %s\n", tarvex::manifest::kProductName, path.c_str(),
               why.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

void let_take_foreground(std::uint32_t /*pid*/) {}

// The desktop file's name is the identity here, and the program proper sets its own.
void set_app_identity(std::string_view /*identifier*/) {}

}  // namespace tarvex::launch

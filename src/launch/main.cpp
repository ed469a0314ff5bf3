// The program file users start. It settles a second start before anything heavy is loaded:
// the program proper links the toolkit, the web engine and the network libraries, whose
// loading alone takes many times longer than the hand-over. A first start goes on to the
// program proper, which claims the instance under the lock as usual (so two racing first
// starts still end with one instance).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/log_settings.hpp"
#include "manifest/manifest.hpp"
#include "shell/log.hpp"
#include "shell/paths.hpp"
#include "shell/services/log/log_service.hpp"
#include "shell/services/single_instance/instance_socket.hpp"

namespace {

namespace si = tarvex::shell::single_instance;

// The program proper lives next to this file.
[[noreturn]] void run_program(char** argv) {
  auto folder = tarvex::shell::paths::executable_dir();
  std::string path = TARVEX_PROGRAM_FILE;
  std::string why;
  if (folder) {
    path = (folder.value() / path).string();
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

}  // namespace

int main(int /*argc*/, char** argv) {
  using namespace tarvex;
  // The same log as the program's; whatever fails here, the program proper meets and
  // reports it in its own words.
  if (!shell::open_process_log(app::log_settings(), manifest::kAppIdentifier, manifest::kProductName))
    run_program(argv);
  auto folder = si::runtime_folder();
  if (!folder) run_program(argv);
  auto running = si::hand_over_if_running(si::instance_paths(folder.value(), manifest::kAppIdentifier),
                                          si::current_hand_over());
  if (!running || !running.value()) run_program(argv);

  // The line the program writes once its log is open.
  shell::log_info("shell", "service log started");
  si::end_second_start(*running.value());
}

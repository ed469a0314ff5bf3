// The program file users start. It settles a second start before anything heavy is loaded:
// the program proper links the toolkit, the web engine and the network libraries, whose
// loading alone takes many times longer than the hand-over. A first start goes on to the
// program proper, which claims the instance under the lock as usual (so two racing first
// starts still end with one instance).
#include "app/log_settings.hpp"
#include "manifest/manifest.hpp"
#include "launch/run_program.hpp"
#include "shell/log.hpp"
#include "shell/private_files.hpp"
#include "shell/services/log/log_service.hpp"
#include "shell/services/single_instance/instance_channel.hpp"

namespace si = tarvex::shell::single_instance;

int main(int /*argc*/, char** argv) {
  using namespace tarvex;
  shell::private_files::restrict_new_files();
  shell::private_files::tighten_program_folders(manifest::kAppIdentifier);
  // The same log as the program's; whatever fails here, the program proper meets and
  // reports it in its own words.
  if (!shell::open_process_log(app::log_settings(), manifest::kAppIdentifier, manifest::kProductName))
    launch::run_program(argv);
  launch::set_app_identity(manifest::kAppIdentifier);
  auto located = si::locate_instance(manifest::kAppIdentifier);
  if (!located) launch::run_program(argv);
  // Before the hand-over, so that the running instance may come to the front when it acts on it.
  // The hand-over also carries the desktop's activation token of this start (on a first start the
  // program proper, which replaces this process, takes it from the environment instead).
  auto running = si::hand_over_if_running(located.value(), si::current_hand_over(), si::kHandOverWait,
                                          launch::let_take_foreground);
  if (!running || !running.value()) launch::run_program(argv);

  // The line the program writes once its log is open.
  shell::log_info("shell", "service log started");
  si::end_second_start(*running.value());
}

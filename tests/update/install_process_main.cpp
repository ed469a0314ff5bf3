// A whole program for the install test: the shell on the headless backend with the single-instance
// and window-state services, the real update service, the monitor and install_update, as the
// product composes them. A second start brings the window forward; the host command "quit" ends
// the program as the tray's Quit does. Its settings come from a file named on its command line
// (the product's are compiled in):
//   install_process <settings.json> <delay ms> [more arguments...]
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "shell/backend/headless/headless.hpp"
#include "shell/builder.hpp"
#include "shell/services/single_instance/single_instance.hpp"
#include "shell/services/window_state/window_state.hpp"
#include "update/install_update.hpp"
#include "update/update_monitor.hpp"
#include "updater/headless_shell.hpp"

using namespace tarvex;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto settings = nlohmann::json::parse(text.str(), nullptr, false);
  std::uint64_t delay = std::strtoull(argv[2], nullptr, 10);

  shell::Builder builder;
  builder.service(std::make_shared<shell::SingleInstanceService>(
      [](const shell::AppHandle& app, std::vector<std::string>, std::string) {
        if (auto w = app.get_window("main")) (void)w->show();
      }));
  builder.service(std::make_shared<shell::WindowStateService>(shell::WindowStateSettings{}));
  builder.setup([delay](const shell::AppHandle& app) -> shell::Status {
    if (auto st = update::register_update_service(app); !st) return st;
    app.spawn([app, delay] { update::run_update_monitor(app, delay); });
    return {};
  });
  builder.invoke_handler([](shell::Invoke& call) {
    if (call.command() == "quit") {
      call.app_handle().exit(0);
      return true;
    }
    if (call.command() != "install_update") return false;
    update::install_update(call);
    return true;
  });
  auto built = builder.build(test::update_test_config(settings), std::make_unique<shell::headless::HeadlessBackend>());
  if (!built) {
    std::cerr << built.error().message << "\n";
    return 3;
  }
  built.value().run();
}

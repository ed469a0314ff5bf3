// A small program made of the single-instance and window-state services, the main window
// control and the tray (a close hides the window only while a tray shows the icon), on the
// headless backend: the two-process tests start it like the real program.
#include <cstdio>
#include <memory>

#include "app/window_control.hpp"
#include "shell/backend/headless/headless.hpp"
#include "shell/builder.hpp"
#include "shell/services/single_instance/single_instance.hpp"
#include "shell/services/window_state/window_state.hpp"
#include "support/headless_app.hpp"
#include "tray/tray.hpp"

int main() {
  using namespace tarvex;
  shell::Builder b;
  b.service(std::make_shared<shell::SingleInstanceService>(app::handle_second_instance));
  b.service(std::make_shared<shell::WindowStateService>(shell::WindowStateSettings{}));
  b.on_window_event(app::handle_window_event);
  b.setup([](const shell::AppHandle& app) -> shell::Status {
    if (auto st = tray::build_tray(app); !st) return st;
    app.spawn([app] { app::show_main_window_later(app); });
    return {};
  });
  auto built = b.build(testkit::test_config(), std::make_unique<shell::headless::HeadlessBackend>());
  if (!built) {
    std::fprintf(stderr, "could not start: %s\n", built.error().message.c_str());
    return 1;
  }
  built.value().run();
}

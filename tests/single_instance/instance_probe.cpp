// A small program made of the single-instance and window-state services and the main window
// control, on the headless backend: the two-process tests start it like the real program.
#include <cstdio>
#include <memory>

#include "app/window_control.hpp"
#include "shell/backend/headless/headless.hpp"
#include "shell/builder.hpp"
#include "shell/services/single_instance/single_instance.hpp"
#include "shell/services/window_state/window_state.hpp"
#include "support/headless_app.hpp"

int main() {
  using namespace tarvex;
  shell::Builder b;
  b.service(std::make_shared<shell::SingleInstanceService>(app::handle_second_instance));
  b.service(std::make_shared<shell::WindowStateService>(shell::WindowStateSettings{}));
  b.on_window_event(app::handle_window_event);
  b.setup([](const shell::AppHandle& app) -> shell::Status {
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

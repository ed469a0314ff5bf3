#include "app/window_control.hpp"

#include "shell/runtime/runtime.hpp"
#include "shell/services/window_state/window_state.hpp"

namespace tarvex::app {
namespace {
constexpr const char* kMainLabel = "main";
}

void show_main_window(const shell::AppHandle& app) {
  auto window = app.get_window(kMainLabel);
  if (!window) return;
  // Fire and forget: each request runs even when the one before failed.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void handle_second_instance(const shell::AppHandle& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  show_main_window(app);
}

void show_main_window_later(const shell::AppHandle& app, std::uint64_t delay_ms) {
  shell::sleep_ms(delay_ms);
  show_main_window(app);
}

void handle_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  if (auto state = window.app_handle().service<shell::WindowStateService>()) {
    (void)state->save_window_state(shell::kStateAll);
  }
  // Without a tray showing the icon a hidden window could be neither reached nor quit.
  auto tray = window.app_handle().tray_by_id(kMainLabel);
  if (tray && tray->is_hosted()) {
    (void)window.hide();
  } else {
    (void)window.minimize();
  }
  event.prevent_close();
}

}  // namespace tarvex::app

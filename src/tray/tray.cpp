/*
 * Builds the tray menu and icon, and routes their events to the main window, the website, or a
 * save followed by exit. Menu items and the menu handler are tied together only by the id strings,
 * so both must change together.
 */
#include "tray/tray.hpp"

#include <string>
#include <vector>

#include "app/window_control.hpp"
#include "shell/services/opener/opener.hpp"
#include "shell/services/window_state/window_state.hpp"
#include "tarvex/settings.hpp"

namespace tarvex::tray {

using shell::MenuItem;

shell::Status build_tray(const shell::AppHandle& app) {
  auto open = MenuItem::with_id(app, "open", "Open Tarvex Didoza", true, std::nullopt);
  if (!open) return open.error();
  auto site = MenuItem::with_id(app, "site", settings::kWebsiteHost, true, std::nullopt);
  if (!site) return site.error();
  auto quit = MenuItem::with_id(app, "quit", "Quit", true, std::nullopt);
  if (!quit) return quit.error();
  auto separator = MenuItem::separator(app);
  if (!separator) return separator.error();
  auto menu = shell::Menu::with_items(app, {open.value(), site.value(), separator.value(), quit.value()});
  if (!menu) return menu.error();

  shell::TrayIconBuilder builder(kTrayId);
  auto icon = app.default_window_icon();
  // Tested before `build`, so a missing image ends the set-up with no icon created.
  if (!icon) return shell::make_error("the application has no default window icon for the tray");
  builder.icon(*icon)  // a copy: the shell keeps its own
      .tooltip(kTrayTooltip)
      .menu(menu.value())
      .show_menu_on_left_click(false)
      .on_menu_event(handle_tray_menu_event)
      .on_tray_icon_event(handle_tray_icon_event);
  auto built = builder.build(app);
  if (!built) return built.error();
  return shell::ok_status();
}

void handle_tray_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  // An id that matches none of the branches is ignored.
  if (event.id == "open") {
    app::show_main_window(app);
  } else if (event.id == "site") {
    if (auto opener = app.service<shell::OpenerService>()) {
      (void)opener->open_url(std::string("https://") + settings::kWebsiteHost);
    }
  } else if (event.id == "quit") {
    // The save finishes before the exit is asked for.
    if (auto state = app.service<shell::WindowStateService>()) {
      (void)state->save_window_state(shell::kStateAll);
    }
    // Reached even when the service is absent or the save fails, so neither can block quitting.
    app.exit(0);
  }
}

void handle_tray_icon_event(const shell::TrayIcon& icon, const shell::TrayIconEvent& event) {
  // A click is reported with a button state, and acting on the release alone opens the window once
  // per click. The menu stays out of the way because the builder turned it off for the left
  // button.
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.button_state == shell::MouseButtonState::Up) {
    app::show_main_window(icon.app_handle());
  }
}

}  // namespace tarvex::tray

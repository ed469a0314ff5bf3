// The tray icon `main`, its menu, and what its menu and icon events do.
#pragma once

#include "shell/app.hpp"
#include "shell/menu.hpp"
#include "shell/result.hpp"
#include "shell/tray.hpp"

namespace tarvex::tray {

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kTrayTooltip = "Tarvex Didoza";

// Builds the menu and the icon; the first error the shell reports ends the build and is returned.
shell::Status build_tray(const shell::AppHandle& app);

void handle_tray_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);
void handle_tray_icon_event(const shell::TrayIcon& icon, const shell::TrayIconEvent& event);

}  // namespace tarvex::tray

// Main window control: bringing the window forward, the second launch, the delayed first
// show, and closing to the tray.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace tarvex::app {

// Shows "main", restores it from minimized and focuses it; each failure is ignored.
// Does nothing when there is no such window. Callable from any thread.
void show_main_window(const shell::AppHandle& app);

// The single-instance callback: brings "main" forward; the arguments are not used.
void handle_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The task body started at setup: waits `delay_ms` with sleep_ms, then shows "main".
void show_main_window_later(const shell::AppHandle& app, std::uint64_t delay_ms = 900);

// For every window: a close request saves the state of all windows, hides this one and is
// cancelled; every other event passes untouched.
void handle_window_event(const shell::Window& window, shell::WindowEvent& event);

}  // namespace tarvex::app

// Bringing a window to the front the way the desktop allows it: with the activation token of
// the user's request (Wayland's xdg-activation, X11's startup notification).
#include <cstdlib>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "shell/backend/gtk/gtk_internal.hpp"
#include "shell/log.hpp"
#include "shell/services/single_instance/instance_channel.hpp"

namespace tarvex::shell::gtk {

bool on_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
  return false;
#endif
}

std::string take_startup_token() {
  std::string token;
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (token.empty() && value && single_instance::plausible_activation_token(value)) token = value;
  }
  // Programs this one starts (a browser, an installer) must not come forward with it.
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  ::unsetenv("DESKTOP_STARTUP_ID");
  return token;
}

void present_window(GtkWindow* window, const std::string& token) {
  if (!token.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      // The next focus request activates the surface with this token (xdg_activation_v1).
      gdk_wayland_display_set_startup_notification_id(display, token.c_str());
      log_info(kLogTarget, "window brought forward with the desktop's activation token (xdg-activation)");
    } else
#endif
    {
      // Sets the window's _NET_STARTUP_ID, whose time the window manager weighs against focus
      // stealing, and ends the launch feedback (busy cursor, taskbar spinner) of that start.
      gtk_window_set_startup_id(window, token.c_str());
      log_info(kLogTarget, "window brought forward with the desktop's activation token (startup id)");
    }
  }
  gtk_window_present_with_time(window, server_timestamp(window));
}

void GtkBackend::set_activation_token(std::string token) {
  if (!single_instance::plausible_activation_token(token)) return;
  activation_token_ = std::move(token);
  activation_at_ = std::chrono::steady_clock::now();
}

std::string GtkBackend::take_activation_token() {
  std::string token = std::move(activation_token_);
  activation_token_.clear();
  // A token the user's request left unused (a right click, a hidden window) is stale by now.
  if (std::chrono::steady_clock::now() - activation_at_ > kActivationTokenLife) return {};
  return token;
}

}  // namespace tarvex::shell::gtk

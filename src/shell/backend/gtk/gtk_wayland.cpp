// Attention on Wayland, where GTK 3's urgency hint does nothing.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace tarvex::shell::gtk {

bool request_attention_on_wayland(GtkWindow* window) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (gw && GDK_IS_WAYLAND_WINDOW(gw)) {
    // An activation request that no input of the user's stands behind: GTK 3 asks for the
    // token itself, with the seat's last input serial, which is not the user's latest input
    // while another program has the focus. The compositor then marks the window as demanding
    // attention rather than raising it (GNOME: "is ready"; KDE: the task bar entry).
    gdk_window_focus(gw, GDK_CURRENT_TIME);
    return true;
  }
#endif
  (void)window;
  return false;
}

}  // namespace tarvex::shell::gtk

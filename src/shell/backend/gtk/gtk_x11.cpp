// X11 specifics, apart because Xlib's macros (Status, None) clash with the shell's names.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tarvex::shell::gtk {

guint32 server_timestamp(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (gw && GDK_IS_X11_WINDOW(gw)) return gdk_x11_get_server_time(gw);
#endif
  (void)window;
  return GDK_CURRENT_TIME;
}

}  // namespace tarvex::shell::gtk

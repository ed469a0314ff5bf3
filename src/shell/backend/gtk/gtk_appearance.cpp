// The desktop's light or dark style: the Settings portal's org.freedesktop.appearance
// color-scheme (GNOME 42+, KDE Plasma 5.24+ and others answer it), read at start and followed
// while the program runs. GTK 3 does not read it by itself; its prefer-dark setting carries it
// to the window's own parts (decorations, dialogs; on X11 _GTK_THEME_VARIANT for the window
// manager's frame) and to the web engine, which gives pages prefers-color-scheme from it.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/backend/gtk/gtk_internal.hpp"
#include "shell/log.hpp"

namespace tarvex::shell::gtk {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr int kReadTimeoutMs = 5000;

struct Appearance {
  GDBusConnection* bus = nullptr;
  gboolean prefer_dark_at_start = FALSE;  // the user's own GTK setting, kept for "no preference"
  bool tried_read = false;
};

// color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
void apply(Appearance* a, guint32 scheme) {
  gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : a->prefer_dark_at_start;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if (now == dark) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  log_info(kLogTarget, fill("the desktop's style is {}", {dark ? "dark" : "light"}));
}

// The value as the portal sends it: a uint32, possibly wrapped in variants (Read wraps twice).
bool scheme_of(GVariant* v, guint32& out) {
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    bool ok = scheme_of(inner, out);
    g_variant_unref(inner);
    return ok;
  }
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return false;
  out = g_variant_get_uint32(v);
  return true;
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  guint32 scheme = 0;
  if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0 && scheme_of(value, scheme)) {
    apply(static_cast<Appearance*>(data), scheme);
  }
  if (value) g_variant_unref(value);
}

void read_scheme(Appearance* a, const char* method);

void on_read(GObject* source, GAsyncResult* res, gpointer data) {
  auto* a = static_cast<Appearance*>(data);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!reply) {
    // A portal older than ReadOne (version 2) has Read only.
    if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) && !a->tried_read) {
      a->tried_read = true;
      g_error_free(err);
      read_scheme(a, "Read");
      return;
    }
    log_info(kLogTarget, fill("the desktop's style is not known (Settings portal: {})", {err ? err->message : ""}));
    g_clear_error(&err);
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  guint32 scheme = 0;
  if (scheme_of(value, scheme)) apply(a, scheme);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void read_scheme(Appearance* a, const char* method) {
  g_dbus_connection_call(a->bus, kPortalName, kPortalPath, kSettings, method,
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                         kReadTimeoutMs, nullptr, on_read, a);
}

}  // namespace

void follow_desktop_style() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    log_info(kLogTarget, fill("the desktop's style is not followed: {}", {err ? err->message : ""}));
    g_clear_error(&err);
    return;
  }
  // Lives as long as the process: the subscription and the answers refer to it.
  auto* a = new Appearance{bus, FALSE, false};
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-application-prefer-dark-theme", &a->prefer_dark_at_start, nullptr);
  g_dbus_connection_signal_subscribe(bus, kPortalName, kSettings, "SettingChanged", kPortalPath, kNamespace,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_changed, a, nullptr);
  read_scheme(a, "ReadOne");
}

}  // namespace tarvex::shell::gtk

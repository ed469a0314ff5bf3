// Windows and their web views: creation from a WindowConfig, the requests of the shell,
// window events, zoom keys, navigation policy and the extra certificate authority.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <tuple>

#include <gdk/gdk.h>

#include <nlohmann/json.hpp>

#include "shell/backend/gtk/gtk_internal.hpp"
#include "shell/backend/gtk/page/page_messages.hpp"
#include "shell/impl/scaling.hpp"
#include "shell/log.hpp"
#include "shell/paths.hpp"
#include "shell/private_files.hpp"
#include "tarvex/settings.hpp"

extern const std::span<const std::uint8_t> tarvex_gtk_frame_pacing;

namespace tarvex::shell::gtk {

namespace {

// GTK sizes and positions are in logical pixels, while events, snapshots and size requests use
// device pixels. This factor converts between the two, and its floor of 1 keeps the divisions in
// window_apply defined.
int scale_of(GtkWin* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window))); }

// A size restored in physical pixels is worth that many pixels on the monitor the window lands
// on: before the window is on screen the toolkit can only guess that monitor's scale (Wayland
// tells a surface its output once it is mapped), so the size is taken again when the scale
// becomes known, for a short while after the first map.
constexpr std::chrono::seconds kRestoreSettles{3};

void resize_physical(GtkWin* w, double scale) {
  if (!w->restore_size) return;
  gtk_window_resize(w->window, scaling::logical_length(w->restore_size->first, scale),
                    scaling::logical_length(w->restore_size->second, scale));
}

bool restoring(GtkWin* w) {
  return w->restore_size && (!w->mapped_once || std::chrono::steady_clock::now() < w->restore_until);
}

// ---------------------------------------------------------------- zoom

constexpr std::array<double, 17> kZoomLevels = {0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                1.25, 1.5,  1.75, 2.0, 2.5,  3.0, 4.0, 5.0};

// The level is read back from the view each time rather than kept in GtkWin, so a step starts from
// what the page shows now. Direction is 1 for in, -1 for out and 0 for a reset to 100 %.
void zoom(GtkWin* w, int direction) {
  double current = webkit_web_view_get_zoom_level(w->view);
  webkit_web_view_set_zoom_level(w->view, next_zoom_level(current, direction));
}

// The desktop's usual keys for a window that shows one page: F5 and Ctrl+R load it again (a
// dashboard that stopped updating), Ctrl+W asks to close as the close button does (to the tray).
// Nothing here ends the program.
bool window_key(GtkWin* w, GdkEventKey* e, GdkModifierType mods) {
  const guint key = gdk_keyval_to_lower(e->keyval);
  const bool reload = (mods == 0 && key == GDK_KEY_F5) || (mods == GDK_CONTROL_MASK && key == GDK_KEY_r);
  const bool close = mods == GDK_CONTROL_MASK && key == GDK_KEY_w;
  if (!reload && !close) return false;
  // The same press may come back once the page has passed on it: act on it once.
  if (e->time == w->last_key_time && key == w->last_key) return true;
  w->last_key_time = e->time;
  w->last_key = key;
  if (reload) {
    webkit_web_view_reload(w->view);
  } else {
    gtk_window_close(w->window);  // a delete event, as from the title bar
  }
  return true;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  GdkModifierType mods = static_cast<GdkModifierType>(e->state & gtk_accelerator_get_default_mod_mask());
  if (window_key(w, e, mods)) return TRUE;
  if (!w->config.zoom_hotkeys_enabled) return FALSE;
  // Ctrl alone, or Ctrl+Shift where "+" needs Shift on the keyboard.
  if ((mods & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return FALSE;
  switch (e->keyval) {
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add:
      zoom(w, 1);
      return TRUE;
    case GDK_KEY_minus: case GDK_KEY_underscore: case GDK_KEY_KP_Subtract:
      zoom(w, -1);
      return TRUE;
    case GDK_KEY_0: case GDK_KEY_KP_0: case GDK_KEY_KP_Insert:
      zoom(w, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (!w->config.zoom_hotkeys_enabled) return FALSE;
  GdkModifierType mods = static_cast<GdkModifierType>(e->state & gtk_accelerator_get_default_mod_mask());
  // Stricter than the key handler: Ctrl+Shift with the wheel is left to the page.
  if (mods != GDK_CONTROL_MASK) return FALSE;
  int direction = 0;
  if (e->direction == GDK_SCROLL_UP) direction = 1;
  if (e->direction == GDK_SCROLL_DOWN) direction = -1;
  // Touchpads and precise wheels report a delta instead of a direction, negative for up. Only its
  // sign counts, so a delta_y of -0.2 and one of -3 both zoom in by one level.
  if (e->direction == GDK_SCROLL_SMOOTH) direction = e->delta_y < 0 ? 1 : (e->delta_y > 0 ? -1 : 0);
  if (direction != 0) zoom(w, direction);
  // TRUE even for a sideways or zero delta, so that the page does not scroll while Ctrl is held.
  return TRUE;
}

// ---------------------------------------------------------------- events

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  WindowEvent ev(WindowEventKind::CloseRequested);
  GtkBackend* backend = w->backend;
  w->minimize_requested = false;
  backend->emit(w, ev);
  if (!ev.close_prevented()) return FALSE;
  // Kept and minimized rather than hidden: the program found no tray to hide into.
  if (w->minimize_requested && gtk_widget_get_visible(widget)) backend->explain_missing_tray();
  return TRUE;
}

// The last callback that may use w. The timer and the signal handlers hold the bare pointer, so
// they are removed first; then Destroyed is emitted while w can still be read, and only after that
// is w deleted.
void on_destroy(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (w->release_source != 0) g_source_remove(w->release_source);
  w->release_source = 0;
  g_signal_handlers_disconnect_by_data(widget, w);
  if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
  WindowEvent ev(WindowEventKind::Destroyed);
  // Taken out of w beforehand, so that the two closing calls do not depend on w for the backend.
  GtkBackend* backend = w->backend;
  backend->emit(w, ev);
  backend->forget(w);  // deletes w
}

// Serves both focus-in-event and focus-out-event; e->in tells them apart. Gaining the focus also
// ends a pending attention request made through window_apply.
gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (e->in && w->urgent) {
    gtk_window_set_urgency_hint(w->window, FALSE);
    w->urgent = false;
  }
  WindowEvent ev(WindowEventKind::Focused);
  ev.focused = e->in != 0;
  w->backend->emit(w, ev);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  int s = scale_of(w);
  if (gtk_widget_get_visible(GTK_WIDGET(w->window))) {
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    w->last_position = std::pair{x, y};
  }
  // Positions through the monitor that holds them, sizes at the window's own scale.
  auto at = scaling::physical_point(e->x, e->y, logical_monitors());
  if (at.first != w->last_x || at.second != w->last_y) {
    w->last_x = at.first;
    w->last_y = at.second;
    WindowEvent ev(WindowEventKind::Moved);
    ev.x = w->last_x;
    ev.y = w->last_y;
    w->backend->emit(w, ev);
  }
  if (e->width * s != w->last_w || e->height * s != w->last_h) {
    w->last_w = e->width * s;
    w->last_h = e->height * s;
    WindowEvent ev(WindowEventKind::Resized);
    ev.width = static_cast<std::uint32_t>(w->last_w);
    ev.height = static_cast<std::uint32_t>(w->last_h);
    w->backend->emit(w, ev);
  }
  return FALSE;
}

// A page hidden this long is likely to stay so (closed to the tray): its process is asked to
// give back what it no longer uses. Not at once, so that a quick hide and show costs nothing;
// again now and then, for the garbage a page's timers leave while it stays hidden all day.
constexpr guint kReleaseAfterHiddenSeconds = 10;
// Counted from the first request: a window that stays hidden is asked after 10 s, 610 s, 1210 s
// and so on.
constexpr guint kReleaseAgainSeconds = 600;

// Carries the label by value instead of a GtkWin pointer, because the reply is asynchronous and
// the window may be gone when it arrives. Allocated in on_hidden_a_while, freed in on_released.
struct ReleaseRequest {
  std::string label;
  bool first;
};

void on_released(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReleaseRequest> request(static_cast<ReleaseRequest*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A null reply means the finish call has set the error, so error->message can be read here
  // without a check.
  if (!reply) {
    // A page process without the extension, or one that ended meanwhile.
    log_info(kLogTarget, fill("page of hidden window `{}` kept its memory: {}", {request->label, error->message}));
    g_error_free(error);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  // The reply comes from another process, so its type is checked before unpacking: two unsigned
  // 64-bit byte counts, before and after. A reply of another shape is dropped without a log line.
  // The shift by 20 turns bytes into MiB, so 157286400 becomes 150.
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tt)"))) {
    guint64 before = 0, after = 0;
    g_variant_get(params, "(tt)", &before, &after);
    // Only the first release of a hidden spell is logged at Info; the repeats go to Debug so that
    // a window hidden all day does not fill the log.
    log(request->first ? Level::Info : Level::Debug, kLogTarget,
        fill("page of hidden window `{}` released memory: resident {} MiB, then {} MiB",
             {request->label, std::to_string(before >> 20), std::to_string(after >> 20)}));
  }
  g_object_unref(reply);
}

// Callback of both timers. The first run, from the 10 s timer, starts the 600 s timer and ends its
// own; later runs, from the 600 s timer, just continue. The counter, reset by on_window_hide,
// tells the two apart.
gboolean on_hidden_a_while(gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  bool first = w->releases_while_hidden++ == 0;
  webkit_web_view_send_message_to_page(w->view, webkit_user_message_new(kReleaseMemoryMessage, nullptr), nullptr,
                                       on_released, new ReleaseRequest{w->label, first});
  if (!first) return G_SOURCE_CONTINUE;
  // The new id replaces that of the timer now running, which ends through the return value below.
  // release_source therefore names a live timer, the one on_window_show or on_destroy has to
  // remove.
  w->release_source = g_timeout_add_seconds(kReleaseAgainSeconds, on_hidden_a_while, w);
  return G_SOURCE_REMOVE;
}

void on_window_hide(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  // A timer that is already running keeps its schedule; a second one would overwrite the id and
  // leave the first with no way to cancel it.
  if (w->release_source != 0) return;
  w->releases_while_hidden = 0;
  w->release_source = g_timeout_add_seconds(kReleaseAfterHiddenSeconds, on_hidden_a_while, w);
}

void on_window_show(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  // A show within the first 10 s cancels the timer before any request was sent. The id is cleared
  // afterwards, since removing a source twice is an error in GLib and on_window_hide takes a
  // nonzero id for a running timer.
  if (w->release_source != 0) g_source_remove(w->release_source);
  w->release_source = 0;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (!w->mapped_once) {
    w->mapped_once = true;
    w->restore_until = std::chrono::steady_clock::now() + kRestoreSettles;
    // Mapped at another scale than the size was taken at.
    if (w->restore_size && w->restore_scale != scale_of(w)) {
      w->restore_scale = scale_of(w);
      resize_physical(w, w->restore_scale);
    }
  }
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (restoring(w) && w->restore_scale != scale_of(w)) {
    w->restore_scale = scale_of(w);
    resize_physical(w, w->restore_scale);
  }
  WindowEvent ev(WindowEventKind::ScaleFactorChanged);
  w->backend->emit(w, ev);
}

// ---------------------------------------------------------------- navigation and TLS

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are left to the engine. The check also guards the cast below: only these
  // two types come with a navigation policy decision.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A file dropped on a page without a drop handler would otherwise replace the page.
  if (uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
    // Ignoring drops the navigation and the current page stays. TRUE tells the engine that the
    // decision was made here; FALSE at the end leaves other addresses to its default.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_tls_error(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* cert, GTlsCertificateFlags errors,
                      gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  // With no extra authority configured nothing can be allowed, so the failure is logged and left
  // to the engine.
  if (!*settings::kExtraCaFile) {
    log_warn(kLogTarget, fill("certificate of {} refused (flags {})", {failing_uri, std::to_string(errors)}));
    return FALSE;
  }
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return FALSE;
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  // This is -1 when the address names no port; verified_by_extra_ca then checks for 443.
  int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if (host.empty()) return FALSE;
  if (!verified_by_extra_ca(cert, host, port)) {
    log_warn(kLogTarget, fill("certificate of {} refused (flags {})", {failing_uri, std::to_string(errors)}));
    return FALSE;
  }
  // The key joins host and certificate, with a newline between them because a host cannot contain
  // one. A host that later presents another certificate gets a new key and so one attempt of its
  // own. The set belongs to the window, so each window has its own attempts.
  gchar* pem = nullptr;
  g_object_get(cert, "certificate-pem", &pem, nullptr);
  std::string key = host + "\n" + (pem ? pem : "");
  g_free(pem);
  // Allowed once already and still failing: something else is wrong, show the error.
  if (!w->tls_allowed.insert(key).second) return FALSE;
  // The allowance has to be in place before the load is repeated, or the same certificate would
  // fail again. TRUE then reports the error as handled.
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, host.c_str());
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

// The program's local page, which stands in for the start page.
std::string local_page() { return std::string(kLocalOrigin) + "/index.html"; }

// Failures that say the host could not be reached (yet), as opposed to a refused certificate,
// a cancelled load or a policy decision.
bool is_network_failure(const GError* error) {
  if (!error) return false;
  // Any resolver error counts, since name lookups fail in several ways while the network is still
  // coming up.
  if (error->domain == G_RESOLVER_ERROR) return true;
  // Codes of different domains overlap as numbers, so the domain is compared before the code is
  // looked at.
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: case G_IO_ERROR_HOST_UNREACHABLE: case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_TIMED_OUT: case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_NOT_CONNECTED: case G_IO_ERROR_HOST_NOT_FOUND: case G_IO_ERROR_PROXY_FAILED:
      case G_IO_ERROR_PROXY_NOT_ALLOWED: case G_IO_ERROR_PARTIAL_INPUT:
        return true;
      default:
        return false;
    }
  }
  return error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
}

// "scheme://host:port" of an address, the port made explicit.
std::string origin_of(const char* address) {
  // A null or unparsable address gives an empty string, as does one without a scheme or host.
  // Callers must test for empty, because two such results would compare equal.
  GUri* uri = address ? g_uri_parse(address, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!uri) return {};
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  int port = g_uri_get_port(uri);
  std::string out;
  if (scheme && host) {
    std::string s = scheme;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
    // GLib reports a missing port as -1. Filling in the default makes an https address without a
    // port equal to the same one with 443 written out; every other scheme gets 80.
    if (port < 0) port = s == "https" ? 443 : 80;
    out = fill("{}://{}:{}", {s, host, std::to_string(port)});
  }
  g_uri_unref(uri);
  return out;
}

// The start page's host cannot be reached (started before the network, or the service is down):
// the local page takes its place and goes back to it by itself.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (!is_network_failure(error)) {
    log_info(kLogTarget, fill("loading {} failed: {} ({} {})", {failing_uri, error ? error->message : "",
                                                                error ? g_quark_to_string(error->domain) : "",
                                                                std::to_string(error ? error->code : 0)}));
    return FALSE;
  }
  const std::string origin = origin_of(failing_uri);
  // Only the start page's origin is replaced by the local page. Origins are compared instead of
  // whole addresses, so a failure on another path of the same host counts too, while a failed link
  // to a different host stays with the engine.
  if (origin.empty() || origin != origin_of(w->config.url.c_str())) return FALSE;
  log_warn(kLogTarget, fill("{} cannot be reached ({}); showing the local page", {failing_uri, error->message}));
  webkit_web_view_load_uri(view, local_page().c_str());
  // TRUE keeps the engine from putting its own error page over the load just started.
  return TRUE;
}

// The page process died (a crash, its memory limit, a kill by the system): the start page comes
// back in the same window, unless it keeps dying; then the local page stands in, with its retry.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  log_warn(kLogTarget, fill("page process of window `{}` ended (reason {})", {w->label, std::to_string(reason)}));
  // Told first, before any reload, so that what the dead page had registered is dropped ahead of
  // the new page's calls. It applies to every reason, also to the deliberate end below.
  if (auto* host = w->backend->host()) host->on_page_gone(w->label);
  // The program ended the process itself, so nothing is reloaded and the end does not count
  // towards the recovery limit.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
  // The recovery state lives in GtkWin and so outlasts the page processes. Each end is passed with
  // its time, and the answer is either another try of the start page or the local page.
  if (w->recovery.on_process_gone(PageRecovery::Clock::now()) == PageRecovery::Step::ReloadStartPage) {
    webkit_web_view_load_uri(view, w->config.url.c_str());
  } else {
    log_warn(kLogTarget, fill("page process of window `{}` ended {} times within {} s; showing the local page",
                              {w->label, std::to_string(PageRecovery::kReloads + 1),
                               std::to_string(PageRecovery::kWindow.count())}));
    webkit_web_view_load_uri(view, local_page().c_str());
  }
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  w->top_frame.on_load(event, webkit_web_view_get_uri(view));
  // A new document replaced the page (a navigation or a reload): what the old one registered
  // goes with it. The engine reports the commit before the new page's script can call.
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (auto* host = w->backend->host()) host->on_page_gone(w->label);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  w->recovery.on_load_finished(uri && g_str_has_prefix(uri, kLocalOrigin));
}

// Gives a new pixbuf that the caller must unref, or null for an empty image or one whose data does
// not fit its size. RGBA takes 4 bytes a pixel: 32 by 32 needs exactly 4096 bytes, in rows of 128.
// The cast makes the product std::size_t, so large sizes do not wrap in 32 bits.
GdkPixbuf* pixbuf_of(const Image& img) {
  if (img.width == 0 || img.height == 0 || img.rgba.size() != std::size_t{img.width} * img.height * 4) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on img afterwards. The pixbuf
  // holds its own reference to the bytes, which is why ours can go.
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                            static_cast<int>(img.height), static_cast<int>(img.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

std::string frame_pacing_script() {
  return std::string(reinterpret_cast<const char*>(tarvex_gtk_frame_pacing.data()), tarvex_gtk_frame_pacing.size());
}

// The label goes in as JSON, so quotes or backslashes in it stay inside the string literal. The
// frozen, non-configurable property keeps page scripts from changing it, and the final newline
// separates it from the init script appended in build_window.
std::string metadata_script(const std::string& label) {
  nlohmann::json meta = {{"window", label}, {"webview", label}};
  return "Object.defineProperty(window,'__TARVEX_METADATA__',{value:Object.freeze(" + meta.dump() +
         "),configurable:false,writable:false});\n";
}

}  // namespace

// Gives the nearest listed level beyond the current one, which need not be in the list itself:
// from 1.05, up gives 1.1 and down gives 1.0. At the ends it stays put, so 5.0 up is 5.0. The
// margin of 1e-6 keeps a level that comes back slightly rounded from being returned as its own
// neighbour.
double next_zoom_level(double current, int direction) {
  if (direction == 0) return 1.0;
  if (direction > 0) {
    for (double z : kZoomLevels) {
      if (z > current + 1e-6) return z;
    }
    return kZoomLevels.back();
  }
  // The list is ascending, so it is walked from the end to meet the largest smaller level first.
  for (auto it = kZoomLevels.rbegin(); it != kZoomLevels.rend(); ++it) {
    if (*it < current - 1e-6) return *it;
  }
  return kZoomLevels.front();
}

// ---------------------------------------------------------------- context

namespace {

// The engine starts its page processes through bubblewrap once its sandbox is on, and a page
// process that cannot start leaves the window blank: bubblewrap is tried first, with the
// namespaces the engine asks for. Without user namespaces (or bubblewrap) it fails here.
bool sandbox_works(std::string& why) {
  gchar* bwrap = g_find_program_in_path("bwrap");
  if (!bwrap) {
    why = "bubblewrap (bwrap) is not installed";
    return false;
  }
  const gchar* argv[] = {bwrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "true", nullptr};
  gchar* err_text = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                nullptr, nullptr, &err_text, &status, &error);
  bool ok = false;
  if (!ran) {
    why = std::string("bubblewrap cannot be started: ") + error->message;
    g_error_free(error);
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    std::string text = err_text ? g_strstrip(err_text) : "";
    why = "bubblewrap cannot make the sandbox" + (text.empty() ? std::string() : ": " + text);
  } else {
    ok = true;
  }
  g_free(err_text);
  g_free(bwrap);
  return ok;
}

}  // namespace

WebKitWebContext* GtkBackend::context() { return context_; }

// A third of it (the engine's conservative threshold) is about what the network process holds
// after its start.
constexpr guint kNetworkMemoryLimitMB = 100;
constexpr gdouble kNetworkMemoryPollSeconds = 10;

Status GtkBackend::setup_context() {
  const std::string& id = host_->config().identifier;
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    return make_error(fill("identifier `{}` cannot name a folder", {id}));
  }
  // GLib's lookups honour XDG_DATA_HOME and XDG_CACHE_HOME like the shell's paths do.
  std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / id / "webview";
  std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / id / "webview";
  // The engine's stores hold the session cookie: the user's alone, the engine's own subfolders
  // and files as well (the process's umask, set at start).
  std::error_code ec;
  for (const auto& folder : {data, cache}) {
    if (auto failed = private_files::create_folders(folder))
      return make_error(fill("cannot create {}: {}", {folder.string(), failed.message()}));
  }
  // The engine's network process keeps memory it has freed until its memory-pressure check
  // releases it, and that check is off unless settings are given. Above a third of the limit it
  // releases what its caches hold and trims the C heap at each check; it is never killed. On a
  // dashboard polling snapshots 5 times a second it grew 17 MiB an hour instead of 23.5
  // (bench/memory).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kNetworkMemoryLimitMB);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kNetworkMemoryPollSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  webkit_memory_pressure_settings_free(pressure);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // The window names no proxy of its own, so the web view follows the system's (the desktop's
  // settings, else the environment's https_proxy and no_proxy).
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  // Cookies persist only with a storage file.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);
  // Remote pages run for days: their processes go into the engine's sandbox, before the first
  // of them starts.
  std::string why;
  const bool sandboxed = sandbox_works(why);
  if (sandboxed) {
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
  } else {
    log_warn(kLogTarget, "the page sandbox is off: " + why);
  }
  // The page extension, beside the program's file: without it pages work the same, only a hidden
  // window keeps more memory.
  if (auto dir = paths::executable_dir()) {
    std::filesystem::path extensions = dir.value() / TARVEX_PAGE_EXTENSION_DIR;
    if (std::filesystem::is_directory(extensions, ec)) {
      webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());
      // The page processes load it from inside the sandbox.
      if (sandboxed) webkit_web_context_add_path_to_sandbox(context_, extensions.c_str(), TRUE);
    } else {
      log_info(kLogTarget, fill("no page extension in {}", {extensions.string()}));
    }
  }
  register_schemes(*this, context_);
  return ok_status();
}

// ---------------------------------------------------------------- creation

Result<std::unique_ptr<GtkWin>> build_window(GtkBackend& backend, const WindowConfig& c) {
  if (!backend.context()) return make_error("the web context is not ready");
  if (c.label.empty()) return make_error("a window needs a label");
  auto w = std::make_unique<GtkWin>();
  w->backend = &backend;
  w->label = c.label;
  w->config = c;
  w->always_on_top = c.always_on_top;

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = win;
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(std::lround(c.width)), static_cast<int>(std::lround(c.height)));
  GdkGeometry geo{};
  int hints = 0;
  if (c.min_width || c.min_height) {
    geo.min_width = static_cast<int>(std::lround(c.min_width.value_or(0)));
    geo.min_height = static_cast<int>(std::lround(c.min_height.value_or(0)));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    geo.max_width = static_cast<int>(std::lround(c.max_width.value_or(G_MAXSHORT)));
    geo.max_height = static_cast<int>(std::lround(c.max_height.value_or(G_MAXSHORT)));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geo, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(win, c.resizable);
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_deletable(win, c.closable);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_keep_below(win, c.always_on_bottom);
  gtk_window_set_accept_focus(win, TRUE);
  gtk_window_set_focus_on_map(win, c.focus);
  if (c.x && c.y) {
    gtk_window_move(win, static_cast<int>(*c.x), static_cast<int>(*c.y));
  } else if (c.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (auto icon = backend.host()->config().default_window_icon) {
    if (GdkPixbuf* pb = pixbuf_of(*icon)) {
      gtk_window_set_icon(win, pb);
      g_object_unref(pb);
    }
  }

  WebKitSettings* settings = webkit_settings_new();
  if (!c.user_agent.empty()) webkit_settings_set_user_agent(settings, c.user_agent.c_str());
  webkit_settings_set_enable_javascript(settings, c.javascript_enabled);
  // Pages are composited on the CPU: the page process then holds no GL context and no shader
  // compiler, about a third of its memory on the demo dashboard (bench/desktop/README.md).
  // The demo dashboard's canvas animations still run.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = frame_pacing_script() + metadata_script(c.label) + backend.host()->init_script();
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.context(),
                                                     "settings", settings, "user-content-manager", ucm, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  w->view = view;

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_widget_show_all(box);

  GtkWin* raw = w.get();
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK(on_scale), raw);
  g_signal_connect(win, "map-event", G_CALLBACK(on_map), raw);
  g_signal_connect(win, "hide", G_CALLBACK(on_window_hide), raw);
  g_signal_connect(win, "show", G_CALLBACK(on_window_show), raw);
  g_signal_connect(win, "key-press-event", G_CALLBACK(on_key_press), raw);
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);

  if (c.maximized) gtk_window_maximize(win);
  if (c.fullscreen) gtk_window_fullscreen(win);
  if (!c.url.empty() && !backend.hold_load(c.label, c.url)) webkit_web_view_load_uri(view, c.url.c_str());
  if (c.visible) gtk_widget_show(GTK_WIDGET(win));
  return w;
}

// ---------------------------------------------------------------- requests

namespace {

// Uses the monitor the window is on; one not yet realized has no GdkWindow and falls back to the
// primary monitor. Not every display names a primary one, so the first monitor is the last resort.
// With none at all the window stays where it is.
void center_window(GtkWin* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(m, &area);
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  // The work area leaves out panels and docks, and its origin counts on a second monitor: with x
  // 1920 and width 1920, a window 800 wide goes to 1920 + 560 = 2480.
  int x = area.x + (area.width - width) / 2;
  int y = area.y + (area.height - height) / 2;
  gtk_window_move(w->window, x, y);
  // Stored so that a hidden window is shown at this place and its snapshot already reports it.
  w->last_position = std::pair{x, y};
}

}  // namespace

Status GtkBackend::window_apply(const std::string& label, const WindowOp& op) {
  GtkWin* w = find(label);
  if (!w) return make_error(fill("window `{}` not found", {label}));
  GtkWindow* win = w->window;
  GtkWidget* widget = GTK_WIDGET(win);
  GdkWindow* gw = gtk_widget_get_window(widget);
  GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState{};
  int s = scale_of(w);
  using K = WindowOp::Kind;
  switch (op.kind) {
    case K::Show:
      if (!gtk_widget_get_visible(widget)) {
        // After a hide the window manager may place the window anew: put it back first.
        if (w->last_position) gtk_window_move(win, w->last_position->first, w->last_position->second);
        gtk_widget_show(widget);
      }
      break;
    case K::Hide:
      if (gtk_widget_get_visible(widget)) {
        int x = 0, y = 0;
        gtk_window_get_position(win, &x, &y);
        w->last_position = std::pair{x, y};
        gtk_widget_hide(widget);
      }
      break;
    case K::Minimize:
      w->minimize_requested = true;
      gtk_window_iconify(win);
      break;
    case K::Unminimize: gtk_window_deiconify(win); break;
    case K::Maximize: gtk_window_maximize(win); break;
    case K::Unmaximize: gtk_window_unmaximize(win); break;
    case K::ToggleMaximize:
      if (state & GDK_WINDOW_STATE_MAXIMIZED) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
      break;
    case K::SetFocus:
      if (!gtk_widget_get_visible(widget)) return make_error("a hidden window cannot take the focus");
      present_window(win, take_activation_token());
      break;
    case K::SetTitle: gtk_window_set_title(win, op.text.c_str()); break;
    case K::SetFullscreen:
      if (op.flag) {
        gtk_window_fullscreen(win);
      } else {
        gtk_window_unfullscreen(win);
      }
      break;
    case K::RequestUserAttention:
      // The hint stays until the window is focused; a focused window needs none.
      if (op.attention && !gtk_window_is_active(win)) {
        gtk_window_set_urgency_hint(win, TRUE);
        w->urgent = true;
        if (gtk_widget_get_visible(widget)) request_attention_on_wayland(win);
      } else if (!op.attention) {
        gtk_window_set_urgency_hint(win, FALSE);
        w->urgent = false;
      }
      break;
    case K::SetSize:
      if (op.width == 0 || op.height == 0) return make_error("a window size must not be zero");
      w->restore_size = std::pair{op.width, op.height};
      // At the scale of the monitor a position given before puts the window on, else its own.
      if (!w->mapped_once && w->landing_scale) {
        w->restore_scale = *w->landing_scale;
      } else {
        w->restore_scale = s;
      }
      resize_physical(w, w->restore_scale);
      if (w->mapped_once) w->restore_until = std::chrono::steady_clock::now();  // no re-take later
      break;
    case K::SetPosition: {
      // On a Wayland display a client cannot place its window: the compositor does.
      auto land = scaling::landing(op.x, op.y, logical_monitors());
      gtk_window_move(win, land.x, land.y);
      w->last_position = std::pair{land.x, land.y};
      if (!w->mapped_once) {
        w->landing_scale = land.scale;
        // The size given before the position was taken at a guess: now the monitor is known.
        if (w->restore_size && w->restore_scale != land.scale) {
          w->restore_scale = land.scale;
          resize_physical(w, land.scale);
        }
      }
      break;
    }
    case K::Center: center_window(w); break;
    case K::Destroy: gtk_widget_destroy(widget); break;
  }
  return ok_status();
}

Result<WindowSnapshot> GtkBackend::window_snapshot(const std::string& label) {
  GtkWin* w = find(label);
  if (!w) return make_error(fill("window `{}` not found", {label}));
  GtkWindow* win = w->window;
  GtkWidget* widget = GTK_WIDGET(win);
  int s = scale_of(w);
  WindowSnapshot snap;
  snap.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  snap.scale_factor = s;
  snap.visible = gtk_widget_get_visible(widget);
  int x = 0, y = 0, width = 0, height = 0;
  if (!snap.visible && w->last_position) {
    x = w->last_position->first;
    y = w->last_position->second;
  } else {
    gtk_window_get_position(win, &x, &y);
  }
  gtk_window_get_size(win, &width, &height);
  const auto layout = logical_monitors();
  std::tie(snap.outer_x, snap.outer_y) = scaling::physical_point(x, y, layout);
  snap.inner_x = snap.outer_x;
  snap.inner_y = snap.outer_y;
  snap.inner_width = static_cast<std::uint32_t>(width * s);
  snap.inner_height = static_cast<std::uint32_t>(height * s);
  snap.outer_width = snap.inner_width;
  snap.outer_height = snap.inner_height;
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (gw && snap.visible) {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    std::tie(snap.inner_x, snap.inner_y) = scaling::physical_point(ox, oy, layout);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    std::tie(snap.outer_x, snap.outer_y) = scaling::physical_point(frame.x, frame.y, layout);
    snap.outer_width = static_cast<std::uint32_t>(frame.width * s);
    snap.outer_height = static_cast<std::uint32_t>(frame.height * s);
    GdkWindowState st = gdk_window_get_state(gw);
    snap.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
    snap.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    snap.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
  } else {
    snap.maximized = gtk_window_is_maximized(win);
  }
  // A Wayland client never learns where its window is (GTK answers 0,0): the position saved
  // before stays.
  snap.position_known = !on_wayland();
  snap.focused = gtk_window_is_active(win) && snap.visible;
  snap.decorated = gtk_window_get_decorated(win);
  snap.resizable = gtk_window_get_resizable(win);
  snap.maximizable = w->config.maximizable;
  snap.minimizable = w->config.minimizable;
  snap.closable = gtk_window_get_deletable(win);
  snap.always_on_top = w->always_on_top;
  snap.enabled = gtk_widget_get_sensitive(widget);
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
               nullptr);
  bool dark_name = theme && g_str_has_suffix(theme, "-dark");
  g_free(theme);
  snap.theme = dark || dark_name ? "dark" : "light";
  return snap;
}

}  // namespace tarvex::shell::gtk

// The loop, desktop services (notifications, message boxes, opening addresses, spawning,
// restart), monitors and menus of the desktop backend.
#include "shell/backend/gtk/gtk_backend.hpp"

#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

#include "shell/backend/gtk/gtk_internal.hpp"
#include "shell/fatal.hpp"
#include "shell/log.hpp"
#include "shell/private_files.hpp"

namespace tarvex::shell::gtk {

// ---------------------------------------------------------------- loop queue

std::shared_ptr<LoopQueue> make_loop_queue() {
  auto q = std::make_shared<LoopQueue>();
  // The queue holds only a weak reference to itself, from which post() can later take an owning
  // one. A strong one here would be a cycle, and the queue would never be freed.
  q->self_ = q;
  return q;
}

// Work may come from any thread; the mutex guards the queue, the flag and the self-reference
// together. One idle source serves a whole burst: three posts before the loop gets to run add
// three functions but schedule a single drain, which runs them in the order they were posted.
void LoopQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  if (scheduled_) return;
  scheduled_ = true;
  // The idle source carries a bare pointer, so the queue owns itself while a drain is pending.
  // Without this, dropping the last outside reference between the post and the drain would leave
  // the source with a freed queue.
  keep_ = self_.lock();
  // The default priority is higher than GLib's usual idle priority and than GTK's redraws, so a
  // busy window does not hold posted work back.
  g_idle_add_full(G_PRIORITY_DEFAULT, &LoopQueue::drain, this, nullptr);
}

// Takes everything queued in one swap and runs it with the mutex released, so a posted function
// can call post() itself without deadlock. Because the flag is cleared in the same locked step,
// such a nested post schedules a fresh drain and waits for it instead of extending this batch.
gboolean LoopQueue::drain(gpointer self) {
  auto* q = static_cast<LoopQueue*>(self);
  // Declared outside the locked block and before the batch: the functions are destroyed first and
  // the queue is released last, after the mutex is unlocked. A function may therefore drop the
  // backend's own reference to the queue while the batch is still running.
  std::shared_ptr<LoopQueue> keep;
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q->mu_);
    batch.swap(q->queue_);
    q->scheduled_ = false;
    keep = std::move(q->keep_);
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------- backend

GtkBackend::GtkBackend(std::vector<std::string> argv) : argv_(std::move(argv)), queue_(make_loop_queue()) {}

// The GTK and GIO callbacks hold bare pointers to the backend or to its windows, so they are cut
// off here before the members go. Sources and handlers go first, then the tray, whose callbacks
// capture this, then the notification calls, and the bus connection last because unsubscribing
// still needs it.
GtkBackend::~GtkBackend() {
  for (auto& [label, win] : windows_) {
    if (win->release_source) g_source_remove(win->release_source);
    if (win->window) g_signal_handlers_disconnect_by_data(win->window, win.get());
    if (win->view) g_signal_handlers_disconnect_by_data(win->view, win.get());
  }
  tray_.reset();
  if (notify_cancel_) {
    // A notification call still waiting for its reply then finishes with the cancelled error.
    // on_notify_reply recognizes that error and uses neither the backend pointer nor the caller's
    // callback.
    g_cancellable_cancel(notify_cancel_);
    g_object_unref(notify_cancel_);
  }
  // A non-zero subscription implies a session bus, since notify() opens the bus before it
  // subscribes.
  if (notification_signals_) g_dbus_connection_signal_unsubscribe(session_bus_, notification_signals_);
  if (session_bus_) g_object_unref(session_bus_);
}

namespace {

// The data of one signal watch. The watch owns it and frees it when the source is removed; the
// name points to a string literal.
struct EndSignal {
  GtkBackend* backend;
  const char* name;
};

// Runs as an ordinary source of the loop and not in the context of a Unix signal handler, so
// logging, locking and allocating are allowed here.
gboolean on_end_signal(gpointer data) {
  auto* e = static_cast<EndSignal*>(data);
  log_info(kLogTarget, fill("{} received: saving the window state and ending", {e->name}));
  e->backend->quit(0);
  // Keeping the watch means that a second signal during the shutdown only asks to quit again.
  // Removing it would bring back the default action, which kills the process before its state is
  // saved.
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Blocks until quit() ends the loop and returns the code given there. It must be called on the
// thread that is to own GTK, because that thread is recorded as the loop's. Failures before the
// loop starts do not return to the caller: they end in fail_fast.
int GtkBackend::run(BackendHost& host) {
  host_ = &host;
  loop_thread_ = std::this_thread::get_id();
  // Without a loop the shell cannot be built: a failed start, as for a service.
  const std::string failed = host.config().product_name + " could not start: ";
  // First, so that its handshake overlaps the toolkit's and the engine's start.
  start_tls_preflight();
  // The window's class (X11) and application id (Wayland) name the desktop entry, so the desktop
  // groups the window under the entry's icon. Both follow the program name (set before the
  // toolkit starts), and the toolkit capitalizes the class (set after it has started).
  const std::string& identifier = host.config().identifier;
  if (!identifier.empty()) g_set_prgname(identifier.c_str());
  // The desktop's token for this start: the first show of the window comes forward with it.
  set_activation_token(take_startup_token());
  // The checking form returns false when there is no display, where gtk_init would end the process
  // with a message of its own. The failure can thus be reported under the product's name.
  if (!gtk_init_check(nullptr, nullptr)) fail_fast(failed + "cannot open the display");
  if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
  g_set_application_name(host.config().product_name.c_str());
  follow_desktop_style();
  if (auto st = setup_context(); !st) fail_fast(failed + st.error().message);
  // Sign-out and shutdown end the session's programs with SIGTERM (SIGHUP when the terminal
  // goes, SIGINT from it): the program ends as through Quit, with the exit-time save and 0.
  static const std::pair<int, const char*> kEndSignals[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
  for (const auto& [sig, name] : kEndSignals) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, sig, on_end_signal, new EndSignal{this, name},
                           [](gpointer p) { delete static_cast<EndSignal*>(p); });
  }
  loop_running_ = true;
  // Queued before the loop starts, so the host's first callback runs inside gtk_main. A quit()
  // from it then finds a running loop to end.
  post([this] { host_->on_ready(); });
  gtk_main();
  loop_running_ = false;
  return exit_code_;
}

void GtkBackend::post(std::function<void()> fn) { queue_->post(std::move(fn)); }

bool GtkBackend::is_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

// Goes through the queue, so it can be called from any thread and takes effect after the work
// posted before it. When two calls are waiting, the later code wins: quit(3) followed by quit(0)
// in one batch makes run() return 0.
void GtkBackend::quit(int code) {
  post([this, code] {
    exit_code_ = code;
    // gtk_main_quit needs a running main loop; with a level of 0 there is none to end, and only
    // the code is stored.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// The result is borrowed from the window table, or null for an unknown label. It must not be kept
// across anything that may call forget() for that window.
GtkWin* GtkBackend::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkWin* GtkBackend::find_by_view(WebKitWebView* view) {
  for (auto& [label, win] : windows_) {
    if (win->view == view) return win.get();
  }
  return nullptr;
}

// The pointer is compared as well as the label, so a late call for an old window cannot remove a
// newer one registered under the same label. The table owns its windows, so the caller must treat
// win as gone afterwards.
void GtkBackend::forget(GtkWin* win) {
  auto it = windows_.find(win->label);
  if (it != windows_.end() && it->second.get() == win) windows_.erase(it);
}

void GtkBackend::emit(GtkWin* win, WindowEvent& event) {
  if (host_) host_->on_window_event(win->label, event);
}

Status GtkBackend::create_window(const WindowConfig& config) {
  // Checked before anything is built: emplace would leave the existing entry in place and drop the
  // new window, after its widgets had already been created.
  if (find(config.label)) return make_error(fill("a window with the label `{}` already exists", {config.label}));
  auto built = build_window(*this, config);
  if (!built) return built.error();
  windows_.emplace(config.label, std::move(built).value());
  return ok_status();
}

Status GtkBackend::webview_eval(const std::string& label, const std::string& script) {
  GtkWin* win = find(label);
  if (!win) return make_error(fill("webview `{}` not found", {label}));
  // Success means only that the script was handed to the engine. No callback is passed, so neither
  // its result nor an exception thrown in it comes back. The length is explicit, so the script is
  // not cut at an embedded NUL.
  webkit_web_view_evaluate_javascript(win->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return ok_status();
}

Status GtkBackend::webview_navigate(const std::string& label, const std::string& url) {
  GtkWin* win = find(label);
  if (!win) return make_error(fill("webview `{}` not found", {label}));
  // A start page still held back would replace this address when released.
  std::erase_if(held_loads_, [&](const auto& held) { return held.first == label; });
  // The load runs asynchronously: the success returned below says that it was started, not that
  // the page arrived.
  webkit_web_view_load_uri(win->view, url.c_str());
  return ok_status();
}

Status GtkBackend::webview_toggle_devtools(const std::string& label) {
  GtkWin* win = find(label);
  if (!win) return make_error(fill("webview `{}` not found", {label}));
#ifdef NDEBUG
  return make_error("developer tools are not available in a release build");
#else
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(win->view);
  // The inspector has a web view of its own only while it is open, so this serves as the test of
  // which way to toggle.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return ok_status();
#endif
}

// ---------------------------------------------------------------- monitors

std::vector<scaling::LogicalMonitor> logical_monitors() {
  std::vector<scaling::LogicalMonitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const char* model = gdk_monitor_get_model(m);
    // Monitors without a model name are named by their index, such as "monitor-0". The positions
    // and sizes are GDK's logical units; the scale factor is what the conversion to physical
    // pixels needs.
    out.push_back({model && *model ? model : "monitor-" + std::to_string(i), g.x, g.y, g.width, g.height,
                   static_cast<double>(gdk_monitor_get_scale_factor(m))});
  }
  return out;
}

std::vector<Monitor> GtkBackend::monitors() { return scaling::physical_monitors(logical_monitors()); }

// Finds the primary monitor by index, because the converted entries no longer carry their
// GdkMonitor. This relies on monitors() giving one entry for each GDK monitor in GDK's order; a
// filter or a sort there would make this return the wrong one.
std::optional<Monitor> GtkBackend::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  auto all = monitors();
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (gdk_display_get_monitor(display, static_cast<int>(i)) == primary) return all[i];
  }
  // No monitor is marked primary (plain X servers): the first one is.
  if (!all.empty()) return all.front();
  return std::nullopt;
}

Result<std::pair<double, double>> GtkBackend::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return make_error("no display");
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return make_error("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // GDK reports the pointer in logical coordinates, while callers work in the physical pixels that
  // monitors() uses. The monitor list supplies the scale for the conversion.
  auto p = scaling::physical_point(x, y, logical_monitors());
  return std::pair<double, double>{static_cast<double>(p.first), static_cast<double>(p.second)};
}

// ---------------------------------------------------------------- menus

namespace {

// Owned by the signal connection of one menu item and freed with it, so it lives as long as the
// item can be activated.
struct MenuItemData {
  GtkBackend* backend;
  std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<MenuItemData*>(data);
  if (d->backend->host()) d->backend->host()->on_menu_event(d->id);
}

// Shared by popup menus and menu bars, and recursive for submenus. Null entries are skipped. A
// submenu's own item gets no handler, so opening it reports no event; only the items inside do. A
// predefined item other than "Separator" becomes an ordinary labelled item that reports its id.
void append_items(GtkBackend* backend, GtkMenuShell* shell, const std::vector<std::shared_ptr<MenuItemModel>>& items) {
  for (const auto& item : items) {
    if (!item) continue;
    GtkWidget* w = nullptr;
    bool separator = item->kind == MenuItemKind::Separator ||
                     (item->kind == MenuItemKind::Predefined && item->predefined == "Separator");
    if (separator) {
      w = gtk_separator_menu_item_new();
    } else if (item->kind == MenuItemKind::Check) {
      w = gtk_check_menu_item_new_with_label(item->text.c_str());
      // Must come before the handler is connected below: changing the state of a check item emits
      // "activate", and each initially checked item would otherwise report a click while the menu
      // is being built.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item->checked);
    } else {
      w = gtk_menu_item_new_with_label(item->text.c_str());
    }
    gtk_widget_set_sensitive(w, item->enabled);
    if (item->kind == MenuItemKind::Submenu) {
      GtkWidget* sub = gtk_menu_new();
      append_items(backend, GTK_MENU_SHELL(sub), item->children);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
    } else if (!separator) {
      auto* d = new MenuItemData{backend, item->id};
      g_signal_connect_data(w, "activate", G_CALLBACK(on_menu_item_activate), d,
                            [](gpointer p, GClosure*) { delete static_cast<MenuItemData*>(p); }, GConnectFlags{});
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(shell, w);
  }
}

}  // namespace

Result<GtkMenu*> GtkBackend::build_menu(const MenuModel& menu) {
  GtkWidget* m = gtk_menu_new();
  append_items(this, GTK_MENU_SHELL(m), menu.items);
  return GTK_MENU(m);
}

Status GtkBackend::menu_popup(const std::string& window_label, const MenuModel& menu) {
  GtkWin* win = find(window_label);
  if (!win) return make_error(fill("window `{}` not found", {window_label}));
  auto built = build_menu(menu);
  if (!built) return built.error();
  GtkMenu* m = built.value();
  gtk_menu_attach_to_widget(m, GTK_WIDGET(win->window), nullptr);
  // A popup is built for one use. Its "deactivate" comes before the chosen item's "activate", so
  // destroying the menu directly in this handler would take the item away before its event reached
  // the host.
  g_signal_connect(m, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destroy after the activation of the chosen item has been delivered.
                     g_idle_add([](gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); return G_SOURCE_REMOVE; }, shell);
                   }), nullptr);
  // Without a trigger event GTK falls back on the event being handled at the moment, so this works
  // best when called in direct response to a click or key.
  gtk_menu_popup_at_pointer(m, nullptr);
  return ok_status();
}

// Replaces the window's menu bar, or removes it when menu is null. The current bar is remembered
// as data on the window under "tarvex-menubar". It relies on the window's only child being a box,
// in which the bar takes the first place, above the page.
Status GtkBackend::window_set_menu(const std::string& window_label, const MenuModel* menu) {
  GtkWin* win = find(window_label);
  if (!win) return make_error(fill("window `{}` not found", {window_label}));
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(win->window));
  GtkWidget* old = GTK_WIDGET(g_object_get_data(G_OBJECT(win->window), "tarvex-menubar"));
  if (old) gtk_widget_destroy(old);
  // Cleared at once, since the removal path returns early. A pointer left behind would be
  // destroyed a second time by the next call.
  g_object_set_data(G_OBJECT(win->window), "tarvex-menubar", nullptr);
  if (!menu) return ok_status();
  GtkWidget* bar = gtk_menu_bar_new();
  append_items(this, GTK_MENU_SHELL(bar), menu->items);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  gtk_widget_show(bar);
  g_object_set_data(G_OBJECT(win->window), "tarvex-menubar", bar);
  return ok_status();
}

// ---------------------------------------------------------------- tray

Status GtkBackend::tray_create(const TraySpec& spec) {
  if (!tray_) {
    tray_ = std::make_unique<SniTray>(
        [this](const TrayIconEvent& e) {
          if (host_) host_->on_tray_icon_event(e);
        },
        [this](const std::string& id) {
          if (host_) host_->on_menu_event(id);
        },
        [this](const std::string& token) { set_activation_token(token); });
    // The program's own icon is installed under the identifier's name (hicolor), in every size.
    // Its pixels at every size stay for hosts that find no such icon.
    if (host_ && host_->config().default_window_icon && !host_->config().identifier.empty()) {
      std::vector<Image> sizes;
      for (auto file : host_->config().default_icon_files) {
        // Icon files that cannot be decoded are left out, so one bad size does not cost the
        // others.
        if (auto decoded = decode_image(std::vector<std::uint8_t>(file.begin(), file.end()))) {
          sizes.push_back(std::move(decoded).value());
        }
      }
      tray_->name_icon(*host_->config().default_window_icon, host_->config().identifier, std::move(sizes));
    }
  }
  return tray_->create(spec);
}

// Shows the hint at most once in the life of the backend, and only when a tray object exists but
// no tray host does.
void GtkBackend::explain_missing_tray() {
  if (!tray_ || tray_->host_present() || missing_tray_explained_ || !host_) return;
  // Set before the notification is sent, so a desktop without a notification service is not asked
  // again at each close.
  missing_tray_explained_ = true;
  const std::string& product = host_->config().product_name;
  log_info(kLogTarget, "a close minimized the window: no tray shows the icon");
  Notification n;
  n.title = product + " stays open, minimized";
  n.body = "This desktop shows no tray icons, so closing the window minimizes it. On GNOME, the "
           "extension \"AppIndicator and KStatusNotifierItem Support\" (package "
           "gnome-shell-extension-appindicator) adds the tray, and " + product + " then lives on in it.";
  notify(n, [](Status st) {
    if (!st) log_warn(kLogTarget, st.error().message);
  });
}

Status GtkBackend::tray_update(const TraySpec& spec) {
  if (!tray_) return make_error(fill("tray icon `{}` not found", {spec.id}));
  return tray_->update(spec);
}

bool GtkBackend::tray_hosted(const std::string& id) { return tray_ && tray_->hosted(id); }

Status GtkBackend::tray_remove(const std::string& id) {
  if (!tray_) return make_error(fill("tray icon `{}` not found", {id}));
  return tray_->remove(id);
}

// ---------------------------------------------------------------- notifications

namespace {

// A daemon that never answers costs this long per notification, off the loop.
constexpr int kNotifyTimeoutMs = 5000;
// Notifications whose click may still come; the oldest go first past this.
constexpr std::size_t kShownNotificationsKept = 256;
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// Carries one notification through the asynchronous call. The reply handler takes ownership on
// entry, so it is freed on every path, including the cancelled one.
struct NotifyCall {
  GtkBackend* backend;
  Notification notification;  // its tag and event route, for when the desktop has given its id
  std::function<void(Status)> done;
};

void on_notify_reply(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!reply) {
    std::string msg = fill("notification failed: {}", {err ? err->message : "unknown error"});
    // Read before the error is cleared. Cancelling happens only in the backend's destructor, so in
    // this case the call's backend pointer must not be used.
    const bool backend_gone = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&err);
    if (!backend_gone) call->done(make_error(msg));
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // Recorded before the caller hears of the success: if its callback at once sends another
  // notification with the same tag, the new id is found and the shown one is replaced.
  call->backend->notification_shown(id, call->notification);
  call->done(ok_status());
}

void on_notification_signal_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                               GVariant* params, gpointer self) {
  static_cast<GtkBackend*>(self)->on_notification_signal(signal, params);
}

// The page's icon when the desktop can find it (an icon of the theme, an existing file),
// else the program's own installed icon, named by the identifier.
std::string notification_icon(const std::optional<std::string>& page_icon, const std::string& identifier) {
  if (page_icon && !page_icon->empty()) {
    const std::string& icon = *page_icon;
    std::string path = icon;
    if (g_str_has_prefix(icon.c_str(), "file://")) {
      gchar* local = g_filename_from_uri(icon.c_str(), nullptr, nullptr);
      // A URI that cannot be turned into a local path leaves this empty. The slashes in the icon
      // text then also rule out the theme lookup, so the program's own icon is used.
      path = local ? local : "";
      g_free(local);
    }
    if (!path.empty() && g_path_is_absolute(path.c_str())) {
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string out = uri ? uri : "";
        g_free(uri);
        if (!out.empty()) return out;
      }
    } else if (icon.find_first_of("/:") == std::string::npos &&
               gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon.c_str())) {
      return icon;
    }
  }
  return identifier;
}

}  // namespace

// Sends the notification without waiting for the desktop, except for opening the bus on first use.
// The result reaches done later from the loop, also when there is no bus, so done does not run
// inside this call. It is not called when the backend is destroyed first.
void GtkBackend::notify(const Notification& n, std::function<void(Status)> done) {
  GError* err = nullptr;
  if (!session_bus_) {
    session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!session_bus_) {
      std::string msg = fill("no session bus: {}", {err ? err->message : "unknown error"});
      g_clear_error(&err);
      post([done = std::move(done), msg] { done(make_error(msg)); });
      return;
    }
  }
  if (!notification_signals_) {
    // Subscribed before the first notification goes out, so that a quick click or close is not
    // missed. No signal name is given, so one subscription delivers the token, click and close
    // signals.
    notification_signals_ = g_dbus_connection_signal_subscribe(
        session_bus_, kNotifications, kNotifications, nullptr, kNotificationsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_notification_signal_cb, this, nullptr);
  }
  if (!notify_cancel_) notify_cancel_ = g_cancellable_new();
  const std::string identifier = host_ ? host_->config().identifier : std::string();
  // The service takes 0 as "show a new one". With the tag "mail" last shown as id 7, the next
  // "mail" sends 7 and takes its place on the screen.
  guint32 replaces = 0;
  if (!n.tag.empty()) {
    if (auto it = notification_tags_.find(n.tag); it != notification_tags_.end()) replaces = it->second;
  }
  // The default action is the notification's own click (no button on most desktops).
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop entry names the program: its icon, its name and its line in the settings.
  if (!identifier.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(identifier.c_str()));
  }
  if (n.require_interaction) g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
  const std::string& app = host_ ? host_->config().product_name : std::string();
  const std::string icon = notification_icon(n.icon, identifier);
  // The call takes over both builders and the strings are copied into it, so the locals may go out
  // of scope while it is pending. The last value is the expiry: 0 keeps the notification until the
  // user deals with it, -1 leaves the time to the desktop.
  GVariant* params = g_variant_new("(susssasa{sv}i)", app.c_str(), replaces, icon.c_str(), n.title.c_str(),
                                   n.body.c_str(), &actions, &hints, n.require_interaction ? 0 : -1);
  g_dbus_connection_call(session_bus_, kNotifications, kNotificationsPath, kNotifications, "Notify", params,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, notify_cancel_,
                         on_notify_reply, new NotifyCall{this, n, std::move(done)});
}

void GtkBackend::notification_shown(guint32 id, const Notification& n) {
  if (id == 0) return;
  // A replacement comes back under the same id, so this overwrites the old entry: the new handler
  // takes over and any stored activation token is dropped.
  notifications_[id] = ShownNotification{n.on_event, n.tag, {}};
  if (!n.tag.empty()) notification_tags_[n.tag] = id;
  while (notifications_.size() > kShownNotificationsKept) {
    auto oldest = notifications_.begin();
    if (!oldest->second.tag.empty()) notification_tags_.erase(oldest->second.tag);
    notifications_.erase(oldest);
  }
}

// The service's signals also concern other programs' notifications, so an id not found in the
// table is ignored. The parameter types are checked before unpacking, because a mismatch with the
// format string is an error in GLib.
void GtkBackend::on_notification_signal(const std::string& signal, GVariant* params) {
  guint32 id = 0;
  if (signal == "ActivationToken" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const gchar* token = nullptr;
    g_variant_get(params, "(u&s)", &id, &token);
    // The token comes as a signal of its own ahead of the click, so it is stored with the
    // notification until ActionInvoked picks it up. The text is borrowed from params and must be
    // copied here.
    if (auto it = notifications_.find(id); it != notifications_.end()) it->second.activation_token = token;
  } else if (signal == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    auto it = notifications_.find(id);
    if (it == notifications_.end() || std::strcmp(action, "default") != 0) return;
    NotificationEvent click{NotificationEvent::Kind::Click, std::move(it->second.activation_token)};
    // A token is good for one activation, so a second click on the same notification starts
    // without it. The entry itself stays until the close signal.
    it->second.activation_token.clear();
    auto on_event = it->second.on_event;  // the handler may show another notification
    if (on_event) on_event(click);
  } else if (signal == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    auto it = notifications_.find(id);
    if (it == notifications_.end()) return;
    auto on_event = std::move(it->second.on_event);
    // The tag may have moved on to a newer notification: if "mail" now stands for id 9, the close
    // of id 7 must leave it alone, or the next "mail" would no longer replace 9.
    if (auto tag = notification_tags_.find(it->second.tag); tag != notification_tags_.end() && tag->second == id) {
      notification_tags_.erase(tag);
    }
    notifications_.erase(it);
    // The handler was moved out and the entry erased first, so it can show or close notifications
    // without upsetting an iterator still in use.
    if (on_event) on_event(NotificationEvent{NotificationEvent::Kind::Close, {}});
  }
}

// ---------------------------------------------------------------- message boxes

namespace {

struct DialogChoice {
  std::string label;   // button text
  std::string result;  // what the caller receives
};

// Owned by the dialog's "response" connection and freed with it, so it must not be touched once
// the dialog has been destroyed.
struct DialogState {
  std::vector<DialogChoice> choices;
  std::string on_dismiss;  // Escape or the window's close
  std::function<void(std::string)> done;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  std::string result = st->on_dismiss;
  // Buttons carry the responses 1, 2, 3 in display order, while GTK's own, such as the one for
  // Escape or closing, are negative. With "YesNoCancel", response 2 gives choices[1], "No", and a
  // close keeps the dismiss result, "Cancel".
  if (response > 0 && static_cast<std::size_t>(response) <= st->choices.size()) result = st->choices[response - 1].result;
  // Taken out before the destroy, which releases the state. Calling it last also means the dialog
  // is already gone if the callback opens another one.
  auto done = std::move(st->done);
  st->done = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(result);
}

}  // namespace

// Returns at once; the answer comes through done when the user responds. The button set decides
// the labels, the results and what dismissing means, and an unknown set, or "Custom" without
// labels, falls back to a single OK. For custom buttons the label itself is the result.
void GtkBackend::message_dialog(const MessageDialog& d, std::function<void(std::string)> done) {
  auto* st = new DialogState;
  st->done = std::move(done);
  const std::string& b = d.buttons;
  if (b == "OkCancel") {
    st->choices = {{"OK", "Ok"}, {"Cancel", "Cancel"}};
    st->on_dismiss = "Cancel";
  } else if (b == "YesNo") {
    st->choices = {{"Yes", "Yes"}, {"No", "No"}};
    st->on_dismiss = "No";
  } else if (b == "YesNoCancel") {
    st->choices = {{"Yes", "Yes"}, {"No", "No"}, {"Cancel", "Cancel"}};
    st->on_dismiss = "Cancel";
  } else if (b == "Custom" && !d.custom.empty()) {
    // Labels are (ok, cancel, no): shown as ok, no, cancel; dismissing picks cancel, else no, else ok.
    st->choices.push_back({d.custom[0], d.custom[0]});
    if (d.custom.size() > 2) st->choices.push_back({d.custom[2], d.custom[2]});
    if (d.custom.size() > 1) st->choices.push_back({d.custom[1], d.custom[1]});
    st->on_dismiss = d.custom.size() > 1 ? d.custom[1] : d.custom[0];
  } else {
    st->choices = {{"OK", "Ok"}};
    st->on_dismiss = "Ok";
  }
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (d.kind == "warning") type = GTK_MESSAGE_WARNING;
  if (d.kind == "error") type = GTK_MESSAGE_ERROR;
  GtkWindow* parent = nullptr;
  if (d.parent_label) {
    if (GtkWin* w = find(*d.parent_label)) parent = w->window;
  }
  // The message is passed as an argument to "%s" and not as the format, so a percent sign in it is
  // shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{},
                                             type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
  std::string title = d.title.empty() && host_ ? host_->config().product_name : d.title;
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (std::size_t i = 0; i < st->choices.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), st->choices[i].label.c_str(), static_cast<gint>(i + 1));
  }
  // Return picks the first (affirmative) choice, not whichever button happens to be first.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response), st,
                        [](gpointer p, GClosure*) { delete static_cast<DialogState*>(p); }, GConnectFlags{});
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// ---------------------------------------------------------------- opening, spawning, restart

namespace {

// In the started program's process, before it runs: the user's own file-creation mask.
void as_users_program(gpointer) { private_files::restore_starting_umask(); }

}  // namespace

Status GtkBackend::open_uri(const std::string& uri) {
  GError* err = nullptr;
  // The user's handler for the address (a scheme's or, for a file, its type's), started here
  // rather than by g_app_info_launch_default_for_uri, which has no say in the new process: it
  // would get this program's private file mask, and the user's browser would save 0600 files.
  GFile* file = g_file_new_for_uri(uri.c_str());
  GAppInfo* handler = g_file_query_default_handler(file, nullptr, &err);
  g_object_unref(file);
  // Launching with a setup function exists only for handlers that come from a desktop entry, so
  // another kind of handler is refused too. In that case err is null, and the general text is
  // used.
  if (!handler || !G_IS_DESKTOP_APP_INFO(handler)) {
    std::string msg = fill("cannot open {}: {}", {uri, err ? err->message : "no application handles it here"});
    g_clear_error(&err);
    if (handler) g_object_unref(handler);
    return make_error(msg);
  }
  // The display's launch context hands the started program an activation token (and on X11 a
  // startup id), so that an already running browser comes forward instead of saying "is ready".
  GdkAppLaunchContext* launch = nullptr;
  if (GdkDisplay* display = gdk_display_get_default()) {
    launch = gdk_display_get_app_launch_context(display);
    gdk_app_launch_context_set_timestamp(launch, gtk_get_current_event_time());
  }
  // The list only borrows the address string. That suffices because it is used up before the
  // launch call returns, and g_list_free releases the list nodes alone.
  GList* uris = g_list_append(nullptr, const_cast<char*>(uri.c_str()));
  gboolean opened = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(handler), uris, launch ? G_APP_LAUNCH_CONTEXT(launch) : nullptr, G_SPAWN_SEARCH_PATH,
      as_users_program, nullptr, nullptr, nullptr, &err);
  g_list_free(uris);
  g_object_unref(handler);
  if (launch) g_object_unref(launch);
  if (!opened) {
    std::string msg = fill("cannot open {}: {}", {uri, err ? err->message : "unknown error"});
    g_clear_error(&err);
    return make_error(msg);
  }
  return ok_status();
}

// Success means that the program was started; its exit status is not reported. The first element
// is looked up in PATH when it contains no slash.
Status GtkBackend::spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return make_error("nothing to start: empty command line");
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which outlive the call. The extra place is for the
  // null that must end the array.
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* err = nullptr;
  // Without DO_NOT_REAP_CHILD GLib detaches the child through an intermediate process;
  // descriptors other than 0-2 are closed in the child. The installer gets the user's mask.
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, as_users_program, nullptr, nullptr, &err)) {
    std::string msg = fill("cannot start {}: {}", {argv[0], err ? err->message : "unknown error"});
    g_clear_error(&err);
    return make_error(msg);
  }
  return ok_status();
}

// Replaces the process in place with the same arguments. On success nothing after execv runs,
// destructors included, so state that must survive has to be saved before this call. execv returns
// only when it failed.
void GtkBackend::restart() {
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  private_files::restore_starting_umask();  // the new process takes the mask it finds as the user's
  // Names the running executable itself, so the restart depends neither on how argv[0] was written
  // nor on the current directory.
  execv("/proc/self/exe", args.data());
  fail_fast(fill("cannot restart the program: {}", {std::strerror(errno)}));
}

// ---------------------------------------------------------------- factory

std::unique_ptr<Backend> make_gtk_backend() {
  // The program's own arguments, for restart.
  std::vector<std::string> argv;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The kernel ends each argument with a NUL, so the text is read as raw bytes. If the file cannot
  // be read, it is empty and so is the argument list.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    // Steps over the NUL. For "app\0--x\0" the rounds take 0 to 3 and 4 to 7, then start is 8, the
    // size, and the loop ends without an extra empty entry. Two NULs in a row give an empty
    // argument, which is kept.
    start = end + 1;
  }
  return std::make_unique<GtkBackend>(std::move(argv));
}

}  // namespace tarvex::shell::gtk

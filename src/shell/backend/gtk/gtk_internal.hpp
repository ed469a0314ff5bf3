// The desktop backend's own declarations, shared by its source files only.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/backend.hpp"
#include "shell/impl/page_recovery.hpp"
#include "shell/impl/scaling.hpp"
#include "shell/backend/gtk/sni_tray.hpp"
#include "shell/backend/gtk/top_frame.hpp"

namespace tarvex::shell::gtk {

inline constexpr const char* kLogTarget = "shell::gtk";
inline constexpr const char* kLocalScheme = "tarvex";
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kLocalOrigin = "tarvex://localhost";

// Functions posted to the loop, drained in order by one idle source. Shared with responders
// that may outlive the backend: a post after the loop has ended is queued and dropped.
class LoopQueue {
 public:
  void post(std::function<void()> fn);

 private:
  static gboolean drain(gpointer self);
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  std::shared_ptr<LoopQueue> keep_;  // set while an idle source is pending
  friend std::shared_ptr<LoopQueue> make_loop_queue();
  std::weak_ptr<LoopQueue> self_;
};
std::shared_ptr<LoopQueue> make_loop_queue();

class GtkBackend;

struct GtkWin {
  GtkBackend* backend = nullptr;
  std::string label;
  WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<std::pair<int, int>> last_position;  // logical, kept across hide/show
  int last_x = 0, last_y = 0, last_w = 0, last_h = 0;  // physical, for Moved/Resized
  bool urgent = false;
  // A size asked for in physical pixels, kept until the window has landed on its monitor.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> restore_size;
  double restore_scale = 1.0;                 // the scale restore_size was last taken at
  std::optional<double> landing_scale;        // of the monitor a position put the window on
  bool mapped_once = false;
  std::chrono::steady_clock::time_point restore_until;  // the scale may still settle till then
  bool minimize_requested = false;  // since the last close request
  guint32 last_key_time = 0;         // the last window key acted on (a press may come twice)
  guint last_key = 0;
  bool always_on_top = false;
  std::set<std::string> tls_allowed;  // "host\ncertificate PEM" already allowed once
  PageRecovery recovery;  // after page-process deaths
  TopFrame top_frame;     // whose calls speak for the window
  guint release_source = 0;  // next request to the page process of a hidden window to release memory
  unsigned releases_while_hidden = 0;
};

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(std::vector<std::string> argv);
  ~GtkBackend() override;

  std::string_view name() const override { return "gtk"; }
  int run(BackendHost& host) override;
  void post(std::function<void()> fn) override;
  bool is_loop_thread() const override;
  void quit(int code) override;

  Status create_window(const WindowConfig& config) override;
  Status window_apply(const std::string& label, const WindowOp& op) override;
  Result<WindowSnapshot> window_snapshot(const std::string& label) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  Result<std::pair<double, double>> cursor_position() override;
  Status webview_eval(const std::string& label, const std::string& script) override;
  Status webview_navigate(const std::string& label, const std::string& url) override;
  Status webview_toggle_devtools(const std::string& label) override;

  Status tray_create(const TraySpec& spec) override;
  Status tray_update(const TraySpec& spec) override;
  Status tray_remove(const std::string& id) override;
  bool tray_hosted(const std::string& id) override;
  Status menu_popup(const std::string& window_label, const MenuModel& menu) override;
  Status window_set_menu(const std::string& window_label, const MenuModel* menu) override;

  void notify(const Notification& notification, std::function<void(Status)> done) override;
  // org.freedesktop.Notifications: ActivationToken, ActionInvoked, NotificationClosed.
  void on_notification_signal(const std::string& signal, GVariant* params);
  void notification_shown(guint32 id, const Notification& n);
  void message_dialog(const MessageDialog& dialog, std::function<void(std::string)> done) override;
  Status open_uri(const std::string& uri) override;
  void set_activation_token(std::string token) override;
  Status spawn_detached(const std::vector<std::string>& argv) override;
  [[noreturn]] void restart() override;

  // ---- for the backend's own files ----
  BackendHost* host() const { return host_; }
  const std::shared_ptr<LoopQueue>& queue() const { return queue_; }
  GtkWin* find(const std::string& label);
  GtkWin* find_by_view(WebKitWebView* view);
  void forget(GtkWin* win);
  WebKitWebContext* context();  // created on first use, with the schemes registered
  void emit(GtkWin* win, WindowEvent& event);
  // A start page's first load waits for the extra authority's check of its host (gtk_tls.cpp):
  // true when the load of `url` in window `label` was held back for it.
  bool hold_load(const std::string& label, const std::string& url);
  // The activation token for the focus request being made now, if a fresh one is pending
  // (gtk_activation.cpp).
  std::string take_activation_token();
  // A close kept the window on screen (minimized, since no tray shows the icon): the first time,
  // a notification tells the user why and what brings the tray.
  void explain_missing_tray();

 private:
  Status setup_context();
  void start_tls_preflight();
  void release_held_loads(bool all);
  Result<GtkMenu*> build_menu(const MenuModel& menu);

  std::vector<std::string> argv_;
  BackendHost* host_ = nullptr;
  std::shared_ptr<LoopQueue> queue_;
  std::thread::id loop_thread_;
  bool loop_running_ = false;
  int exit_code_ = 0;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkWin>> windows_;
  GDBusConnection* session_bus_ = nullptr;
  // Notifications on the desktop, by the desktop's id, whose click or close is still to come.
  struct ShownNotification {
    std::function<void(const NotificationEvent&)> on_event;
    std::string tag;
    std::string activation_token;  // sent just before the click's action
  };
  std::map<guint32, ShownNotification> notifications_;
  std::map<std::string, guint32> notification_tags_;  // the desktop's id of each tag's notification
  guint notification_signals_ = 0;
  GCancellable* notify_cancel_ = nullptr;  // calls in flight when the backend goes
  std::unique_ptr<SniTray> tray_;  // made with the first icon
  std::set<std::string> preflight_pending_;  // "host:port" whose check has not ended
  std::vector<std::pair<std::string, std::string>> held_loads_;  // window label, address
  bool missing_tray_explained_ = false;
  std::string activation_token_;  // for the next focus request
  std::chrono::steady_clock::time_point activation_at_;
};

// How long a token waits for the focus request it came for.
inline constexpr std::chrono::seconds kActivationTokenLife{30};

// Activation (gtk_activation.cpp). Whether the toolkit runs on a Wayland display.
bool on_wayland();
// The token of the desktop's start of this process, taken out of the environment (so that the
// programs this one starts do not inherit it); call before the toolkit starts.
std::string take_startup_token();
// Brings the window to the front, with the desktop's activation token when there is one.
void present_window(GtkWindow* window, const std::string& token);

// Follows the desktop's light or dark style (the Settings portal's color-scheme) from now on
// (gtk_appearance.cpp). Loop thread, after the toolkit has started.
void follow_desktop_style();

// The display's monitors in logical units, in the display's order (gtk_backend.cpp).
std::vector<scaling::LogicalMonitor> logical_monitors();

// Schemes (gtk_schemes.cpp).
void register_schemes(GtkBackend& backend, WebKitWebContext* context);

// True when `cert` verifies against the extra authority for host:port (gtk_tls.cpp).
bool verified_by_extra_ca(GTlsCertificate* cert, const std::string& host, int port);

// Window and web view (gtk_window.cpp).
Result<std::unique_ptr<GtkWin>> build_window(GtkBackend& backend, const WindowConfig& config);

// A current X server timestamp, so that the window manager lets a request for focus
// through (gtk_x11.cpp); GDK_CURRENT_TIME elsewhere.
guint32 server_timestamp(GtkWindow* window);

// Wayland, where the urgency hint does nothing: an activation request that the compositor
// turns into "demands attention" (gtk_wayland.cpp). False on other displays.
bool request_attention_on_wayland(GtkWindow* window);

// Zoom steps for the zoom keys and Ctrl+wheel.
double next_zoom_level(double current, int direction);

}  // namespace tarvex::shell::gtk

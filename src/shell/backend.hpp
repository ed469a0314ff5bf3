// What a backend implements. The core calls these on the loop thread (post() and
// is_loop_thread() excepted); the backend calls BackendHost on the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/config.hpp"
#include "shell/invoke.hpp"
#include "shell/menu.hpp"
#include "shell/result.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace tarvex::shell {

// What the desktop reports of a notification it shows.
struct NotificationEvent {
  enum class Kind { Click, Close };
  Kind kind = Kind::Click;
  // Click: the desktop's token for bringing a window forward (an XDG activation token or a
  // startup-notification id); empty where the desktop gives none.
  std::string activation_token;
};

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> icon;
  // A later notification with the same tag takes this one's place on the desktop.
  std::string tag;
  // Stays until the user dismisses it, where the desktop can keep it.
  bool require_interaction = false;
  // On the loop thread, for each click and the close, as far as the desktop reports them.
  std::function<void(const NotificationEvent&)> on_event;
};

struct MessageDialog {
  std::string title;
  std::string message;
  std::string kind = "info";       // "info", "warning", "error"
  std::string buttons = "Ok";      // "Ok", "OkCancel", "YesNo", "YesNoCancel", or "Custom"
  std::vector<std::string> custom; // labels for "Custom" (ok, cancel?, no?)
  std::optional<std::string> parent_label;
};

// Local content the backend serves for its custom scheme.
struct LocalContent {
  std::string mime;
  std::vector<std::uint8_t> body;
};

class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual void on_ready() = 0;
  virtual void on_window_event(const std::string& label, WindowEvent& event) = 0;
  virtual void on_invoke(InvokeRequest request, Responder responder) = 0;
  virtual void on_tray_icon_event(const TrayIconEvent& event) = 0;
  virtual void on_menu_event(const std::string& item_id) = 0;
  // The window's page went away (main-frame navigation committed to a new document, reload,
  // page process gone): what that page registered or made is let go.
  virtual void on_page_gone(const std::string& window_label) = 0;
  virtual LocalContent local_content(const std::string& path) = 0;
  // The script added to every page before page script runs.
  virtual const std::string& init_script() const = 0;
  virtual const AppConfig& config() const = 0;
  // The user's session ends (sign-out, shutdown, an installer closing the program): the
  // exit-time clean-up runs now, on the loop thread, for the process may be ended as soon as
  // the backend returns to the system.
  virtual void on_session_end() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;

  // Runs the loop on the calling thread: calls host.on_ready() once it is running, returns
  // the code given to quit().
  virtual int run(BackendHost& host) = 0;
  // Any thread; runs `fn` on the loop thread, in order.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_loop_thread() const = 0;
  virtual void quit(int code) = 0;

  virtual Status create_window(const WindowConfig& config) = 0;
  virtual Status window_apply(const std::string& label, const WindowOp& op) = 0;
  virtual Result<WindowSnapshot> window_snapshot(const std::string& label) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual Result<std::pair<double, double>> cursor_position() = 0;
  virtual Status webview_eval(const std::string& label, const std::string& script) = 0;
  virtual Status webview_navigate(const std::string& label, const std::string& url) = 0;
  virtual Status webview_toggle_devtools(const std::string& label) = 0;

  virtual Status tray_create(const TraySpec& spec) = 0;
  virtual Status tray_update(const TraySpec& spec) = 0;
  virtual Status tray_remove(const std::string& id) = 0;
  // Whether a tray on the desktop shows the icon now.
  virtual bool tray_hosted(const std::string& id) = 0;
  // Item creation may fail in a native toolkit; the default accepts.
  virtual Status menu_item_created(const MenuItemModel& /*item*/) { return {}; }
  virtual Status menu_popup(const std::string& window_label, const MenuModel& menu) = 0;
  virtual Status window_set_menu(const std::string& window_label, const MenuModel* menu) = 0;

  // Hands the notification to the desktop without waiting on it; `done` runs on the loop
  // thread once the desktop answered or gave up.
  virtual void notify(const Notification& notification, std::function<void(Status)> done) = 0;
  // `done` gets the chosen button's result text ("Ok", "Cancel", "Yes", "No", or a custom label).
  virtual void message_dialog(const MessageDialog& dialog, std::function<void(std::string)> done) = 0;
  virtual Status open_uri(const std::string& uri) = 0;
  // The desktop's activation token that came with the user's request to bring a window forward
  // (a second start, a tray click): the next focus request presents its window with it, so that
  // the desktop lets the window come to the front. A token unused for a while is dropped.
  virtual void set_activation_token(std::string /*token*/) {}
  // Starts a program detached; argv[0] is the program.
  virtual Status spawn_detached(const std::vector<std::string>& argv) = 0;
  // Replaces the process with a new copy of the running program and its arguments.
  [[noreturn]] virtual void restart() = 0;
  // The process is about to end without destructors (after the exit-time clean-up): what the
  // desktop would keep showing for a dead process goes now. Any thread.
  virtual void before_exit() {}
};

}  // namespace tarvex::shell

// Headless backend: a real event-loop thread with windows, web views, tray icons, menus,
// notifications, dialogs and launches recorded instead of shown. Tests drive it.
//
// Implements: the whole Backend contract, recorded; window state kept as a window manager
// would (show/hide/minimize/maximize/focus/size/position); a monitor set tests can change.
// Lacks: any pixels, any page engine (page script is not run: evaluated scripts are recorded).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/backend.hpp"

namespace tarvex::shell::headless {

using json = nlohmann::json;

// One request the shell made of the backend, in the order the loop carried it out.
struct Record {
  double at_ms = 0;      // milliseconds since the backend was created
  std::string what;      // "window.create", "window.show", "tray.create", "notify", "spawn", ...
  std::string target;    // window label or tray id, where there is one
  json detail;           // the request's values
};

struct HeadlessWindow {
  WindowConfig config;
  WindowSnapshot state;
  std::string url;
  std::vector<std::string> evaluated;  // scripts run in the page, in order
  std::optional<UserAttentionType> attention;
  bool has_menu = false;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // ---- Backend ----
  std::string_view name() const override { return "headless"; }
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
  Status menu_item_created(const MenuItemModel& item) override;
  Status menu_popup(const std::string& window_label, const MenuModel& menu) override;
  Status window_set_menu(const std::string& window_label, const MenuModel* menu) override;
  void notify(const Notification& notification, std::function<void(Status)> done) override;
  void message_dialog(const MessageDialog& dialog, std::function<void(std::string)> done) override;
  Status open_uri(const std::string& uri) override;
  void set_activation_token(std::string token) override;
  Status spawn_detached(const std::vector<std::string>& argv) override;
  [[noreturn]] void restart() override;

  // ---- driving, from a test thread (each runs on the loop thread and waits for it) ----
  // A close request as a window manager sends it; returns whether the close was prevented.
  bool request_close(const std::string& label);
  void tray_icon_event(const TrayIconEvent& event);
  void menu_event(const std::string& item_id);
  // The desktop reports a click on, or the close of, the index-th notification shown (from 0);
  // false when there is no such notification.
  bool notification_event(std::size_t index, const NotificationEvent& event);
  // The window's page goes away, as on a navigation or reload in a real engine.
  void page_gone(const std::string& label);
  // A command-bridge call; waits for the answer up to `timeout`.
  std::optional<InvokeResponse> invoke(InvokeRequest request,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs `fn` on the loop thread and waits.
  void run_on_loop(const std::function<void()>& fn);

  // ---- reading back ----
  std::vector<Record> records() const;
  std::vector<Record> records(std::string_view what) const;
  std::optional<HeadlessWindow> window(const std::string& label) const;
  std::optional<TraySpec> tray(const std::string& id) const;
  // Waits until `pred` holds on the records, up to `timeout`.
  bool wait_for(const std::function<bool(const std::vector<Record>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool ready() const;
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // ---- setting up ----
  void set_monitors(std::vector<Monitor> monitors);
  void set_dialog_answer(std::string answer);         // what the next message boxes answer
  void set_tray_hosted(bool hosted);                  // whether a tray shows the icons (default yes)
  void fail_next(std::string what, std::string error);  // the next request of that kind fails
  // What restart() does here: by default records "restart" and ends the process with 0.
  void set_restart_hook(std::function<void()> hook);

 private:
  void record(std::string what, std::string target, json detail);
  std::optional<Error> take_failure(const std::string& what);
  Status apply_locked(HeadlessWindow& w, const WindowOp& op);
  void start_control_channel();
  void handle_control(const json& cmd);
  bool control_started_ = false;

  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  int exit_code_ = 0;
  bool ready_ = false;
  std::thread::id loop_thread_;
  BackendHost* host_ = nullptr;
  std::vector<Record> records_;
  std::map<std::string, HeadlessWindow> windows_;
  std::map<std::string, TraySpec> trays_;
  std::vector<Monitor> monitors_;
  std::string dialog_answer_ = "Ok";
  bool tray_hosted_ = true;
  std::map<std::string, std::string> failures_;
  std::function<void()> restart_hook_;
  std::vector<std::function<void(const NotificationEvent&)>> notification_events_;  // by notification shown
};

}  // namespace tarvex::shell::headless

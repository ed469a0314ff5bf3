// The Windows backend's own declarations, shared by its source files only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"

namespace tarvex::shell::win32 {

inline constexpr const char* kLogTarget = "shell::win32";
inline constexpr wchar_t kWindowClass[] = L"TarvexDidozaWindow";
inline constexpr wchar_t kTrayClass[] = L"TarvexDidozaTray";
inline constexpr wchar_t kPostClass[] = L"TarvexDidozaPost";
inline constexpr wchar_t kMissingRuntimeClass[] = L"TarvexDidozaMissingRuntime";
// The notification area's callback message to the tray window (test helpers send it too).
inline constexpr UINT kTrayCallback = WM_APP + 1;
inline constexpr UINT kDrainPosts = WM_APP + 2;
// Where the runtime's users are sent when it is missing.
inline constexpr char kRuntimeDownloadUrl[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

// Functions posted to the loop, drained in order through one message to a message-only window.
// Shared with responders that may outlive the backend: a post after the loop ended is dropped.
class LoopQueue {
 public:
  void post(std::function<void()> fn);
  void attach(HWND target);  // posts before this wait for it
  void detach();
  void drain();

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  HWND target_ = nullptr;
  bool scheduled_ = false;
};

// The web view inside a window; see webview_host.hpp for the WebView2 one.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual void set_bounds(const RECT& client) = 0;
  virtual Status navigate(const std::string& url) = 0;
  virtual Status eval(const std::string& script) = 0;
  virtual Status toggle_devtools() = 0;
  // A message to the frame window that concerns the page (focus, moves, shown or hidden); true when the page
  // took the keyboard, so the frame must not take it back.
  virtual bool frame_message(UINT msg, WPARAM wp) = 0;
  // The window was hidden: a moment nobody sees the page go and come back.
  virtual void window_hidden() {}
  // The user's app theme changed (dark or light).
  virtual void theme_changed(bool /*dark*/) {}
};

class Win32Backend;

struct Win32Win {
  Win32Backend* backend = nullptr;
  std::string label;
  WindowConfig config;
  HWND hwnd = nullptr;
  std::unique_ptr<WebViewHost> view;
  HWND missing_page = nullptr;  // the native page shown when the web view cannot start
  HMENU menu_bar = nullptr;
  std::map<UINT, std::string> menu_commands;  // WM_COMMAND id -> menu item id
  int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;  // physical, for Moved/Resized
  bool fullscreen = false;
  // Maximized while hidden: applied when shown, since SW_MAXIMIZE would show it at once.
  bool maximize_on_show = false;
  bool brought_forward = false;  // once: later requests come from the tray or a second start
  // A placement of ours in progress: a DPI change on the way keeps the inner size it was given.
  std::optional<SIZE> placing;
  WINDOWPLACEMENT before_fullscreen{sizeof(WINDOWPLACEMENT)};
  LONG_PTR style_before_fullscreen = 0;
};

class Win32Tray;

class Win32Backend : public Backend {
 public:
  Win32Backend();
  ~Win32Backend() override;

  std::string_view name() const override { return "win32"; }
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
  void message_dialog(const MessageDialog& dialog, std::function<void(std::string)> done) override;
  Status open_uri(const std::string& uri) override;
  Status spawn_detached(const std::vector<std::string>& argv) override;
  [[noreturn]] void restart() override;
  void before_exit() override;

  // ---- for the backend's own files ----
  BackendHost* host() const { return host_; }
  const std::shared_ptr<LoopQueue>& queue() const { return queue_; }
  Win32Win* find(const std::string& label);
  Win32Win* find(HWND hwnd);
  void forget(Win32Win* win);
  void emit(Win32Win* win, WindowEvent& event);
  void menu_chosen(const std::string& item_id);
  HICON program_icon(int size) const;
  // The missing-runtime page stands in: try the web view again (a runtime installed meanwhile).
  void retry_webview(Win32Win& win);
  // Sign-out, shutdown or the Restart Manager: the exit-time save, then the end, with 0.
  [[noreturn]] void end_session();

 private:
  BackendHost* host_ = nullptr;
  std::shared_ptr<LoopQueue> queue_;
  std::thread::id loop_thread_;
  HWND post_window_ = nullptr;
  int exit_code_ = 0;
  bool com_ = false;
  std::map<std::string, std::unique_ptr<Win32Win>> windows_;
  std::unique_ptr<Win32Tray> tray_;
};

// The program's one identity on the taskbar, in pinning and notifications, the same as the
// launcher's and the Start menu shortcut's; before any window exists.
HRESULT set_app_identity(const std::string& identifier);

// Window and web view (win32_window.cpp).
bool register_window_classes();
Result<std::unique_ptr<Win32Win>> build_window(Win32Backend& backend, const WindowConfig& config);
// The native page that stands in for the web view when its runtime cannot be had.
// `missing`: no runtime could be found at all; otherwise it is there but the view could not be
// made again (after its browser process ended or a runtime update).
void show_missing_runtime(Win32Win& win, const std::string& why, bool missing = true);
void hide_missing_runtime(Win32Win& win);
// WM_QUERYENDSESSION and WM_ENDSESSION, which every top-level window of the program hears:
// true when `msg` was one of them, with the answer in `result`.
bool session_message(Win32Backend& backend, UINT msg, WPARAM wp, LRESULT& result);

// The outer rectangle after WM_DPICHANGED: the system's suggestion (the same logical size) for
// a user's move; for a placement of ours, the physical inner size it was given, with the new
// DPI's frame (`frame`: outer minus inner at that DPI).
RECT rect_after_dpi_change(const RECT& suggested, const std::optional<SIZE>& placing_inner, SIZE frame);

// What a notification area message about the balloon means for the notification it showed:
// NIN_BALLOONUSERCLICK a click; NIN_BALLOONTIMEOUT and NIN_BALLOONHIDE its close; else nothing.
std::optional<NotificationEvent::Kind> balloon_event(UINT tray_event);
// The latest balloon's route, kept until the next balloon replaces it: a toast that went to the
// Action Center can still be clicked after its time-out.
struct BalloonRoute {
  bool closed = false;      // its close has gone to the page
  bool after_open = false;  // it replaced one not yet closed, whose late time-out or hide may come
};
struct BalloonStep {
  bool click = false;
  bool close = false;  // after the click, when both
};
// What a notification area message means for the latest balloon. A time-out or hide before
// that balloon's NIN_BALLOONSHOW, when it replaced an open one, is the replaced one's.
BalloonStep balloon_step(BalloonRoute& route, UINT tray_event);
// The user's app theme: dark when AppsUseLightTheme is 0.
bool apps_use_dark_theme();
// The title bar follows it (DWMWA_USE_IMMERSIVE_DARK_MODE); so does the frame's own background.
// RegisterApplicationRestart, called once the first window exists; a test may stand in for it
// (wine keeps no registration to read back: GetApplicationRestartSettings is not implemented).
using RestartRegistrar = HRESULT(WINAPI*)(PCWSTR command_line, DWORD flags);
void set_restart_registrar(RestartRegistrar registrar);
// `changed`: on a theme change, when a shown frame must be drawn again.
void apply_frame_theme(HWND hwnd, bool changed = false);

// Scale of a window or a monitor: its DPI over 96.
double scale_of(HWND hwnd);
double scale_of(HMONITOR monitor);

// Menus (win32_menu.cpp): an HMENU from a model, with the command ids it uses.
HMENU build_menu(const MenuModel& menu, bool popup, std::map<UINT, std::string>& commands);
// Shows a popup menu at a screen point for `owner` and returns the chosen item's id, if any.
std::optional<std::string> track_popup(HWND owner, const MenuModel& menu, POINT at);

// RGBA to an icon of the given size (win32_tray.cpp).
HICON icon_from_image(const Image& image, int size);
// A tray icon's two forms. The attention variant (a red dot) is made from pixels of the icon's
// own; an icon without them (the program icon) has none and stays as it is when marked.
struct TrayIcons {
  HICON plain = nullptr;
  HICON attention = nullptr;
};
TrayIcons make_tray_icons(const std::optional<Image>& pixels, int size, const std::function<HICON(int)>& program_icon);
void destroy_tray_icons(TrayIcons& icons);
// The form the notification area shows (win32_policy.cpp).
HICON tray_icon_shown(const TrayIcons& icons, bool attention);
// Takes every icon this process put in the notification area out of it: a process that ends
// without doing so leaves a dead icon until the user moves the mouse over it. Any thread.
void remove_all_icons();

// The WebView2 host (webview_host.cpp): starts the engine for the window and shows the
// missing-runtime page itself when it cannot.
std::unique_ptr<WebViewHost> start_webview(Win32Backend& backend, Win32Win& win);

}  // namespace tarvex::shell::win32

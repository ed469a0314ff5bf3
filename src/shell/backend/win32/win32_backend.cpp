// The loop, monitors, notifications, message boxes, opening addresses, spawning and restart of
// the Windows backend.
#include "shell/backend/win32/win32_backend.hpp"

#include "shell/backend/win32/win32_internal.hpp"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shellscalingapi.h>

#include <cstdio>
#include <cstdlib>

#include "shell/backend/win32/win32_tray.hpp"
#include "shell/fatal.hpp"
#include "shell/log.hpp"
#include "shell/process_start.hpp"
#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::win32 {

// ---------------------------------------------------------------- loop queue

void LoopQueue::post(std::function<void()> fn) {
  // The lock guards queue_, target_ and scheduled_ together, so a function may be posted from a
  // thread other than the loop's.
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  // One message stands for the whole queue: three posts before the next drain send a single
  // kDrainPosts. Without a target the function just waits in queue_ until attach announces it.
  if (scheduled_ || !target_) return;
  // PostMessageW returns zero when it fails; scheduled_ then stays false, so the next post tries
  // to send the message again.
  scheduled_ = ::PostMessageW(target_, kDrainPosts, 0, 0) != 0;
}

void LoopQueue::attach(HWND target) {
  std::lock_guard lock(mu_);
  target_ = target;
  // Functions posted before the window existed have had no message sent for them; one is enough
  // for all of them.
  if (!queue_.empty()) scheduled_ = ::PostMessageW(target_, kDrainPosts, 0, 0) != 0;
}

// Functions that have not run yet are dropped, not called. Without a target, a later post sends no
// message.
void LoopQueue::detach() {
  std::lock_guard lock(mu_);
  target_ = nullptr;
  scheduled_ = false;
  queue_.clear();
}

// The batch is taken under the lock but run outside it, so a function may call post without
// deadlocking. scheduled_ is cleared first, so such a post sends a new message. If A in a batch of
// A and B opens a modal dialog and C is posted meanwhile, the dialog's own loop dispatches that
// message and C runs before B.
void LoopQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    scheduled_ = false;
  }
  for (auto& fn : batch) fn();
}

namespace {

LRESULT CALLBACK post_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kDrainPosts) {
    // The pointer is null between the window's creation and the moment run stores the queue in it.
    if (auto* q = reinterpret_cast<LoopQueue*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) q->drain();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// ---------------------------------------------------------------- backend

Win32Backend::Win32Backend() : queue_(std::make_shared<LoopQueue>()) {}

// The order matters. The tray goes first, as its callback captures this object. Each view is
// released before the window that hosts it, the queue lets go of post_window_ before that handle
// dies, and COM is closed last, after the views that depend on it.
Win32Backend::~Win32Backend() {
  tray_.reset();
  for (auto& [label, win] : windows_) {
    win->view.reset();
    if (win->hwnd) {
      ::SetWindowLongPtrW(win->hwnd, GWLP_USERDATA, 0);
      ::DestroyWindow(win->hwnd);
    }
  }
  windows_.clear();
  queue_->detach();
  if (post_window_) ::DestroyWindow(post_window_);
  // com_ is set only after CoInitializeEx succeeded, which keeps the two calls balanced.
  if (com_) ::CoUninitialize();
}

// Keeps a plain pointer to the host, which must outlive the loop. The thread that calls this
// becomes the loop thread.
int Win32Backend::run(BackendHost& host) {
  host_ = &host;
  loop_thread_ = std::this_thread::get_id();
  const std::string failed = host.config().product_name + " could not start: ";
  // WebView2 and the shell's own dialogs need a single-threaded apartment on this thread.
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) fail_fast(failed + "COM: " + hresult_text(hr));
  com_ = true;
  // A missing identity is only logged; the failures of COM, the window classes and the message
  // window end the program.
  if (HRESULT id = set_app_identity(host.config().identifier); FAILED(id))
    log_warn(kLogTarget, "the application identity was not set: " + hresult_text(id));
  // The manifest asks for per-monitor awareness; a process started without it still gets it.
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_LINK_CLASS};
  ::InitCommonControlsEx(&icc);
  if (!register_window_classes()) fail_fast(failed + "window classes: " + last_error_text());

  WNDCLASSEXW pc{sizeof pc};
  pc.lpfnWndProc = post_proc;
  pc.hInstance = ::GetModuleHandleW(nullptr);
  pc.lpszClassName = kPostClass;
  ::RegisterClassExW(&pc);
  // A child of HWND_MESSAGE is never shown and gets no broadcasts; it exists only to receive
  // kDrainPosts.
  post_window_ = ::CreateWindowExW(0, kPostClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, pc.hInstance, nullptr);
  if (!post_window_) fail_fast(failed + "message window: " + last_error_text());
  ::SetWindowLongPtrW(post_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(queue_.get()));
  queue_->attach(post_window_);

  // Queued instead of called, so the host starts its work with the message loop already running,
  // after anything posted earlier.
  post([this] { host_->on_ready(); });
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return exit_code_;
}

void Win32Backend::post(std::function<void()> fn) { queue_->post(std::move(fn)); }

// Meaningful once run has stored the thread's id.
bool Win32Backend::is_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

// PostQuitMessage acts on the queue of the thread that calls it, so it has to run on the loop
// thread. Going through post also lets functions queued earlier run first.
void Win32Backend::quit(int code) {
  post([this, code] {
    exit_code_ = code;
    ::PostQuitMessage(code);
  });
}

Win32Win* Win32Backend::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Win32Win* Win32Backend::find(HWND hwnd) {
  for (auto& [label, win] : windows_) {
    if (win->hwnd == hwnd) return win.get();
  }
  return nullptr;
}

// The pointer is compared as well as the label, so a newer window that took over the same label is
// not erased. The map owns the window: after a match, win no longer points to a live object.
void Win32Backend::forget(Win32Win* win) {
  auto it = windows_.find(win->label);
  if (it != windows_.end() && it->second.get() == win) windows_.erase(it);
}

void Win32Backend::emit(Win32Win* win, WindowEvent& event) {
  if (host_) host_->on_window_event(win->label, event);
}

void Win32Backend::menu_chosen(const std::string& item_id) {
  if (host_) host_->on_menu_event(item_id);
}

// The result can be null when there is neither an icon resource nor a usable configured image.
HICON Win32Backend::program_icon(int size) const {
  // Icon group 32512 of the program file; the default window icon when a program has none.
  HICON icon = static_cast<HICON>(
      ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (!icon && host_ && host_->config().default_window_icon) icon = icon_from_image(*host_->config().default_window_icon, size);
  return icon;
}

Status Win32Backend::create_window(const WindowConfig& config) {
  if (find(config.label)) return make_error(fill("a window with the label `{}` already exists", {config.label}));
  auto built = build_window(*this, config);
  if (!built) return built.error();
  // The raw pointer stays good after the move below, since moving the owner does not move the
  // window object.
  Win32Win* win = built.value().get();
  windows_.emplace(config.label, std::move(built).value());
  // Started once the window is in the map, so a lookup by label already finds it. A null view does
  // not fail the creation; the webview calls report the missing runtime instead.
  win->view = start_webview(*this, *win);
  return ok_status();
}

Status Win32Backend::webview_eval(const std::string& label, const std::string& script) {
  Win32Win* win = find(label);
  if (!win) return make_error(fill("webview `{}` not found", {label}));
  if (!win->view) return make_error("the web view runtime is missing");
  return win->view->eval(script);
}

Status Win32Backend::webview_navigate(const std::string& label, const std::string& url) {
  Win32Win* win = find(label);
  if (!win) return make_error(fill("webview `{}` not found", {label}));
  if (!win->view) return make_error("the web view runtime is missing");
  return win->view->navigate(url);
}

Status Win32Backend::webview_toggle_devtools(const std::string& label) {
  Win32Win* win = find(label);
  if (!win) return make_error(fill("webview `{}` not found", {label}));
#ifdef NDEBUG
  // The label is checked first in both kinds of build, so an unknown one still gives the not found
  // error.
  return make_error("developer tools are not available in a release build");
#else
  if (!win->view) return make_error("the web view runtime is missing");
  return win->view->toggle_devtools();
#endif
}

// ---------------------------------------------------------------- monitors

double scale_of(HMONITOR monitor) {
  UINT dx = 96, dy = 96;
  // A null monitor or a failed query counts as unscaled, so callers never get a factor of 0.
  // Otherwise 96 DPI is 1.0 and 144 DPI is 1.5.
  if (!monitor || FAILED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dx, &dy)) || dx == 0) return 1.0;
  return dx / 96.0;
}

double scale_of(HWND hwnd) {
  UINT dpi = hwnd ? ::GetDpiForWindow(hwnd) : 0;
  // GetDpiForWindow gives 0 for an invalid window; the scale then comes from a monitor, the
  // primary one for a null handle.
  return dpi ? dpi / 96.0 : scale_of(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY));
}

namespace {

std::optional<Monitor> monitor_of(HMONITOR handle, bool* primary = nullptr) {
  MONITORINFOEXW info{};
  // The size tells GetMonitorInfoW that this is the extended structure, whose szDevice holds the
  // name.
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(handle, &info)) return std::nullopt;
  Monitor m;
  m.name = narrow(info.szDevice);
  // Positions are in virtual screen coordinates and can be negative: a 1920 pixel wide monitor
  // left of the primary has left -1920 and right 0, which still gives a width of 1920.
  m.x = info.rcMonitor.left;
  m.y = info.rcMonitor.top;
  m.width = static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left);
  m.height = static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top);
  m.scale_factor = scale_of(handle);
  if (primary) *primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  return m;
}

BOOL CALLBACK collect_monitor(HMONITOR handle, HDC, LPRECT, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<Monitor>*>(data);
  if (auto m = monitor_of(handle)) out->push_back(std::move(*m));
  // TRUE keeps the enumeration going, so a monitor whose details cannot be read is skipped without
  // losing the rest.
  return TRUE;
}

}  // namespace

std::vector<Monitor> Win32Backend::monitors() {
  std::vector<Monitor> out;
  ::EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

std::optional<Monitor> Win32Backend::primary_monitor() {
  // The primary monitor's top left corner is the origin of the virtual screen, so this point lies
  // on it.
  return monitor_of(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
}

Result<std::pair<double, double>> Win32Backend::cursor_position() {
  POINT p;
  if (!::GetCursorPos(&p)) return make_error("cursor position: " + last_error_text());
  return std::pair<double, double>{static_cast<double>(p.x), static_cast<double>(p.y)};
}

// ---------------------------------------------------------------- menus

Status Win32Backend::menu_popup(const std::string& window_label, const MenuModel& menu) {
  Win32Win* win = find(window_label);
  if (!win) return make_error(fill("window `{}` not found", {window_label}));
  POINT at;
  ::GetCursorPos(&at);
  // The menu's own loop runs inside; the choice is delivered after it closes.
  post([this, hwnd = win->hwnd, model = menu, at] {
    // The window may have been closed while the call was queued, which is why the handle is
    // captured and tested here, not the Win32Win pointer. The model is copied for the same delay.
    if (!::IsWindow(hwnd)) return;
    if (auto chosen = track_popup(hwnd, model, at)) menu_chosen(*chosen);
  });
  return ok_status();
}

Status Win32Backend::window_set_menu(const std::string& window_label, const MenuModel* menu) {
  Win32Win* win = find(window_label);
  if (!win) return make_error(fill("window `{}` not found", {window_label}));
  // SetMenu does not destroy the menu it replaces, so the old handle is kept and destroyed only
  // after the window has let go of it. A null model removes the bar.
  HMENU old = win->menu_bar;
  win->menu_commands.clear();
  win->menu_bar = menu ? build_menu(*menu, false, win->menu_commands) : nullptr;
  ::SetMenu(win->hwnd, win->menu_bar);
  if (old) ::DestroyMenu(old);
  return ok_status();
}

// ---------------------------------------------------------------- tray

Status Win32Backend::tray_create(const TraySpec& spec) {
  // The tray object is made on first use, either here or in notify.
  if (!tray_) {
    tray_ = std::make_unique<Win32Tray>(*this, [this](const TrayIconEvent& e) {
      if (host_) host_->on_tray_icon_event(e);
    });
  }
  return tray_->create(spec);
}

Status Win32Backend::tray_update(const TraySpec& spec) {
  if (!tray_) return make_error(fill("tray icon `{}` not found", {spec.id}));
  return tray_->update(spec);
}

Status Win32Backend::tray_remove(const std::string& id) {
  if (!tray_) return make_error(fill("tray icon `{}` not found", {id}));
  return tray_->remove(id);
}

bool Win32Backend::tray_hosted(const std::string& id) { return tray_ && tray_->hosted(id); }

// ---------------------------------------------------------------- notifications

void Win32Backend::notify(const Notification& n, std::function<void(Status)> done) {
  // A balloon of the program's notification area icon; Windows 10 and 11 show it as a toast.
  if (!tray_) tray_ = std::make_unique<Win32Tray>(*this, [this](const TrayIconEvent& e) {
    if (host_) host_->on_tray_icon_event(e);
  });
  Status st = tray_->balloon(n.title, n.body, program_icon(::GetSystemMetrics(SM_CXICON)), n.on_event);
  if (st) log_info(kLogTarget, fill("notification shown: {}", {n.title}));
  // The result is posted on success and on failure alike, so done never runs inside notify itself.
  post([done = std::move(done), st]() mutable { done(std::move(st)); });
}

// ---------------------------------------------------------------- message boxes

namespace {

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

std::string message_box(HWND owner, const MessageDialog& d, const std::wstring& title) {
  // A box without an owner is made topmost so that it does not open behind other windows.
  UINT type = MB_SETFOREGROUND | (owner ? 0 : MB_TOPMOST);
  if (d.kind == "warning") type |= MB_ICONWARNING;
  else if (d.kind == "error") type |= MB_ICONERROR;
  else type |= MB_ICONINFORMATION;
  const std::string& b = d.buttons;
  if (b == "OkCancel") type |= MB_OKCANCEL;
  else if (b == "YesNo") type |= MB_YESNO;
  else if (b == "YesNoCancel") type |= MB_YESNOCANCEL;
  else type |= MB_OK;
  switch (::MessageBoxW(owner, widen(d.message).c_str(), title.c_str(), type | MB_DEFBUTTON1)) {
    case IDYES: return "Yes";
    case IDNO: return "No";
    // A box with only an OK button has no Cancel to report, so it answers Ok.
    case IDCANCEL: return b == "Ok" ? "Ok" : "Cancel";
    default: return "Ok";
  }
}

// Custom labels (ok, cancel?, no?): shown as ok, no, cancel; dismissing picks cancel, else no, else ok.
std::string task_dialog(HWND owner, const MessageDialog& d, const std::wstring& title) {
  // Needs at least one label, which message_dialog checks. With Save, Cancel, Discard the order
  // becomes Save, Discard, Cancel with the ids 100, 101 and 102, and dismissing answers Cancel.
  std::vector<std::string> order{d.custom[0]};
  if (d.custom.size() > 2) order.push_back(d.custom[2]);
  if (d.custom.size() > 1) order.push_back(d.custom[1]);
  const std::string dismiss = d.custom.size() > 1 ? d.custom[1] : d.custom[0];
  std::vector<std::wstring> labels;
  for (const auto& s : order) labels.push_back(widen(s));
  std::vector<TASKDIALOG_BUTTON> buttons;
  // Filled in a second pass: the buttons point into the strings of labels, which must not grow or
  // move from here on. Ids from 100 stay clear of standard ones such as IDCANCEL.
  for (std::size_t i = 0; i < labels.size(); ++i) buttons.push_back({static_cast<int>(100 + i), labels[i].c_str()});
  std::wstring text = widen(d.message);
  TASKDIALOGCONFIG c{};
  c.cbSize = sizeof c;
  c.hwndParent = owner;
  c.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
  c.pszWindowTitle = title.c_str();
  c.pszContent = text.c_str();
  c.pszMainIcon = d.kind == "warning" ? TD_WARNING_ICON : d.kind == "error" ? TD_ERROR_ICON : TD_INFORMATION_ICON;
  c.cButtons = static_cast<UINT>(buttons.size());
  c.pButtons = buttons.data();
  c.nDefaultButton = 100;
  // Only version 6 of the common controls has it; the program's manifest asks for that version.
  HMODULE comctl = ::GetModuleHandleW(L"comctl32.dll");
  // Looked up at run time, because a direct import would keep the program from starting where the
  // loaded library lacks the function.
  auto fn = comctl ? reinterpret_cast<TaskDialogIndirectFn>(
                         reinterpret_cast<void*>(::GetProcAddress(comctl, "TaskDialogIndirect")))
                   : nullptr;
  int pressed = 0;
  if (!fn || FAILED(fn(&c, &pressed, nullptr, nullptr))) {
    log_warn(kLogTarget, "task dialogs are not available; the message box shows OK only");
    ::MessageBoxW(owner, text.c_str(), title.c_str(), MB_OK | MB_SETFOREGROUND);
    return order[0];
  }
  // Pressing 101 gives order[1]. Closing the dialog yields IDCANCEL, which is below 100 and falls
  // through to the dismiss answer.
  if (pressed >= 100 && static_cast<std::size_t>(pressed - 100) < order.size()) return order[pressed - 100];
  return dismiss;
}

}  // namespace

void Win32Backend::message_dialog(const MessageDialog& d, std::function<void(std::string)> done) {
  HWND owner = nullptr;
  if (d.parent_label) {
    // An unknown parent label is no error; the dialog simply has no owner.
    if (Win32Win* w = find(*d.parent_label)) owner = w->hwnd;
  }
  std::string title = d.title.empty() && host_ ? host_->config().product_name : d.title;
  // Both kinds run their own modal loop: from a posted call, so the caller returns at once.
  post([d, owner, title = widen(title), done = std::move(done)] {
    // Custom without labels goes to message_box, which matches no button set and shows OK.
    bool custom = d.buttons == "Custom" && !d.custom.empty();
    std::string answer = custom ? task_dialog(owner, d, title) : message_box(owner, d, title);
    done(answer);
  });
}

// ---------------------------------------------------------------- opening, spawning, restart

Status Win32Backend::open_uri(const std::string& uri) {
  std::wstring file = widen(uri);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Errors come back to the caller instead of being shown by the system, and the call does not
  // return before the launch has been carried out.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return make_error(fill("cannot open {}: {}", {uri, last_error_text()}));
  return ok_status();
}

Status Win32Backend::spawn_detached(const std::vector<std::string>& argv) { return start_detached(argv); }

// Icons left behind by an ended process can stay in the notification area until the pointer passes
// over them.
void Win32Backend::before_exit() { remove_all_icons(); }

void Win32Backend::end_session() {
  log_info(kLogTarget, "the session ends; the program ends with it");
  if (host_) host_->on_session_end();  // the exit-time save, and before_exit
  remove_all_icons();
  // _Exit runs no destructors or exit handlers and need not flush open streams, so buffered output
  // is written out here.
  std::fflush(nullptr);
  std::_Exit(0);
}

// Returns true when the message was handled; result is then what the window procedure should
// return.
bool session_message(Win32Backend& backend, UINT msg, WPARAM wp, LRESULT& result) {
  if (msg == WM_QUERYENDSESSION) {
    // Nothing here needs the user: sign-out, shutdown and the Restart Manager
    // (ENDSESSION_CLOSEAPP) may all go on, so an installer need not ask for a reboot.
    result = TRUE;
    return true;
  }
  if (msg != WM_ENDSESSION) return false;
  result = 0;
  // The process may be ended as soon as this returns: the save happens now.
  if (wp) backend.end_session();
  return true;
}

void Win32Backend::retry_webview(Win32Win& win) {
  // Only a window that shows the missing runtime page is retried; for others this does nothing.
  if (!win.missing_page) return;
  log_info(kLogTarget, "trying the web view runtime again");
  win.view.reset();
  win.view = start_webview(*this, win);
}

// Any return from restart_self is treated as a failure, even one with an ok status, which is
// reported as an unknown error. The icons go first because this path does not reach the
// destructor.
void Win32Backend::restart() {
  remove_all_icons();
  Status st = restart_self();
  fail_fast(fill("cannot restart the program: {}", {st ? std::string("unknown error") : st.error().message}));
}

std::unique_ptr<Backend> make_win32_backend() { return std::make_unique<Win32Backend>(); }

}  // namespace tarvex::shell::win32

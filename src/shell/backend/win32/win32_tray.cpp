/*
 * Keeps icons in the notification area through one window that is never shown here, and shows
 * balloons on them. Each entry holds its spec, uid and icon handles; creating and updating change
 * the entry first and then tell the shell, and a restart of Explorer adds the entries again. Shell
 * messages reach the tray object through the window's user data, are matched to an entry by uid,
 * and end in the event handler, a popup menu or the latest balloon's handler. A process-wide list
 * of shown icons, under its own mutex, lets them be taken out without the tray object.
 */
#include "shell/backend/win32/win32_tray.hpp"

#include <windowsx.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/log.hpp"
#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::win32 {

namespace {

// Copies UTF-8 text into a fixed field, cut to fit without splitting a surrogate pair.
template <std::size_t N>
void copy_text(wchar_t (&field)[N], const std::string& text) {
  // N counts the terminator. A 200-unit text for a 128-unit field gives n = 127; if the last unit
  // kept is a high surrogate, its partner was cut off, so n drops to 126.
  std::wstring w = widen(text);
  std::size_t n = std::min(w.size(), N - 1);
  if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  std::wmemcpy(field, w.data(), n);
  field[n] = L'\0';
}

// Messages sent while the window is being created or destroyed find no object in the user data and
// take the default path, instead of reaching a half-built or dying tray.
LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (auto* tray = reinterpret_cast<Win32Tray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
    return tray->handle(msg, wp, lp);
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// Every icon in the notification area, by window and id, apart from the tray object: the
// process ends without destructors, from any thread.
std::mutex g_shown_mu;
std::vector<std::pair<HWND, UINT>> g_shown;

// Erasing first keeps a pair from being listed twice when the same icon is added again after
// Explorer restarts.
void shown(HWND hwnd, UINT uid, bool on) {
  std::lock_guard lock(g_shown_mu);
  std::erase(g_shown, std::pair{hwnd, uid});
  if (on) g_shown.emplace_back(hwnd, uid);
}

void delete_icon(HWND hwnd, UINT uid) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd;
  d.uID = uid;
  ::Shell_NotifyIconW(NIM_DELETE, &d);
}

}  // namespace

void remove_all_icons() {
  std::lock_guard lock(g_shown_mu);
  for (const auto& [hwnd, uid] : g_shown) delete_icon(hwnd, uid);
  g_shown.clear();
}

// Null for an image without pixels or with a byte count that does not match, which keeps the copy
// loop inside both buffers: 16 x 16 needs exactly 1024 bytes. The caller owns the icon returned.
HICON icon_from_image(const Image& img, int size) {
  if (img.width == 0 || img.height == 0 || img.rgba.size() != std::size_t{img.width} * img.height * 4) return nullptr;
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = static_cast<LONG>(img.width);
  h.bV5Height = -static_cast<LONG>(img.height);  // top-down rows, as the image stores them
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  HDC dc = ::GetDC(nullptr);
  void* bits = nullptr;
  HBITMAP color = ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // The masks above put blue first in memory, so red and blue change places: 10 20 30 FF becomes
  // 30 20 10 FF. Rows of 32-bit pixels have no padding, so one flat loop covers them.
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    out[i] = img.rgba[i + 2];
    out[i + 1] = img.rgba[i + 1];
    out[i + 2] = img.rgba[i];
    out[i + 3] = img.rgba[i + 3];
  }
  // An icon needs a mask bitmap even when its colour bitmap carries alpha. CreateIconIndirect
  // copies both, so ours are deleted whether it succeeds or not.
  HBITMAP mask = ::CreateBitmap(static_cast<int>(img.width), static_cast<int>(img.height), 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(color);
  ::DeleteObject(mask);
  // A size of 0 or less keeps the image's own size. LR_COPYDELETEORG frees the original once it is
  // copied; if scaling fails, the unscaled icon is returned.
  if (icon && size > 0 && (static_cast<int>(img.width) != size || static_cast<int>(img.height) != size)) {
    HICON scaled = static_cast<HICON>(::CopyImage(icon, IMAGE_ICON, size, size, LR_COPYDELETEORG));
    if (scaled) icon = scaled;
  }
  return icon;
}

Win32Tray::Win32Tray(Win32Backend& backend, std::function<void(const TrayIconEvent&)> on_event)
    : backend_(backend), on_event_(std::move(on_event)) {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{sizeof wc};
  wc.lpfnWndProc = tray_proc;
  wc.hInstance = inst;
  wc.lpszClassName = kTrayClass;
  ::RegisterClassExW(&wc);
  // A top-level window, not a message-only one, because TaskbarCreated is broadcast to top-level
  // windows only. WS_EX_TOOLWINDOW keeps it off the taskbar.
  hwnd_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  if (hwnd_) ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated process would not hear Explorer's restart otherwise.
  if (hwnd_) ::ChangeWindowMessageFilterEx(hwnd_, taskbar_created_, MSGFLT_ALLOW, nullptr);
}

// The icons are taken out while their window still exists, since the shell knows them by window
// and uid.
Win32Tray::~Win32Tray() {
  for (auto& [id, e] : entries_) {
    if (e.added) {
      delete_icon(hwnd_, e.uid);
      shown(hwnd_, e.uid, false);
    }
    destroy_tray_icons(e.icons);
  }
  if (hwnd_) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd_);
  }
}

// Fills only the fields that `flags` names, so the caller decides what the shell changes. The icon
// handle still belongs to the entry.
NOTIFYICONDATAW Win32Tray::data_of(const Entry& e, UINT flags) const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd_;
  d.uID = e.uid;
  d.uFlags = flags;
  if (flags & NIF_MESSAGE) d.uCallbackMessage = kTrayCallback;
  if (flags & NIF_ICON) d.hIcon = tray_icon_shown(e.icons, e.spec.attention);
  // The shell shows at most 127 characters of a tooltip.
  if (flags & NIF_TIP) copy_text(d.szTip, e.spec.tooltip.value_or(""));
  if (flags & NIF_STATE) {
    // The mask names the bits to change: a spec that is not visible sets NIS_HIDDEN, a visible one
    // clears it.
    d.dwStateMask = NIS_HIDDEN;
    d.dwState = e.spec.visible ? 0 : NIS_HIDDEN;
  }
  return d;
}

bool Win32Tray::add(Entry& e) {
  // Under version 4 the shell leaves out the standard tooltip unless NIF_SHOWTIP asks for it.
  NOTIFYICONDATAW d = data_of(e, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP | NIF_STATE);
  e.added = ::Shell_NotifyIconW(NIM_ADD, &d) != 0;
  shown(hwnd_, e.uid, e.added);
  if (e.added) {
    // The version belongs to the added icon and must be set again after each NIM_ADD; the
    // unpacking of wParam and lParam in handle() relies on it.
    d.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &d);
  }
  return e.added;
}

// The caller owns both handles and frees them with destroy_tray_icons, so `program_icon` must
// return one that may be destroyed.
TrayIcons make_tray_icons(const std::optional<Image>& pixels, int size, const std::function<HICON(int)>& program_icon) {
  if (!pixels) return TrayIcons{program_icon(size), nullptr};
  return TrayIcons{icon_from_image(*pixels, size), icon_from_image(with_attention_badge(*pixels), size)};
}

void destroy_tray_icons(TrayIcons& icons) {
  if (icons.plain) ::DestroyIcon(icons.plain);
  if (icons.attention) ::DestroyIcon(icons.attention);
  icons = {};
}

void Win32Tray::make_icons(Entry& e) {
  destroy_tray_icons(e.icons);
  // The small icon size at the system DPI: 16 pixels at 96, 24 at 144.
  int size = ::GetSystemMetricsForDpi(SM_CXSMICON, ::GetDpiForSystem());
  e.icons = make_tray_icons(e.spec.icon, size, [this](int s) { return backend_.program_icon(s); });
}

// Success means the entry is kept, not that the icon is on screen; hosted() answers that.
Status Win32Tray::create(const TraySpec& spec) {
  if (!hwnd_) return make_error("the notification area window could not be made");
  if (entries_.count(spec.id)) return make_error(fill("tray icon `{}` already exists", {spec.id}));
  Entry e;
  e.uid = next_uid_++;
  e.spec = spec;
  make_icons(e);
  Entry& stored = entries_.emplace(spec.id, std::move(e)).first->second;
  // No notification area (Explorer not running yet): the icon comes with TaskbarCreated.
  if (!add(stored)) log_warn(kLogTarget, fill("tray icon `{}` not shown yet: {}", {spec.id, last_error_text()}));
  return ok_status();
}

Status Win32Tray::update(const TraySpec& spec) {
  auto it = entries_.find(spec.id);
  if (it == entries_.end()) return make_error(fill("tray icon `{}` not found", {spec.id}));
  Entry& e = it->second;
  // Compared before the stored spec is replaced. A change of tooltip or attention alone keeps the
  // handles already made.
  bool icon_changed = spec.icon.has_value() != e.spec.icon.has_value() ||
                      (spec.icon && spec.icon->rgba != e.spec.icon->rgba);
  e.spec = spec;
  if (icon_changed) make_icons(e);
  // An icon the shell has not taken yet gets a full add instead of a modify, and another refusal
  // is no error here either.
  if (!e.added) {
    add(e);
    return ok_status();
  }
  NOTIFYICONDATAW d = data_of(e, NIF_ICON | NIF_TIP | NIF_SHOWTIP | NIF_STATE);
  if (!::Shell_NotifyIconW(NIM_MODIFY, &d)) return make_error(fill("tray icon `{}` not updated", {spec.id}));
  return ok_status();
}

Status Win32Tray::remove(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return make_error(fill("tray icon `{}` not found", {id}));
  if (it->second.added) {
    delete_icon(hwnd_, it->second.uid);
    shown(hwnd_, it->second.uid, false);
  }
  destroy_tray_icons(it->second.icons);
  entries_.erase(it);
  return ok_status();
}

bool Win32Tray::hosted(const std::string& id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.added && it->second.spec.visible;
}

Status Win32Tray::balloon(const std::string& title, const std::string& body, HICON icon,
                          std::function<void(const NotificationEvent&)> on_event) {
  // A shown icon of the program carries it; the hidden stand-in only when there is none.
  Entry* e = nullptr;
  // The first visible icon wins, else the first hidden one. With A and B hidden and C visible, A
  // is picked, B passed over, then C replaces A and ends the search.
  for (auto& [id, entry] : entries_) {
    if (entry.added && (entry.spec.visible || !e)) e = &entry;
    if (e && e->spec.visible) break;
  }
  if (!e) {
    // A program without an icon of its own still needs one to carry the balloon: a hidden one.
    TraySpec spec;
    spec.id = "\x01notification";
    spec.visible = false;
    if (Status st = create(spec); !st) return st;
    e = &entries_.at(spec.id);
    if (!e->added) return make_error("no notification area to show the notification");
  }
  NOTIFYICONDATAW d = data_of(*e, NIF_INFO);
  copy_text(d.szInfoTitle, title);
  copy_text(d.szInfo, body.empty() ? std::string(" ") : body);  // an empty text removes a balloon
  d.dwInfoFlags = icon ? NIIF_USER | NIIF_LARGE_ICON : NIIF_INFO;
  d.hBalloonIcon = icon;
  BOOL shown = ::Shell_NotifyIconW(NIM_MODIFY, &d);
  if (icon) ::DestroyIcon(icon);
  // A refusal leaves the earlier balloon's handler and route as they were.
  if (!shown) return make_error("the notification area refused the notification");
  // The earlier balloon is no longer the one the messages speak of: it is closed for the page.
  auto replaced = std::exchange(balloon_event_, std::move(on_event));
  const bool replaced_open = replaced && !balloon_route_.closed;
  // If B replaces A while A is open, A's handler gets its close now, and `after_open` keeps A's
  // late time-out from closing B. Both members are set before the call, so a handler that shows
  // another balloon finds them current.
  balloon_route_ = BalloonRoute{false, replaced_open};
  if (replaced_open) replaced(NotificationEvent{NotificationEvent::Kind::Close, {}});
  return ok_status();
}

// Null when no entry has the uid, as for a message still queued when its icon was removed.
Win32Tray::Entry* Win32Tray::by_uid(UINT uid) {
  for (auto& [id, e] : entries_) {
    if (e.uid == uid) return &e;
  }
  return nullptr;
}

void Win32Tray::on_callback(Entry& e, UINT event, POINT anchor) {
  TrayIconEvent ev;
  ev.id = e.spec.id;
  ev.x = anchor.x;
  ev.y = anchor.y;
  bool menu = false;
  switch (event) {
    case WM_LBUTTONDOWN: ev.button = MouseButton::Left; ev.button_state = MouseButtonState::Down; break;
    case WM_LBUTTONUP:
      ev.button = MouseButton::Left;
      ev.button_state = MouseButtonState::Up;
      // The menu opens on release, and only after the click itself has been delivered below.
      menu = e.spec.show_menu_on_left_click;
      break;
    case WM_RBUTTONDOWN: ev.button = MouseButton::Right; ev.button_state = MouseButtonState::Down; break;
    case WM_RBUTTONUP: ev.button = MouseButton::Right; ev.button_state = MouseButtonState::Up; break;
    case WM_MBUTTONDOWN: ev.button = MouseButton::Middle; ev.button_state = MouseButtonState::Down; break;
    case WM_MBUTTONUP: ev.button = MouseButton::Middle; ev.button_state = MouseButtonState::Up; break;
    case WM_LBUTTONDBLCLK: ev.kind = TrayIconEvent::Kind::DoubleClick; ev.button = MouseButton::Left; break;
    case WM_RBUTTONDBLCLK: ev.kind = TrayIconEvent::Kind::DoubleClick; ev.button = MouseButton::Right; break;
    case WM_MOUSEMOVE: ev.kind = TrayIconEvent::Kind::Move; break;
    case NIN_POPUPOPEN: ev.kind = TrayIconEvent::Kind::Enter; break;
    case NIN_POPUPCLOSE: ev.kind = TrayIconEvent::Kind::Leave; break;
    case WM_CONTEXTMENU:  // version 4: the right button released over the icon, or the menu key
      if (e.spec.menu) {
        // The copy holds the model while the popup runs its own message loop, in which an update
        // may replace the entry's spec.
        auto model = e.spec.menu;
        if (auto chosen = track_popup(hwnd_, *model, anchor)) backend_.menu_chosen(*chosen);
      }
      return;
    case NIN_BALLOONSHOW:
    case NIN_BALLOONUSERCLICK:
    case NIN_BALLOONTIMEOUT:
    case NIN_BALLOONHIDE: {
      if (event == NIN_BALLOONSHOW) log_info(kLogTarget, "notification balloon on screen");
      // A click closes it, as the desktop does on Linux; the route stays for a later click.
      const BalloonStep step = balloon_step(balloon_route_, event);
      auto handler = balloon_event_;  // a copy: the handler may show the next balloon
      if (!handler) return;
      // The first click on an open balloon gives a click and then a close; a later one from the
      // Action Center gives the click alone.
      if (step.click) handler(NotificationEvent{NotificationEvent::Kind::Click, {}});
      if (step.close) handler(NotificationEvent{NotificationEvent::Kind::Close, {}});
      return;
    }
    default: return;  // NIN_SELECT follows WM_LBUTTONUP: the click is already delivered
  }
  on_event_(ev);
  if (menu && e.spec.menu) {
    auto model = e.spec.menu;
    if (auto chosen = track_popup(hwnd_, *model, anchor)) backend_.menu_chosen(*chosen);
  }
}

LRESULT Win32Tray::handle(UINT msg, WPARAM wp, LPARAM lp) {
  // The window may be the program's last top-level one (its main window destroyed).
  if (LRESULT answer = 0; session_message(backend_, msg, wp, answer)) return answer;
  if (msg == kTrayCallback) {
    // Version 4: the event and the icon in lParam, the anchor point in wParam.
    if (Entry* e = by_uid(HIWORD(lp))) {
      // The macros sign-extend each 16-bit half, so a point left of the primary monitor stays
      // negative: 0xFFF6 is -10.
      POINT anchor{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)};
      // An lParam of 0x00030202 is uid 3 with event 0x0202, WM_LBUTTONUP.
      on_callback(*e, LOWORD(lp), anchor);
    }
    return 0;
  }
  // Without the zero test, a failed registration would make the WM_NULL that track_popup posts
  // here look like a restart of Explorer.
  if (msg == taskbar_created_ && taskbar_created_ != 0) {
    // Explorer (re)started: every icon is added again.
    for (auto& [id, e] : entries_) add(e);
    return 0;
  }
  return ::DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace tarvex::shell::win32

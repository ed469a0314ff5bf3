// Top-level windows from a WindowConfig: creation, requests, snapshots and events, and the
// native page shown when the web view runtime is missing.
#include "shell/backend/win32/win32_internal.hpp"

#include <commctrl.h>
#include <dwmapi.h>

#include <algorithm>
#include <cmath>

#include "shell/backend/win32/webview2_glue.hpp"
#include "shell/log.hpp"
#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::win32 {

namespace {

RestartRegistrar restart_registrar = ::RegisterApplicationRestart;

// AppsUseLightTheme, when the user's profile has it.
std::optional<bool> apps_light_theme() {
  DWORD light = 1, size = sizeof light;
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return light != 0;
}

// Starting styles for a normal window. outer_for falls back on them while no window exists yet;
// build_window varies them by configuration.
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_APPWINDOW;

// Null until build_window has stored the pointer, and again once WM_DESTROY has cleared it.
Win32Win* win_of(HWND hwnd) { return reinterpret_cast<Win32Win*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// Logical to physical pixels, rounded to the nearest with halves away from zero: 101 at 1.25 gives
// 126, at 1.5 it gives 152.
int scaled(double logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

// Outer size for an inner (client) size, at the window's DPI.
SIZE outer_for(HWND hwnd, int inner_w, int inner_h, UINT dpi) {
  RECT r{0, 0, inner_w, inner_h};
  DWORD style = hwnd ? static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)) : kStyle;
  DWORD ex = hwnd ? static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE)) : kExStyle;
  // A menu bar takes height from the client area, so it counts as part of the frame once the
  // window has one.
  BOOL menu = hwnd && ::GetMenu(hwnd) != nullptr;
  ::AdjustWindowRectExForDpi(&r, style, menu, ex, dpi);
  // The adjusted rectangle starts at negative coordinates, so the size is the difference of its
  // edges. An inner size of 0 by 0 yields the frame alone, which several callers rely on.
  return SIZE{r.right - r.left, r.bottom - r.top};
}

void layout_content(Win32Win* w) {
  RECT client;
  ::GetClientRect(w->hwnd, &client);
  if (w->view) w->view->set_bounds(client);
  if (w->missing_page) {
    ::MoveWindow(w->missing_page, 0, 0, client.right, client.bottom, TRUE);
  }
}

// Compares the window with the last reported values and emits only what changed. Positions are
// those of the outer frame, sizes those of the client area. Dragging the left edge gives both
// events, dragging the right edge only Resized.
void report_geometry(Win32Win* w) {
  RECT r;
  ::GetWindowRect(w->hwnd, &r);
  RECT c;
  ::GetClientRect(w->hwnd, &c);
  if (r.left != w->last_x || r.top != w->last_y) {
    // Stored before the event goes out, so a nested WM_MOVE or WM_SIZE during emit does not report
    // the same position again.
    w->last_x = r.left;
    w->last_y = r.top;
    WindowEvent ev(WindowEventKind::Moved);
    ev.x = r.left;
    ev.y = r.top;
    w->backend->emit(w, ev);
  }
  if (c.right != w->last_w || c.bottom != w->last_h) {
    w->last_w = c.right;
    w->last_h = c.bottom;
    WindowEvent ev(WindowEventKind::Resized);
    ev.width = static_cast<std::uint32_t>(c.right);
    ev.height = static_cast<std::uint32_t>(c.bottom);
    w->backend->emit(w, ev);
  }
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Win32Win* w = win_of(hwnd);
  if (!w) return ::DefWindowProcW(hwnd, msg, wp, lp);
  if (LRESULT answer = 0; session_message(*w->backend, msg, wp, answer)) return answer;
  switch (msg) {
    case WM_CLOSE: {
      WindowEvent ev(WindowEventKind::CloseRequested);
      w->backend->emit(w, ev);
      if (!ev.close_prevented()) ::DestroyWindow(hwnd);
      return 0;
    }
    case WM_DESTROY: {
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      w->view.reset();
      WindowEvent ev(WindowEventKind::Destroyed);
      Win32Backend* backend = w->backend;
      backend->emit(w, ev);
      backend->forget(w);  // deletes w
      return 0;
    }
    case WM_ACTIVATE: {
      bool active = LOWORD(wp) != WA_INACTIVE;
      if (active) {
        FLASHWINFO f{sizeof f, hwnd, FLASHW_STOP, 0, 0};
        ::FlashWindowEx(&f);
      }
      WindowEvent ev(WindowEventKind::Focused);
      ev.focused = active;
      w->backend->emit(w, ev);
      // DefWindowProc would give the keyboard to the frame, where typing goes nowhere.
      if (w->view && w->view->frame_message(msg, wp)) return 0;
      break;
    }
    case WM_SETFOCUS:
      if (w->view && w->view->frame_message(msg, wp)) return 0;
      break;
    case WM_SIZE:
      layout_content(w);
      if (wp != SIZE_MINIMIZED) report_geometry(w);
      if (w->view) w->view->frame_message(msg, wp);
      return 0;
    case WM_SHOWWINDOW:
      if (w->view) w->view->frame_message(msg, wp);
      if (!wp && w->view) {
        // Not inside the hide itself: the web view may be replaced (a pending runtime update).
        std::string label = w->label;
        Win32Backend* backend = w->backend;
        backend->queue()->post([backend, label] {
          if (Win32Win* win = backend->find(label); win && win->view && !::IsWindowVisible(win->hwnd))
            win->view->window_hidden();
        });
      }
      break;
    case WM_MOVE:
      if (w->view) w->view->frame_message(msg, wp);
      if (!::IsIconic(hwnd)) report_geometry(w);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      UINT dpi = ::GetDpiForWindow(hwnd);
      double s = dpi / 96.0;
      if (w->config.min_width || w->config.min_height) {
        SIZE o = outer_for(hwnd, scaled(w->config.min_width.value_or(0), s), scaled(w->config.min_height.value_or(0), s), dpi);
        if (w->config.min_width) mm->ptMinTrackSize.x = o.cx;
        if (w->config.min_height) mm->ptMinTrackSize.y = o.cy;
      }
      if (w->config.max_width || w->config.max_height) {
        SIZE o = outer_for(hwnd, scaled(w->config.max_width.value_or(1e6), s), scaled(w->config.max_height.value_or(1e6), s), dpi);
        if (w->config.max_width) mm->ptMaxTrackSize.x = o.cx;
        if (w->config.max_height) mm->ptMaxTrackSize.y = o.cy;
      }
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT r = rect_after_dpi_change(*reinterpret_cast<const RECT*>(lp), w->placing,
                                           outer_for(hwnd, 0, 0, HIWORD(wp)));
      ::SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
      WindowEvent ev(WindowEventKind::ScaleFactorChanged);
      w->backend->emit(w, ev);
      return 0;
    }
    case WM_ERASEBKGND: {
      // The theme's colour, not white, until the web view paints.
      RECT r;
      ::GetClientRect(hwnd, &r);
      const COREWEBVIEW2_COLOR c = page_background(apps_use_dark_theme());
      HBRUSH brush = ::CreateSolidBrush(RGB(c.R, c.G, c.B));
      ::FillRect(reinterpret_cast<HDC>(wp), &r, brush);
      ::DeleteObject(brush);
      return 1;
    }
    case WM_SETTINGCHANGE:
      if (lp && std::wstring_view(reinterpret_cast<const wchar_t*>(lp)) == L"ImmersiveColorSet") {
        apply_frame_theme(hwnd, true);
        if (w->view) w->view->theme_changed(apps_use_dark_theme());
        ::InvalidateRect(hwnd, nullptr, TRUE);
        WindowEvent ev(WindowEventKind::ThemeChanged);
        w->backend->emit(w, ev);
      }
      break;
    case WM_COMMAND:
      if (HIWORD(wp) == 0 && lp == 0) {
        auto it = w->menu_commands.find(LOWORD(wp));
        if (it != w->menu_commands.end()) {
          w->backend->menu_chosen(it->second);
          return 0;
        }
      }
      break;
    default: break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// ---------------------------------------------------------------- the missing-runtime page

struct MissingPage {
  Win32Backend* backend;
  std::wstring heading;
  std::wstring text;
  // Both fonts belong to this struct: make_fonts replaces them and WM_NCDESTROY deletes them. The
  // two controls below are child windows and go with the page.
  HFONT heading_font = nullptr;
  HFONT text_font = nullptr;
  HWND link = nullptr;
  HWND retry = nullptr;  // "Try again"
};

// Given to the button in place of a menu handle; it comes back in the low word of WM_COMMAND.
constexpr int kRetryId = 1;

// Runs when the page is made and after each DPI change. The controls are handed the new text font
// at once, because the handle they were using has been deleted.
void make_fonts(MissingPage* p, HWND hwnd) {
  if (p->heading_font) ::DeleteObject(p->heading_font);
  if (p->text_font) ::DeleteObject(p->text_font);
  UINT dpi = ::GetDpiForWindow(hwnd);
  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof ncm;
  ::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0, dpi);
  LOGFONTW lf = ncm.lfMessageFont;
  // A negative height asks for the character height without the internal leading. 11 points are 15
  // pixels at 96 DPI and 22 at 144.
  lf.lfHeight = -::MulDiv(11, static_cast<int>(dpi), 72);
  p->text_font = ::CreateFontIndirectW(&lf);
  lf.lfHeight = -::MulDiv(16, static_cast<int>(dpi), 72);
  lf.lfWeight = FW_SEMIBOLD;
  p->heading_font = ::CreateFontIndirectW(&lf);
  if (p->link) ::SendMessageW(p->link, WM_SETFONT, reinterpret_cast<WPARAM>(p->text_font), TRUE);
  if (p->retry) ::SendMessageW(p->retry, WM_SETFONT, reinterpret_cast<WPARAM>(p->text_font), TRUE);
}

// Heading, text and link, one below the other, centred in a column of at most 560 logical pixels.
void layout_page(MissingPage* p, HWND hwnd, HDC paint_dc) {
  // Works in two modes: with a paint DC it draws the two texts, without one it moves the link and
  // the button. Both modes measure first, so texts and controls agree on their positions.
  RECT client;
  ::GetClientRect(hwnd, &client);
  double s = scale_of(hwnd);
  // At scale 1 a client width of 500 gives a column of 452 with 24 on either side; a width of 1200
  // gives the full 560, starting at 320.
  int column = std::min(static_cast<int>(client.right) - scaled(48, s), scaled(560, s));
  int left = (client.right - column) / 2;
  HDC dc = paint_dc ? paint_dc : ::GetDC(hwnd);
  // DT_CALCRECT draws nothing and sets the rectangle to the wrapped text. It can alter the width
  // as well, so only the heights are used afterwards.
  RECT head{left, 0, left + column, 0};
  // The previous font is put back at the end: a font still selected into a DC must not be deleted,
  // and make_fonts deletes these.
  HGDIOBJ old = ::SelectObject(dc, p->heading_font);
  ::DrawTextW(dc, p->heading.c_str(), -1, &head, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
  RECT body{left, 0, left + column, 0};
  ::SelectObject(dc, p->text_font);
  ::DrawTextW(dc, p->text.c_str(), -1, &body, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
  int gap = scaled(16, s);
  int link_h = scaled(24, s);
  int button_h = scaled(32, s);
  int total = (head.bottom - head.top) + gap + (body.bottom - body.top) + gap + link_h + gap + button_h;
  // Centred, but never closer than 24 logical pixels to the top. At scale 1 a total of 189 in a
  // height of 600 starts at 205; in a height of 200 it would start at 5, so 24 is used and the
  // lower part may be cut off.
  int top = std::max(scaled(24, s), static_cast<int>(client.bottom - total) / 2);
  if (paint_dc) {
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
    RECT h{left, top, left + column, top + (head.bottom - head.top)};
    ::SelectObject(dc, p->heading_font);
    ::DrawTextW(dc, p->heading.c_str(), -1, &h, DT_WORDBREAK | DT_CENTER);
    RECT b{left, h.bottom + gap, left + column, h.bottom + gap + (body.bottom - body.top)};
    ::SelectObject(dc, p->text_font);
    ::DrawTextW(dc, p->text.c_str(), -1, &b, DT_WORDBREAK | DT_CENTER);
  } else if (p->link) {
    // Has to add up the same parts as the painting branch, or the link would overlap the text.
    int link_top = top + (head.bottom - head.top) + gap + (body.bottom - body.top) + gap;
    // As wide as its text, so that it sits in the middle of the column.
    // LM_GETIDEALSIZE (the same message as LM_GETIDEALHEIGHT since Vista) fills in the width.
    SIZE ideal{};
    ::SendMessageW(p->link, LM_GETIDEALHEIGHT, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&ideal));
    // A few pixels are added to the measured width; if the control reports none, 200 logical
    // pixels stand in.
    int link_w = ideal.cx > 0 ? ideal.cx + scaled(4, s) : scaled(200, s);
    ::MoveWindow(p->link, (client.right - link_w) / 2, link_top, link_w, link_h, TRUE);
    if (p->retry) {
      int button_w = scaled(120, s);
      ::MoveWindow(p->retry, (client.right - button_w) / 2, link_top + link_h + gap, button_w, button_h, TRUE);
    }
  }
  ::SelectObject(dc, old);
  // A DC from BeginPaint is released by EndPaint, so only one obtained here is given back.
  if (!paint_dc) ::ReleaseDC(hwnd, dc);
}

LRESULT CALLBACK missing_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* p = reinterpret_cast<MissingPage*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!p) return ::DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    // The texts are centred, so any change of size moves them and the whole page is repainted.
    case WM_SIZE: layout_page(p, hwnd, nullptr); ::InvalidateRect(hwnd, nullptr, TRUE); return 0;
    // Child windows get this message after their parent's DPI change. Fonts come first, since the
    // layout measures with them.
    case WM_DPICHANGED_AFTERPARENT: make_fonts(p, hwnd); layout_page(p, hwnd, nullptr); return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(hwnd, &ps);
      layout_page(p, hwnd, dc);
      ::EndPaint(hwnd, &ps);
      return 0;
    }
    // Gives the link and the button the page's own background colour. The brush returned belongs
    // to the system and must not be deleted.
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      ::SetBkColor(reinterpret_cast<HDC>(wp), ::GetSysColor(COLOR_WINDOW));
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      // NM_CLICK comes from the mouse, NM_RETURN from the keyboard.
      if (hdr->hwndFrom == p->link && (hdr->code == NM_CLICK || hdr->code == NM_RETURN)) {
        if (Status st = p->backend->open_uri(kRuntimeDownloadUrl); !st) log_warn(kLogTarget, st.error().message);
        return 0;
      }
      break;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == kRetryId && HIWORD(wp) == BN_CLICKED) {
        // Posted: the retry replaces this page, which must not go while its own message runs.
        Win32Backend* backend = p->backend;
        HWND frame = ::GetParent(hwnd);
        // Captures the frame's handle, not its Win32Win: the window may be closed before the job
        // runs, and find then returns null. The backend is copied out because p may be gone by
        // that time.
        backend->post([backend, frame] {
          if (Win32Win* w = backend->find(frame)) backend->retry_webview(*w);
        });
        return 0;
      }
      break;
    // The last message a window gets, so nothing can use p after this. The struct is freed here
    // and not by hide_missing_runtime, which covers the page being destroyed along with its parent
    // too.
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      if (p->heading_font) ::DeleteObject(p->heading_font);
      if (p->text_font) ::DeleteObject(p->text_font);
      delete p;
      break;
    default: break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

bool register_window_classes() {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{sizeof wc};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = inst;
  wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // A system colour used as a class brush has to be passed as its index plus one.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.hIcon = static_cast<HICON>(::LoadImageW(inst, MAKEINTRESOURCEW(32512), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  wc.hIconSm = static_cast<HICON>(::LoadImageW(inst, MAKEINTRESOURCEW(32512), IMAGE_ICON,
                                                ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
  wc.lpszClassName = kWindowClass;
  // Both classes are needed: build_window uses the first, show_missing_runtime the second. The
  // caller gets false if either fails.
  if (!::RegisterClassExW(&wc)) return false;
  WNDCLASSEXW mc{sizeof mc};
  mc.style = CS_HREDRAW | CS_VREDRAW;
  mc.lpfnWndProc = missing_proc;
  mc.hInstance = inst;
  mc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  mc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  mc.lpszClassName = kMissingRuntimeClass;
  return ::RegisterClassExW(&mc) != 0;
}

Result<std::unique_ptr<Win32Win>> build_window(Win32Backend& backend, const WindowConfig& c) {
  auto w = std::make_unique<Win32Win>();
  w->backend = &backend;
  w->label = c.label;
  w->config = c;

  // Sized and centred for the primary monitor, where a window without a position opens.
  HMONITOR primary = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  double s = scale_of(primary);
  UINT dpi = static_cast<UINT>(std::lround(s * 96));
  SIZE outer = outer_for(nullptr, scaled(c.width, s), scaled(c.height, s), dpi);
  MONITORINFO mi{sizeof mi};
  ::GetMonitorInfoW(primary, &mi);
  const RECT& area = mi.rcWork;
  int x = area.left + ((area.right - area.left) - outer.cx) / 2;
  int y = area.top + ((area.bottom - area.top) - outer.cy) / 2;
  if (c.x && c.y) {
    x = scaled(*c.x, s);
    y = scaled(*c.y, s);
  }
  DWORD style = kStyle;
  if (!c.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME);
  if (!c.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
  if (!c.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  if (!c.decorations) style = WS_POPUP | WS_THICKFRAME | WS_CLIPCHILDREN;
  DWORD ex = c.skip_taskbar ? WS_EX_TOOLWINDOW : kExStyle;
  if (c.always_on_top) ex |= WS_EX_TOPMOST;
  std::wstring title = widen(c.title);
  // Created hidden; shown by the shell (or below, when the configuration says visible).
  HWND hwnd = ::CreateWindowExW(ex, kWindowClass, title.c_str(), style, x, y, outer.cx, outer.cy, nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) return make_error(fill("cannot create window `{}`: {}", {c.label, last_error_text()}));
  w->hwnd = hwnd;
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w.get()));
  // The DPI of the window's own monitor may differ from the primary's guess.
  if (UINT real = ::GetDpiForWindow(hwnd); real != dpi) {
    double rs = real / 96.0;
    SIZE o = outer_for(hwnd, scaled(c.width, rs), scaled(c.height, rs), real);
    ::SetWindowPos(hwnd, nullptr, 0, 0, o.cx, o.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  apply_frame_theme(hwnd);  // before the first show: no light title bar flashing by
  if (!c.closable) ::EnableMenuItem(::GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  if (c.content_protected) ::SetWindowDisplayAffinity(hwnd, WDA_EXCLUDEFROMCAPTURE);
  // Once a window exists: should the Restart Manager end the program (an installer, a Windows
  // update), it comes back, with the command line it would have from the Start menu.
  static bool restart_registered = false;
  if (!restart_registered) {
    restart_registered = true;
    if (HRESULT hr = restart_registrar(nullptr, RESTART_NO_CRASH | RESTART_NO_HANG); FAILED(hr))
      log_warn(kLogTarget, "no restart after the Restart Manager: " + hresult_text(hr));
  }
  if (c.visible) ::ShowWindow(hwnd, c.maximized ? SW_SHOWMAXIMIZED : (c.focus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE));
  else w->maximize_on_show = c.maximized;
  return w;
}

void show_missing_runtime(Win32Win& win, const std::string& why, bool missing) {
  if (win.missing_page) return;
  const AppConfig& config = win.backend->host()->config();
  auto* p = new MissingPage{win.backend, L"", L""};
  if (missing) {
    p->heading = widen("The web view runtime is missing");
    p->text = widen(config.product_name + " shows its dashboard with the Microsoft Edge WebView2 Runtime, " +
                    "which is not installed on this computer. Install the runtime, then press Try again or open " +
                    config.product_name + " again: the dashboard appears without a restart.");
  } else {
    p->heading = widen("The dashboard could not be shown again");
    p->text = widen("The Microsoft Edge WebView2 Runtime that shows " + config.product_name +
                    "'s dashboard stopped, and it could not be started again. Press Try again or open " +
                    config.product_name + " again. If this keeps happening, repair or reinstall the runtime.");
  }
  RECT client;
  ::GetClientRect(win.hwnd, &client);
  HWND page = ::CreateWindowExW(0, kMissingRuntimeClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                                client.right, client.bottom, win.hwnd, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (!page) {
    delete p;
    log_warn(kLogTarget, "cannot show the missing-runtime page: " + last_error_text());
    return;
  }
  ::SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(p));
  p->link = ::CreateWindowExW(0, WC_LINK, L"<a>Get the runtime</a>", WS_CHILD | WS_VISIBLE | WS_TABSTOP,
                              0, 0, 0, 0, page, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  p->retry = ::CreateWindowExW(0, WC_BUTTONW, L"Try again", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0,
                               0, 0, page, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kRetryId)),
                               ::GetModuleHandleW(nullptr), nullptr);
  make_fonts(p, page);
  layout_page(p, page, nullptr);
  win.missing_page = page;
  (void)why;
}

void hide_missing_runtime(Win32Win& win) {
  if (!win.missing_page) return;
  HWND page = win.missing_page;
  // Cleared before the window is destroyed, so layout_content cannot reach a page that is going
  // away.
  win.missing_page = nullptr;
  ::DestroyWindow(page);
}

// ---------------------------------------------------------------- requests

namespace {

// Moves or sizes the window as asked, in physical pixels: a DPI change on the way keeps the
// inner size (a restored size would otherwise grow or shrink by the ratio of the two DPIs).
void place(Win32Win* w, int x, int y, int cx, int cy, UINT flags) {
  RECT client;
  ::GetClientRect(w->hwnd, &client);
  // A plain move keeps the current client size. When a size is given, the frame is taken off it:
  // 1216 by 839 less a 16 by 39 frame leaves 1200 by 800.
  SIZE inner{client.right, client.bottom};
  if (!(flags & SWP_NOSIZE)) {
    SIZE frame = outer_for(w->hwnd, 0, 0, ::GetDpiForWindow(w->hwnd));
    inner = SIZE{cx - frame.cx, cy - frame.cy};
  }
  // WM_DPICHANGED reads this while SetWindowPos runs. It must be cleared afterwards, or a later
  // drag to another monitor would be forced to this size.
  w->placing = inner;
  ::SetWindowPos(w->hwnd, nullptr, x, y, cx, cy, flags | SWP_NOZORDER | SWP_NOACTIVATE);
  w->placing.reset();
}

void center_window(Win32Win* w) {
  HMONITOR m = ::MonitorFromWindow(w->hwnd, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO mi{sizeof mi};
  ::GetMonitorInfoW(m, &mi);
  RECT r;
  ::GetWindowRect(w->hwnd, &r);
  int width = r.right - r.left, height = r.bottom - r.top;
  int x = mi.rcWork.left + ((mi.rcWork.right - mi.rcWork.left) - width) / 2;
  int y = mi.rcWork.top + ((mi.rcWork.bottom - mi.rcWork.top) - height) / 2;
  // With SWP_NOSIZE the two zeros are ignored and the window keeps its size.
  place(w, x, y, 0, 0, SWP_NOSIZE);
}

// Windows hands the foreground only to the process the user last used; a program brought
// forward from the tray or a second start borrows the foreground thread's input state.
void bring_forward(HWND hwnd) {
  if (::SetForegroundWindow(hwnd)) return;
  HWND fg = ::GetForegroundWindow();
  DWORD fg_thread = fg ? ::GetWindowThreadProcessId(fg, nullptr) : 0;
  DWORD self = ::GetCurrentThreadId();
  // Zero stands for no foreground window, and a thread cannot be attached to itself; in both cases
  // the calls below are tried without attaching.
  bool attached = fg_thread && fg_thread != self && ::AttachThreadInput(self, fg_thread, TRUE);
  ::BringWindowToTop(hwnd);
  ::SetForegroundWindow(hwnd);
  ::SetFocus(hwnd);
  // Detached only if attached above; otherwise the two threads would go on sharing their input
  // state.
  if (attached) ::AttachThreadInput(self, fg_thread, FALSE);
}

void set_fullscreen(Win32Win* w, bool on) {
  // Besides saving work, this protects the saved state: a second request to turn it on would store
  // the fullscreen style and placement as the ones to return to.
  if (on == w->fullscreen) return;
  HWND hwnd = w->hwnd;
  if (on) {
    w->style_before_fullscreen = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
    ::GetWindowPlacement(hwnd, &w->before_fullscreen);
    MONITORINFO mi{sizeof mi};
    ::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi);
    ::SetWindowLongPtrW(hwnd, GWL_STYLE, w->style_before_fullscreen & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
    ::SetWindowPos(hwnd, HWND_TOP, mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right - mi.rcMonitor.left,
                   mi.rcMonitor.bottom - mi.rcMonitor.top, SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  } else {
    ::SetWindowLongPtrW(hwnd, GWL_STYLE, w->style_before_fullscreen);
    ::SetWindowPlacement(hwnd, &w->before_fullscreen);
    ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  }
  // Set last, so while the calls above send WM_MOVE and WM_SIZE the flag still holds the old
  // state.
  w->fullscreen = on;
}

}  // namespace

// Carries out one request on the window with this label. Sizes and positions in the request are
// physical pixels, while those in the configuration are logical.
Status Win32Backend::window_apply(const std::string& label, const WindowOp& op) {
  Win32Win* w = find(label);
  if (!w) return make_error(fill("window `{}` not found", {label}));
  HWND hwnd = w->hwnd;
  using K = WindowOp::Kind;
  switch (op.kind) {
    case K::Show:
      if (!::IsWindowVisible(hwnd)) {
        log_info(kLogTarget, fill("window `{}` shown{}", {label, w->maximize_on_show ? " maximized" : ""}));
        ::ShowWindow(hwnd, w->maximize_on_show ? SW_SHOWMAXIMIZED : SW_SHOW);
      }
      w->maximize_on_show = false;
      break;
    case K::Hide: ::ShowWindow(hwnd, SW_HIDE); break;
    case K::Minimize: ::ShowWindow(hwnd, SW_MINIMIZE); break;
    case K::Unminimize:
      // SW_RESTORE on a window that is maximized and not minimized would take it out of the
      // maximized state, hence the test.
      if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
      break;
    // SW_MAXIMIZE shows and activates a hidden window: a hidden one keeps it for its show.
    case K::Maximize:
      if (::IsWindowVisible(hwnd)) ::ShowWindow(hwnd, SW_MAXIMIZE);
      else w->maximize_on_show = true;
      break;
    case K::Unmaximize:
      // Drops a wish saved while the window was hidden, so that its next Show opens it at normal
      // size.
      w->maximize_on_show = false;
      if (::IsZoomed(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
      break;
    case K::ToggleMaximize:
      if (::IsWindowVisible(hwnd)) ::ShowWindow(hwnd, ::IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE);
      else w->maximize_on_show = !w->maximize_on_show;
      break;
    case K::SetFocus:
      if (!::IsWindowVisible(hwnd)) return make_error("a hidden window cannot take the focus");
      // Brought forward again (the tray, a second start): a runtime installed since the
      // missing-runtime page came up is picked up now.
      if (w->brought_forward && w->missing_page) retry_webview(*w);
      // The first SetFocus only sets this flag; the retry above starts with the second.
      w->brought_forward = true;
      bring_forward(hwnd);
      break;
    case K::SetTitle: ::SetWindowTextW(hwnd, widen(op.text).c_str()); break;
    case K::SetFullscreen: set_fullscreen(w, op.flag); break;
    case K::RequestUserAttention: {
      // Stopping is the default, so a request without an attention type ends any flashing.
      FLASHWINFO f{sizeof f, hwnd, FLASHW_STOP, 0, 0};
      if (op.attention == UserAttentionType::Critical) {
        f.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;  // until the window comes to the foreground
      } else if (op.attention == UserAttentionType::Informational) {
        f.dwFlags = FLASHW_TRAY;
        f.uCount = 1;
      }
      // A request to stop goes through even when the window is in the foreground.
      if (op.attention && ::GetForegroundWindow() == hwnd) break;  // a focused window needs none
      ::FlashWindowEx(&f);
      break;
    }
    case K::SetSize: {
      if (op.width == 0 || op.height == 0) return make_error("a window size must not be zero");
      // The request names the inner size, while SetWindowPos takes the outer one.
      SIZE o = outer_for(hwnd, static_cast<int>(op.width), static_cast<int>(op.height), ::GetDpiForWindow(hwnd));
      place(w, 0, 0, o.cx, o.cy, SWP_NOMOVE);
      break;
    }
    case K::SetPosition: place(w, op.x, op.y, 0, 0, SWP_NOSIZE); break;
    case K::Center: center_window(w); break;
    // DestroyWindow runs WM_DESTROY before it returns, and that deletes w, so nothing after this
    // may touch it.
    case K::Destroy: ::DestroyWindow(hwnd); break;
  }
  return ok_status();
}

Result<WindowSnapshot> Win32Backend::window_snapshot(const std::string& label) {
  Win32Win* w = find(label);
  if (!w) return make_error(fill("window `{}` not found", {label}));
  HWND hwnd = w->hwnd;
  WindowSnapshot snap;
  int n = ::GetWindowTextLengthW(hwnd);
  std::wstring title(static_cast<std::size_t>(n) + 1, L'\0');
  ::GetWindowTextW(hwnd, title.data(), n + 1);
  title.resize(static_cast<std::size_t>(n));
  snap.title = narrow(title);
  snap.scale_factor = scale_of(hwnd);
  snap.visible = ::IsWindowVisible(hwnd);
  snap.minimized = ::IsIconic(hwnd);
  snap.maximized = ::IsZoomed(hwnd) || w->maximize_on_show;
  snap.fullscreen = w->fullscreen;
  snap.focused = ::GetForegroundWindow() == hwnd;
  RECT outer;
  if (snap.minimized) {
    // A minimized window's rectangle is off-screen: the one it comes back to counts.
    WINDOWPLACEMENT wp{sizeof wp};
    ::GetWindowPlacement(hwnd, &wp);
    outer = wp.rcNormalPosition;
  } else {
    ::GetWindowRect(hwnd, &outer);
  }
  snap.outer_x = outer.left;
  snap.outer_y = outer.top;
  snap.outer_width = static_cast<std::uint32_t>(outer.right - outer.left);
  snap.outer_height = static_cast<std::uint32_t>(outer.bottom - outer.top);
  RECT client;
  ::GetClientRect(hwnd, &client);
  POINT origin{0, 0};
  ::ClientToScreen(hwnd, &origin);
  if (snap.minimized) {
    SIZE frame = outer_for(hwnd, 0, 0, ::GetDpiForWindow(hwnd));
    snap.inner_width = static_cast<std::uint32_t>(std::max<LONG>(0, snap.outer_width - frame.cx));
    snap.inner_height = static_cast<std::uint32_t>(std::max<LONG>(0, snap.outer_height - frame.cy));
    snap.inner_x = snap.outer_x;
    snap.inner_y = snap.outer_y;
  } else {
    snap.inner_x = origin.x;
    snap.inner_y = origin.y;
    snap.inner_width = static_cast<std::uint32_t>(client.right);
    snap.inner_height = static_cast<std::uint32_t>(client.bottom);
  }
  LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
  snap.decorated = (style & WS_CAPTION) != 0 || w->fullscreen;
  snap.resizable = (style & WS_THICKFRAME) != 0 || w->fullscreen;
  snap.maximizable = w->config.maximizable;
  snap.minimizable = w->config.minimizable;
  snap.closable = w->config.closable;
  snap.always_on_top = (::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  snap.enabled = ::IsWindowEnabled(hwnd);
  // Apps follow the user's app theme: 0 in AppsUseLightTheme means dark.
  if (auto light = apps_light_theme()) snap.theme = *light ? "light" : "dark";
  return snap;
}

bool apps_use_dark_theme() { return !apps_light_theme().value_or(true); }

void set_restart_registrar(RestartRegistrar registrar) { restart_registrar = registrar; }

void apply_frame_theme(HWND hwnd, bool changed) {
  const BOOL dark = apps_use_dark_theme();
  // 20 since Windows 10 20H1 (DWMWA_USE_IMMERSIVE_DARK_MODE); 19 on the releases before it.
  if (FAILED(::DwmSetWindowAttribute(hwnd, 20, &dark, sizeof dark))) ::DwmSetWindowAttribute(hwnd, 19, &dark, sizeof dark);
  // A shown title bar keeps its old colours until its frame is drawn anew.
  if (changed && ::IsWindowVisible(hwnd))
    ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE);
}

}  // namespace tarvex::shell::win32

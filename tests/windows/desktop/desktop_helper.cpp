// Drives the program's windows from another process under wine, as the desktop would: the
// notification area's callback messages, a click on the missing-runtime page's link, keys for
// an open popup menu, and the default button of a message box.
//   desktop_helper tray left|right|double
//   desktop_helper click-link
//   desktop_helper menu-last          (chooses the last item of the open popup menu)
//   desktop_helper press-default TITLE
// Prints what it did; ends 1 with a reason when the window it needs never appears.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The backend's names (src/shell/backend/win32/win32_internal.hpp); the helper is their outside reader.
constexpr wchar_t kWindowClass[] = L"TarvexDidozaWindow";
constexpr wchar_t kTrayClass[] = L"TarvexDidozaTray";
constexpr wchar_t kMissingRuntimeClass[] = L"TarvexDidozaMissingRuntime";
constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kFirstIcon = 1;

template <class F>
HWND wait_window(F find) {
  for (int i = 0; i < 300; ++i) {  // 30 s
    if (HWND h = find()) return h;
    ::Sleep(100);
  }
  return nullptr;
}

int fail(const char* why) {
  std::printf("failed: %s\n", why);
  return 1;
}

void tray_event(HWND tray, UINT event) {
  // Version 4: the anchor point in wParam, the event and the icon in lParam.
  ::PostMessageW(tray, kTrayCallback, MAKEWPARAM(200, 10), MAKELPARAM(event, kFirstIcon));
  ::Sleep(50);
}

int tray(const wchar_t* what) {
  HWND tray = wait_window([] { return ::FindWindowW(kTrayClass, nullptr); });
  if (!tray) return fail("no tray window");
  if (std::wcscmp(what, L"left") == 0) {
    tray_event(tray, WM_LBUTTONDOWN);
    tray_event(tray, WM_LBUTTONUP);
    tray_event(tray, NIN_SELECT);
  } else if (std::wcscmp(what, L"right") == 0) {
    tray_event(tray, WM_RBUTTONDOWN);
    tray_event(tray, WM_RBUTTONUP);
    tray_event(tray, WM_CONTEXTMENU);
  } else if (std::wcscmp(what, L"double") == 0) {
    tray_event(tray, WM_LBUTTONDOWN);
    tray_event(tray, WM_LBUTTONUP);
    tray_event(tray, WM_LBUTTONDBLCLK);
    tray_event(tray, WM_LBUTTONUP);
  } else {
    return fail("unknown tray event");
  }
  std::printf("tray %ls sent\n", what);
  return 0;
}

int click_link() {
  HWND link = wait_window([] {
    HWND w = ::FindWindowW(kWindowClass, nullptr);
    HWND page = w ? ::FindWindowExW(w, nullptr, kMissingRuntimeClass, nullptr) : nullptr;
    return page ? ::FindWindowExW(page, nullptr, L"SysLink", nullptr) : nullptr;
  });
  if (!link) return fail("no link on the missing-runtime page");
  RECT r;
  ::GetClientRect(link, &r);
  LPARAM at = MAKELPARAM(6, r.bottom / 2);
  ::PostMessageW(link, WM_LBUTTONDOWN, MK_LBUTTON, at);
  ::PostMessageW(link, WM_LBUTTONUP, 0, at);
  std::printf("link clicked\n");
  return 0;
}

int menu_last() {
  HWND menu = wait_window([] {
    HWND m = ::FindWindowW(L"#32768", nullptr);
    return m && ::IsWindowVisible(m) ? m : nullptr;
  });
  if (!menu) return fail("no popup menu");
  // From no selection, Up selects the last item; Return chooses it.
  ::PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
  ::PostMessageW(menu, WM_KEYUP, VK_UP, 0);
  ::Sleep(100);
  ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  ::PostMessageW(menu, WM_KEYUP, VK_RETURN, 0);
  std::printf("menu last item chosen\n");
  return 0;
}

int press_default(const wchar_t* title) {
  HWND dialog = wait_window([title] {
    HWND d = ::FindWindowW(L"#32770", title);
    return d && ::IsWindowVisible(d) ? d : nullptr;
  });
  if (!dialog) return fail("no dialog with that title");
  ::Sleep(200);  // the dialog sets its default button once it has drawn itself
  LRESULT def = ::SendMessageW(dialog, DM_GETDEFID, 0, 0);
  if (HIWORD(def) != DC_HASDEFID) return fail("the dialog has no default button");
  HWND button = ::GetDlgItem(dialog, LOWORD(def));
  wchar_t text[256] = L"";
  if (button) ::GetWindowTextW(button, text, 256);
  std::printf("default button: %ls\n", text);
  std::fflush(stdout);
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(LOWORD(def), BN_CLICKED), reinterpret_cast<LPARAM>(button));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return fail("usage: desktop_helper tray|click-link|menu-last|press-default ...");
  std::wstring cmd = argv[1];
  int rc = 2;
  if (cmd == L"tray" && argc > 2) rc = tray(argv[2]);
  else if (cmd == L"click-link") rc = click_link();
  else if (cmd == L"menu-last") rc = menu_last();
  else if (cmd == L"press-default" && argc > 2) rc = press_default(argv[2]);
  else rc = fail("unknown command");
  std::fflush(stdout);
  return rc;
}

// Drives the program's windows from another process under wine, as the desktop would: the
// notification area's callback messages, a click on the missing-runtime page's link, keys for
// an open popup menu, and the default button of a message box.
//   desktop_helper tray left|right|double|balloon-click|balloon-timeout
//   desktop_helper click-link
//   desktop_helper menu-last          (chooses the last item of the open popup menu)
//   desktop_helper press-default TITLE
//   desktop_helper click-retry        (the missing-runtime page's "Try again")
//   desktop_helper count-windows      (the program's windows and missing-runtime pages)
//   desktop_helper end-session main|tray logoff|closeapp|shutdown
// Prints what it did; ends 1 with a reason when the window it needs never appears.
#include <windows.h>
#include <shellapi.h>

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
  } else if (std::wcscmp(what, L"balloon-click") == 0) {
    tray_event(tray, NIN_BALLOONUSERCLICK);
  } else if (std::wcscmp(what, L"balloon-timeout") == 0) {
    tray_event(tray, NIN_BALLOONTIMEOUT);
  } else {
    return fail("unknown tray event");
  }
  std::printf("tray %ls sent\n", what);
  return 0;
}

HWND missing_page() {
  HWND w = ::FindWindowW(kWindowClass, nullptr);
  return w ? ::FindWindowExW(w, nullptr, kMissingRuntimeClass, nullptr) : nullptr;
}

int click_link() {
  HWND link = wait_window([] {
    HWND page = missing_page();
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

int click_retry() {
  HWND button = wait_window([] {
    HWND page = missing_page();
    return page ? ::FindWindowExW(page, nullptr, L"Button", L"Try again") : nullptr;
  });
  if (!button) return fail("no Try again button on the missing-runtime page");
  ::PostMessageW(button, BM_CLICK, 0, 0);
  std::printf("retry clicked\n");
  return 0;
}

BOOL CALLBACK count_frame(HWND hwnd, LPARAM data) {
  wchar_t name[64] = L"";
  ::GetClassNameW(hwnd, name, 64);
  if (std::wcscmp(name, kWindowClass) != 0) return TRUE;
  auto* counts = reinterpret_cast<int*>(data);
  ++counts[0];
  for (HWND page = nullptr; (page = ::FindWindowExW(hwnd, page, kMissingRuntimeClass, nullptr));) ++counts[1];
  return TRUE;
}

int count_windows() {
  int counts[2] = {0, 0};
  ::EnumWindows(count_frame, reinterpret_cast<LPARAM>(counts));
  std::printf("windows %d pages %d\n", counts[0], counts[1]);
  return 0;
}

// As the session manager or the Restart Manager would: the query, then the end.
int end_session(const wchar_t* which, const wchar_t* why) {
  HWND target = wait_window([which] {
    return ::FindWindowW(std::wcscmp(which, L"tray") == 0 ? kTrayClass : kWindowClass, nullptr);
  });
  if (!target) return fail("no window of the program");
  LPARAM reason = std::wcscmp(why, L"logoff") == 0     ? static_cast<LPARAM>(ENDSESSION_LOGOFF)
                  : std::wcscmp(why, L"closeapp") == 0 ? static_cast<LPARAM>(ENDSESSION_CLOSEAPP)
                                                       : 0;
  DWORD_PTR answer = 0;
  if (!::SendMessageTimeoutW(target, WM_QUERYENDSESSION, 0, reason, SMTO_BLOCK, 10000, &answer))
    return fail("no answer to WM_QUERYENDSESSION");
  std::printf("query answered %s\n", answer ? "TRUE" : "FALSE");
  std::fflush(stdout);
  // The program may end inside this call: no answer is expected.
  ::SendMessageTimeoutW(target, WM_ENDSESSION, TRUE, reason, SMTO_BLOCK, 10000, &answer);
  std::printf("session ended\n");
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
  else if (cmd == L"click-retry") rc = click_retry();
  else if (cmd == L"count-windows") rc = count_windows();
  else if (cmd == L"end-session" && argc > 3) rc = end_session(argv[2], argv[3]);
  else rc = fail("unknown command");
  std::fflush(stdout);
  return rc;
}

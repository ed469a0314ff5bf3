// Decisions of the backend that need no window of their own: the program's identity, the
// placement arithmetic across DPIs, what the notification area's balloon messages mean and
// which form of a tray icon it shows.
#include "shell/backend/win32/win32_internal.hpp"

#include <shellapi.h>
#include <shobjidl.h>

#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::win32 {

HRESULT set_app_identity(const std::string& identifier) {
  return ::SetCurrentProcessExplicitAppUserModelID(app_user_model_id(identifier).c_str());
}

RECT rect_after_dpi_change(const RECT& suggested, const std::optional<SIZE>& placing_inner, SIZE frame) {
  if (!placing_inner) return suggested;
  return RECT{suggested.left, suggested.top, suggested.left + placing_inner->cx + frame.cx,
              suggested.top + placing_inner->cy + frame.cy};
}

std::optional<NotificationEvent::Kind> balloon_event(UINT tray_event) {
  switch (tray_event) {
    case NIN_BALLOONUSERCLICK: return NotificationEvent::Kind::Click;
    case NIN_BALLOONTIMEOUT:  // timed out, or the user closed it
    case NIN_BALLOONHIDE:     // gone with its icon
      return NotificationEvent::Kind::Close;
    default: return std::nullopt;
  }
}

HICON tray_icon_shown(const TrayIcons& icons, bool attention) {
  return attention && icons.attention ? icons.attention : icons.plain;
}

BalloonStep balloon_step(BalloonRoute& route, UINT tray_event) {
  BalloonStep step;
  if (tray_event == NIN_BALLOONSHOW) {
    route.after_open = false;
    return step;
  }
  auto kind = balloon_event(tray_event);
  if (!kind) return step;
  if (*kind == NotificationEvent::Kind::Click) {
    // Windows names no balloon in a click: it is the latest one's, on screen or in the Action Center.
    step.click = true;
    route.after_open = false;
  } else if (route.after_open) {
    return step;
  }
  step.close = !route.closed;
  route.closed = true;
  return step;
}

}  // namespace tarvex::shell::win32

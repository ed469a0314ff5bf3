// Decisions of the backend that need no window of their own: the program's identity and the
// placement arithmetic across DPIs.
#include "shell/backend/win32/win32_internal.hpp"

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

}  // namespace tarvex::shell::win32

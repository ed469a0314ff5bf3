// The desktop backend of Windows builds: Win32 windows, the notification area, message boxes,
// the system's opener, and WebView2 behind WebViewHost.
#pragma once

#include <memory>

#include "shell/backend.hpp"

namespace tarvex::shell::win32 {

std::unique_ptr<Backend> make_win32_backend();

}  // namespace tarvex::shell::win32

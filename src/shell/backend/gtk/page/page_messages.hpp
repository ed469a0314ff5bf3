// Messages between the desktop backend and its extension in the page process (page_extension.cpp).
#pragma once

namespace tarvex::shell::gtk {

// The window has stayed hidden for a while: the page's dead script objects and the memory the
// process no longer uses can go back to the system. The page itself keeps running.
inline constexpr const char* kReleaseMemoryMessage = "tarvex.release-memory";

}  // namespace tarvex::shell::gtk

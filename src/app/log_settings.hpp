// The program's log: what reaches it and where it is written.
#pragma once

#include "shell/services/log/log_service.hpp"

namespace tarvex::app {

// The target of every line the program's own code writes.
inline constexpr const char* kLogTarget = "tarvex_vision_desktop_lib";

// Info and above for every target, to standard output and to "<product name>.log" in
// <local data>/<identifier>/logs (both taken from the manifest when the service starts);
// a file that would pass 40000 bytes is deleted and begun afresh.
shell::LogSettings log_settings();

}  // namespace tarvex::app

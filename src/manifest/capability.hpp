// The program's one capability: which shell commands page script in the window `main`
// may call, from the program's own local content and from the dashboard's origins.
#pragma once

#include "shell/config.hpp"

namespace tarvex::manifest {

shell::Capability dashboard_access();

}  // namespace tarvex::manifest

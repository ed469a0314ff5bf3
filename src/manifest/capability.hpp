// The one capability of the program: what page script in `main` may call.
#pragma once

#include "shell/config.hpp"

namespace tarvex::manifest {

shell::Capability dashboard_access();

}  // namespace tarvex::manifest

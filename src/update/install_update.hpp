// The host command install_update: installs the downloaded release held in PendingUpdate.
#pragma once

#include "shell/invoke.hpp"

namespace tarvex::update {

// Answers the call, or ends or restarts the process once the installer has taken over.
void install_update(shell::Invoke& invoke);

}  // namespace tarvex::update

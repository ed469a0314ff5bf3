// The update monitor: once per run, a delay, one check, one download, two events, PendingUpdate.
#pragma once

#include <cstdint>

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace tarvex::update {

// Registers the shell's update service (settings from the manifest's plugins["updater"]).
shell::Status register_update_service(const shell::AppHandle& app);

// One linear pass. The program waits 15000 ms (a test build may set a shorter delay).
void run_update_monitor(const shell::AppHandle& app, std::uint64_t delay_ms = 15000);

// Starts the monitor as a detached task on the runtime, with the compiled-in delay; nobody
// awaits it.
void spawn_update_monitor(const shell::AppHandle& app);

}  // namespace tarvex::update

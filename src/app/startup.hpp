// The program's entry: composing the shell, the setup step, and a failed start.
#pragma once

#include <functional>
#include <memory>

#include "manifest/manifest.hpp"
#include "shell/backend.hpp"
#include "shell/builder.hpp"

namespace tarvex::app {

// Start-up steps 1 to 3: the builder with the seven services in order and the three handlers.
shell::Builder compose();

// The setup step's four steps, each replaceable so that tests can watch their order.
struct SetupSteps {
  std::function<shell::Status(const shell::AppHandle&)> register_update_service;
  std::function<shell::Status(const shell::AppHandle&)> build_tray;
  std::function<void(const shell::AppHandle&)> spawn_show_main_window_later;
  std::function<void(const shell::AppHandle&)> spawn_update_monitor;
};
SetupSteps default_setup_steps();
shell::Status setup_app_with(const shell::AppHandle& app, const SetupSteps& steps);
shell::Status setup_app(const shell::AppHandle& app);

// Step 4: the manifest, built on a thread with an 8 MiB stack that is joined.
manifest::AppManifest build_manifest_on_large_stack();

// Steps 5 to 7 with a given builder, config and backend; does not return.
[[noreturn]] void start(shell::Builder& builder, shell::AppConfig config, std::unique_ptr<shell::Backend> backend);

// Steps 1 to 7 on the backend of this build; does not return.
[[noreturn]] void run_program();

}  // namespace tarvex::app

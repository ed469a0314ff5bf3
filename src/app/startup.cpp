/*
 * Puts the shell together and runs it. run_program composes the builder, builds the manifest, then
 * passes the builder and the manifest's config to start. compose only registers setup_app and the
 * other handlers; the shell calls them later. setup_app delegates to setup_app_with, which takes
 * its steps as a parameter, so the sequence can run with other steps.
 */
#include "app/startup.hpp"

#include <memory>
#include <string>
#include <thread>

#include "app/log_settings.hpp"
#include "app/window_control.hpp"
#include "shell/fatal.hpp"
#include "shell/private_files.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/services/dialog/dialog.hpp"
#include "shell/services/log/log_service.hpp"
#include "shell/services/notification/notification.hpp"
#include "shell/services/opener/opener.hpp"
#include "shell/services/process/process.hpp"
#include "shell/services/single_instance/single_instance.hpp"
#include "shell/services/window_state/window_state.hpp"
#include "tray/host_commands.hpp"
#include "update/update_monitor.hpp"
#include "tray/tray.hpp"

namespace tarvex::app {

shell::Builder compose() {
  shell::Builder builder;
  builder.service(std::make_shared<shell::LogService>(log_settings()))
      .service(std::make_shared<shell::SingleInstanceService>(handle_second_instance))
      .service(std::make_shared<shell::WindowStateService>(shell::WindowStateSettings{
          shell::kStateSize | shell::kStatePosition | shell::kStateMaximized, ".window-state.json", {}}))
      .service(std::make_shared<shell::NotificationService>())
      .service(std::make_shared<shell::ProcessService>())
      .service(std::make_shared<shell::OpenerService>())
      .service(std::make_shared<shell::DialogService>());
  builder.invoke_handler(tray::dispatch_host_command)
      .setup(setup_app)
      .on_window_event(handle_window_event);
  return builder;
}

SetupSteps default_setup_steps() {
  // The order must match the fields of SetupSteps. The third step sleeps 900 ms by default, so it
  // is spawned instead of holding up setup; the task keeps its own copy of app.
  return SetupSteps{
      update::register_update_service,
      tray::build_tray,
      [](const shell::AppHandle& app) { app.spawn([app] { show_main_window_later(app); }); },
      update::spawn_update_monitor,
  };
}

shell::Status setup_app_with(const shell::AppHandle& app, const SetupSteps& steps) {
  // An error here or from the tray step ends setup at once: no window task and no update monitor
  // are started. The two later steps return nothing and cannot fail setup.
  if (auto r = steps.register_update_service(app); !r) return r;
  if (auto r = steps.build_tray(app); !r) return r;
  if (app.get_window(manifest::kMainLabel)) steps.spawn_show_main_window_later(app);
  steps.spawn_update_monitor(app);
  return {};
}

shell::Status setup_app(const shell::AppHandle& app) { return setup_app_with(app, default_setup_steps()); }

manifest::AppManifest build_manifest_on_large_stack() {
  constexpr std::size_t kStack = 8388608;
  manifest::AppManifest result;
  // Capturing result by reference works because the thread is joined before this function returns.
  auto r = shell::run_on_thread_with_stack(kStack, [&result] { result = manifest::build_app_manifest(); });
  if (!r) shell::fail_fast("unable to create thread with 8MiB stack: " + r.error().message);
  return result;
}

void start(shell::Builder& builder, shell::AppConfig config, std::unique_ptr<shell::Backend> backend) {
  auto shell = builder.build(std::move(config), std::move(backend));
  if (!shell) shell::fail_fast("Tarvex Didoza could not start: " + shell.error().message);
  shell.value().run();
}

void run_program() {
  // Before any file or engine process exists.
  shell::private_files::restrict_new_files();
  shell::Builder builder = compose();
  manifest::AppManifest manifest = build_manifest_on_large_stack();
  // Reads the identifier before the next line moves config out of the manifest; swapping the two
  // would read a moved-from string.
  shell::private_files::tighten_program_folders(manifest.config.identifier);
  start(builder, std::move(manifest.config), shell::make_default_backend());
}

}  // namespace tarvex::app

/*
 * Looks for a newer release once, downloads it and leaves it in application state for
 * `install_update` to pick up. Each failure is logged and ends the pass, so nothing reaches the
 * caller, and the page is told only of a found release and a finished download.
 */
#include "update/update_monitor.hpp"

#include "tarvex/settings.hpp"

#include <memory>

#include "app/log_settings.hpp"
#include "shell/log.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/services/updater/updater.hpp"
#include "update/pending_update.hpp"

namespace tarvex::update {

using shell::fill;

shell::Status register_update_service(const shell::AppHandle& app) {
  return app.register_service(std::make_shared<shell::UpdaterService>());
}

void run_update_monitor(const shell::AppHandle& app, std::uint64_t delay_ms) {
  // A copy the package manager installed cannot replace its own files; it never checks.
  if (auto elsewhere = shell::UpdaterService::updated_elsewhere()) {
    shell::log_info(app::kLogTarget, *elsewhere);
    return;
  }
  shell::sleep_ms(delay_ms);

  auto service = app.service<shell::UpdaterService>();
  // A missing service becomes the same kind of error as an unavailable updater, so one branch logs
  // both.
  auto updater = service ? service->updater()
                         : shell::Result<std::shared_ptr<shell::Updater>>(
                               shell::make_error("the update service is not registered"));
  if (!updater) {
    shell::log_info(app::kLogTarget, fill("updater not available: {}", {updater.error().message}));
    return;
  }

  auto checked = updater.value()->check();
  if (!checked) {
    shell::log_info(app::kLogTarget, fill("update check failed: {}", {checked.error().message}));
    return;
  }
  // The result has two layers: a failed check was handled above, and a successful one holding no
  // release means there is nothing newer.
  if (!checked.value()) {
    shell::log_info(app::kLogTarget, "up to date");
    return;
  }
  shell::Release release = std::move(*checked.value());
  shell::log_info(app::kLogTarget, fill("update {} available", {release.version}));
  (void)app.emit("update-available", shell::json(release.version));

  // No progress handling: the page hears only of the finished, verified package.
  auto bytes = updater.value()->download(release, {}, {});
  if (!bytes) {
    shell::log_warn(app::kLogTarget, fill("update download failed: {}", {bytes.error().message}));
    return;
  }
  (void)app.emit("update-ready", shell::json(release.version));

  auto pending = std::make_shared<PendingUpdate>();
  // Filled before it is handed to the application, so no other thread can see it half-built and
  // its mutex is not needed yet. The release is moved last because the events above read its
  // version.
  pending->update.emplace(std::move(release), std::move(bytes).value());
  app.manage(std::move(pending));
}

void spawn_update_monitor(const shell::AppHandle& app) {
  // Captures the handle by value, since the task outlives this call.
  app.spawn([app] { run_update_monitor(app, settings::kUpdateCheckDelayMs); });
}

}  // namespace tarvex::update

#include "update/install_update.hpp"

#include "shell/app.hpp"
#include "shell/services/updater/updater.hpp"
#include "update/pending_update.hpp"

namespace tarvex::update {

void install_update(shell::Invoke& invoke) {
  shell::AppHandle app = invoke.app_handle();
  auto pending = app.try_state<PendingUpdate>();
  if (!pending) return invoke.resolve(nullptr);

  std::unique_lock lock(pending->mutex);
  if (!pending->update) {
    lock.unlock();
    return invoke.resolve(nullptr);
  }
  // Taken out for good: a failed install is not offered again in this run.
  auto [release, bytes] = std::move(*pending->update);
  pending->update.reset();

  // Still under the lock, so a second request waits and then finds the record empty.
  auto service = app.service<shell::UpdaterService>();
  auto updater = service ? service->updater()
                         : shell::Result<std::shared_ptr<shell::Updater>>(
                               shell::make_error("the update service is not registered"));
  shell::Status installed = updater ? updater.value()->install(release, bytes) : shell::Status(updater.error());
  if (installed) app.restart();

  std::string text = installed.error().message;
  bytes.clear();
  bytes.shrink_to_fit();
  lock.unlock();
  invoke.reject(text);
}

}  // namespace tarvex::update

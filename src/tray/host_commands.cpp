/*
 * Matches the command name against four strings in turn. Three commands are carried out and
 * answered here, while `install_update` is handed the call and answers it itself.
 */
#include "tray/host_commands.hpp"

#include "tray/status_text.hpp"
#include "tray/tray.hpp"
#include "update/install_update.hpp"

namespace tarvex::tray {

void set_status(const shell::AppHandle& app, const std::string& text) {
  auto icon = app.tray_by_id(kTrayId);
  // A missing icon is not an error: the page's call still resolves with null.
  if (!icon) return;
  (void)icon->set_tooltip(tooltip_for_status(text));
}

void attention(const shell::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->request_user_attention(shell::UserAttentionType::Critical);
}

std::string version(const shell::AppHandle& app) { return app.package_version(); }

bool dispatch_host_command(shell::Invoke& invoke) {
  const std::string& name = invoke.command();
  if (name == "set_status") {
    auto text = invoke.arg<std::string>("text");
    // A bad argument rejects the call but returns true, because the command was recognised and has
    // been answered.
    if (!text) {
      invoke.reject(text.error().message);
      return true;
    }
    set_status(invoke.app_handle(), text.value());
    invoke.resolve(nullptr);
    return true;
  }
  if (name == "attention") {
    attention(invoke.app_handle());
    invoke.resolve(nullptr);
    return true;
  }
  if (name == "version") {
    invoke.resolve(version(invoke.app_handle()));
    return true;
  }
  if (name == "install_update") {
    update::install_update(invoke);
    return true;
  }
  // The call is untouched here, so the caller still has to answer it.
  return false;
}

}  // namespace tarvex::tray

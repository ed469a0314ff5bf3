// Tray icons as StatusNotifierItems over the D-Bus session bus, menus over dbusmenu.
// Runs on the GLib main-loop thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/result.hpp"
#include "shell/tray.hpp"

namespace tarvex::shell::gtk {

class SniTray {
 public:
  using IconEventFn = std::function<void(const TrayIconEvent&)>;
  using MenuEventFn = std::function<void(const std::string& item_id)>;
  // The host's activation token for the click or menu event that follows (ProvideXdgActivationToken).
  using TokenFn = std::function<void(const std::string& token)>;

  SniTray(IconEventFn on_icon, MenuEventFn on_menu, TokenFn on_token);
  ~SniTray();

  // Without a watcher on the bus the icon still exists and registers when one appears.
  Status create(const TraySpec& spec);
  Status update(const TraySpec& spec);
  Status remove(const std::string& id);
  // Registered with a StatusNotifierWatcher while a StatusNotifierHost is registered with it:
  // a tray on the desktop shows the icon. A watcher alone (GNOME's extension turned off,
  // a panel without its tray applet) shows nothing.
  bool hosted(const std::string& id) const;
  // Whether a StatusNotifierHost is registered with the watcher now.
  bool host_present() const;
  // Icons that show `image` name the installed icon `icon_name` too (IconName), and give
  // `sizes` (the same icon at other sizes, smallest first) as their pixels.
  void name_icon(const Image& image, std::string icon_name, std::vector<Image> sizes = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::shell::gtk

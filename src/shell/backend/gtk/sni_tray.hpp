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

  SniTray(IconEventFn on_icon, MenuEventFn on_menu);
  ~SniTray();

  // Without a watcher on the bus the icon still exists and registers when one appears.
  Status create(const TraySpec& spec);
  Status update(const TraySpec& spec);
  Status remove(const std::string& id);
  // Registered with a StatusNotifierWatcher, that is shown by a tray.
  bool hosted(const std::string& id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::shell::gtk

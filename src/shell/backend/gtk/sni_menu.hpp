// A tray menu exported over com.canonical.dbusmenu (libdbusmenu-glib). Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/menu.hpp"

typedef struct _DbusmenuServer DbusmenuServer;

namespace tarvex::shell::gtk::sni {

class SniMenu {
 public:
  // Called from an idle callback after the host's Event call has been answered.
  using ActivateFn = std::function<void(const std::string& item_id)>;

  SniMenu(std::string object_path, std::weak_ptr<ActivateFn> on_activate);
  ~SniMenu();
  SniMenu(const SniMenu&) = delete;
  SniMenu& operator=(const SniMenu&) = delete;

  const std::string& object_path() const { return path_; }
  // Replaces the exported layout with `menu`.
  void set(const MenuModel& menu);

 private:
  std::string path_;
  std::weak_ptr<ActivateFn> on_activate_;
  DbusmenuServer* server_ = nullptr;
};

}  // namespace tarvex::shell::gtk::sni

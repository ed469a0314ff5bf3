// Menus and menu items. Items are shared models: a change made to an item after it is
// placed in a menu reaches whatever shows that menu (a tray icon, a window, a popup).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/image.hpp"
#include "shell/result.hpp"

namespace tarvex::shell {

class AppHandle;

enum class MenuItemKind { Normal, Check, Separator, Submenu, Predefined, Icon };

struct ImageShare;

struct MenuItemModel {
  std::string id;  // what menu events carry; the shell's own unique id for an item page script made
  std::string owner;    // the window whose page made it; empty: the program's own
  std::string page_id;  // the id page script gave it and sees
  MenuItemKind kind = MenuItemKind::Normal;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::optional<Image> icon;
  std::shared_ptr<ImageShare> icon_share;  // the page's image budget, when page script gave the icon
  std::string predefined;  // Predefined: "Separator", "Copy", ...
  std::vector<std::shared_ptr<MenuItemModel>> children;  // Submenu
};

struct MenuModel {
  std::string id;
  std::vector<std::shared_ptr<MenuItemModel>> items;
};

// What a program builds a tray menu from.
class MenuItem {
 public:
  static Result<MenuItem> with_id(const AppHandle& app, std::string id, std::string text, bool enabled,
                                  std::optional<std::string> accelerator);
  static Result<MenuItem> separator(const AppHandle& app);

  const std::string& id() const { return model_->id; }
  std::shared_ptr<MenuItemModel> model() const { return model_; }

  explicit MenuItem(std::shared_ptr<MenuItemModel> model) : model_(std::move(model)) {}

 private:
  std::shared_ptr<MenuItemModel> model_;
};

class Menu {
 public:
  static Result<Menu> with_items(const AppHandle& app, const std::vector<MenuItem>& items);

  std::shared_ptr<MenuModel> model() const { return model_; }
  explicit Menu(std::shared_ptr<MenuModel> model) : model_(std::move(model)) {}

 private:
  std::shared_ptr<MenuModel> model_;
};

struct MenuEvent {
  std::string id;  // the chosen item's id
};

}  // namespace tarvex::shell

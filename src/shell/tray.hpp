// Tray icons, owned by the shell and found again by id.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/image.hpp"
#include "shell/menu.hpp"
#include "shell/result.hpp"

namespace tarvex::shell {

class AppHandle;
class TrayIcon;
namespace detail { struct Core; }

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

// One struct serves all kinds, and its defaults read as a released left click. Check `kind` before
// the button fields, or an event that leaves them unset looks like a click.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;
  MouseButton button = MouseButton::Left;            // Click, DoubleClick
  MouseButtonState button_state = MouseButtonState::Up;  // Click
  double x = 0, y = 0;
};

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const TrayIcon&, const TrayIconEvent&)>;

// Everything the backend needs to show one icon.
struct TraySpec {
  std::string id;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::shared_ptr<MenuModel> menu;
  bool show_menu_on_left_click = true;
  bool visible = true;
  bool icon_as_template = false;
  // A hidden window of the same label asked for the user's attention: the icon says so
  // until that window is shown.
  bool attention = false;
};

// Setters return the builder so that calls can be chained. The handlers are held beside the spec,
// which carries only data for the backend.
class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id);
  TrayIconBuilder& icon(Image image);
  TrayIconBuilder& tooltip(std::string text);
  TrayIconBuilder& title(std::string text);
  TrayIconBuilder& menu(const Menu& menu);
  TrayIconBuilder& show_menu_on_left_click(bool on);
  TrayIconBuilder& on_menu_event(MenuEventHandler handler);
  TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler handler);
  Result<TrayIcon> build(const AppHandle& app);

 private:
  TraySpec spec_;
  MenuEventHandler on_menu_;
  TrayIconEventHandler on_icon_;
};

// A handle made of the shared core and an id, not the icon itself. Copies with the same id name
// the same icon, and the setters are const because they leave the handle unchanged. Holding one
// keeps the core alive.
class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<detail::Core> core, std::string id);
  const std::string& id() const { return id_; }
  AppHandle app_handle() const;

  // Takes an optional, so no text and an empty text are distinct requests.
  Status set_tooltip(std::optional<std::string> text) const;
  Status set_title(std::optional<std::string> text) const;
  Status set_icon(std::optional<Image> image) const;
  Status set_menu(std::shared_ptr<MenuModel> menu) const;
  Status set_visible(bool visible) const;
  Status set_show_menu_on_left_click(bool on) const;
  Result<TraySpec> spec() const;
  // Whether a tray on the desktop shows the icon now (a desktop may have none, or lose it).
  bool is_hosted() const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::string id_;
};

}  // namespace tarvex::shell

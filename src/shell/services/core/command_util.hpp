// Helpers the shell's command handlers share: answering from a Result, the calling window,
// images given by page script. Internal to the shell's services.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/image.hpp"
#include "shell/invoke.hpp"
#include "shell/menu.hpp"
#include "shell/result.hpp"
#include "shell/service.hpp"
#include "shell/window.hpp"

namespace tarvex::shell::commands {

using json = nlohmann::json;
using SyncHandler = std::function<Result<json>(Invoke&)>;

// A handler that answers at once with what `f` returns.
inline CommandHandler sync(SyncHandler f) {
  return [f = std::move(f)](Invoke& invoke) {
    try {
      auto r = f(invoke);
      if (r) {
        invoke.resolve(std::move(r).value());
      } else {
        invoke.reject(r.error().message);
      }
    } catch (const std::exception& e) {
      // Malformed nested arguments surface as decoder exceptions.
      invoke.reject(std::string("invalid args for command `") + invoke.command() + "`: " + e.what());
    }
  };
}

inline Result<json> done(const Status& s) {
  if (!s) return s.error();
  return json(nullptr);
}

// "<command> does not apply on this platform: <why>".
inline Error not_on_this_platform(const Invoke& invoke, std::string_view why) {
  return make_error(std::string(invoke.command()) + " does not apply on this platform: " + std::string(why));
}

// The window named by the optional `label` argument, else the calling window.
Result<Window> target_window(const Invoke& invoke);

// An image as page script passes one: a resource id of an image, a path to a PNG or ICO
// file, the bytes of one as an array of numbers, or {rgba, width, height}.
Result<Image> image_from_json(const Invoke& invoke, const json& value);

// A share of the calling page's image budget for `image`, else an error naming the bound.
// `replacing`: the share of the image it takes the place of, left out of the check.
Result<std::shared_ptr<ImageShare>> image_share(const Invoke& invoke, const Image& image,
                                                const ImageShare* replacing = nullptr);

// Reads a PNG or ICO file (bounded size) for page script: only from the program's own folders
// (its resources, its per-user data and cache); a file elsewhere answers as a missing one.
Result<Image> image_from_file(const Invoke& invoke, const std::string& path);

// A menu as page script passes one, [rid, kind]: a Menu, or a Submenu whose items make a menu.
Result<std::shared_ptr<MenuModel>> menu_from_json(const Invoke& invoke, const json& value);

// Runs the page's handler of a menu item made by page script, if it has one.
void deliver_menu_event(const AppHandle& app, const std::string& item_id);

// The registration of each group of the core's commands.
void register_app_commands(CommandRegistry& registry);
void register_event_commands(CommandRegistry& registry);
void register_image_commands(CommandRegistry& registry);
void register_menu_commands(CommandRegistry& registry);
void register_path_commands(CommandRegistry& registry);
void register_resources_commands(CommandRegistry& registry);
void register_tray_commands(CommandRegistry& registry);
void register_webview_commands(CommandRegistry& registry);
void register_window_commands(CommandRegistry& registry);

}  // namespace tarvex::shell::commands

#define TARVEX_TRY(var, expr)              \
  auto var##_result = (expr);              \
  if (!var##_result) return var##_result.error(); \
  auto var = std::move(var##_result).value()

#define TARVEX_CHECK(expr)                   \
  do {                                       \
    auto tarvex_status_ = (expr);            \
    if (!tarvex_status_) return tarvex_status_.error(); \
  } while (0)

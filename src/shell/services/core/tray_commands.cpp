// plugin:tray: tray icons that page script makes, finds by id and changes.
#include "shell/impl/core.hpp"
#include "shell/log.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell::commands {
namespace {

// The counter is shared by the whole process and atomic, so calls running at once get different
// numbers. The first id is "tarvex-tray-1".
std::string next_tray_id() {
  static std::atomic<std::uint64_t> n{1};
  return "tarvex-tray-" + std::to_string(n++);
}

// Needs both lookups: the first turns the resource id into a handle, the second asks the app
// whether a tray with that id is still there. Handlers taking a "rid" start here and work on the
// returned copy of the handle.
Result<TrayIcon> tray_arg(const Invoke& i) {
  TARVEX_TRY(rid, i.arg<std::uint32_t>("rid"));
  auto tray = i.app_handle().core()->resources.get<TrayIcon>(rid);
  if (!tray) return make_error("resource id " + std::to_string(rid) + " is not a tray icon");
  // The icon may have been removed since page script got hold of it.
  if (!i.app_handle().tray_by_id(tray->id())) return make_error("tray icon `" + tray->id() + "` not found");
  return *tray;
}

// Puts a new handle into the resource table under the calling page and returns the pair of
// resource id and tray id. Each call adds another entry, unlike get_by_id, which looks for one to
// reuse.
json tray_ref(const Invoke& i, const TrayIcon& tray) {
  return json::array({i.app_handle().core()->resources.add(std::make_shared<TrayIcon>(tray), i.page()), tray.id()});
}

const char* button_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "Left";
    case MouseButton::Right: return "Right";
    case MouseButton::Middle: return "Middle";
  }
  // Reached only by a value outside the three cases above.
  return "Left";
}

// The names are picked by the numeric value of the kind, so their order must follow the enum and a
// new kind needs a name here. A click carries button and buttonState, a double click only the
// button, and the other kinds neither.
json event_json(const TrayIconEvent& e) {
  static const char* const kinds[] = {"Click", "DoubleClick", "Enter", "Move", "Leave"};
  json out = {{"type", kinds[static_cast<int>(e.kind)]}, {"id", e.id}, {"position", {{"x", e.x}, {"y", e.y}}}};
  if (e.kind == TrayIconEvent::Kind::Click || e.kind == TrayIconEvent::Kind::DoubleClick)
    out["button"] = button_name(e.button);
  if (e.kind == TrayIconEvent::Kind::Click)
    out["buttonState"] = e.button_state == MouseButtonState::Up ? "Up" : "Down";
  return out;
}

// A change to the tray description that the TrayIcon handle has no method for.
Status update_spec(const AppHandle& app, const std::string& id, const std::function<void(TraySpec&)>& change) {
  return app.core()->update_tray(id, change);
}

// A tray icon that page script gives counts in that page's images for as long as the tray
// shows it, after the page too.
Result<std::shared_ptr<ImageShare>> icon_share(const Invoke& i, const std::string& id, const Image& image) {
  auto core = i.app_handle().core();
  std::shared_ptr<ImageShare> current;
  {
    std::lock_guard lock(core->tray_mu);
    auto it = core->trays.find(id);
    if (it != core->trays.end()) current = it->second.icon_share;
  }
  return image_share(i, image, current.get());
}

void keep_icon_share(const AppHandle& app, const std::string& id, std::shared_ptr<ImageShare> share) {
  auto core = app.core();
  std::lock_guard lock(core->tray_mu);
  auto it = core->trays.find(id);
  if (it != core->trays.end()) std::swap(it->second.icon_share, share);
}

// The first key that holds a boolean wins. A value of another type is passed over as if absent, so
// a string under the first key still lets the second key decide before the fallback does.
bool flag(const json& options, std::initializer_list<const char*> keys, bool fallback) {
  for (const char* k : keys)
    if (options.contains(k) && options[k].is_boolean()) return options[k].get<bool>();
  return fallback;
}

}  // namespace

void register_tray_commands(CommandRegistry& r) {
  r.add("plugin:tray|new", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(options_arg, i.optional_arg<json>("options"));
          TARVEX_TRY(handler, i.optional_arg<std::uint64_t>("handler"));
          json options = options_arg.value_or(json::object());
          if (!options.is_object()) return make_error("options must be an object");
          std::string id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>()
                                                                               : next_tray_id();
          TrayIconBuilder builder(id);
          std::shared_ptr<ImageShare> share;
          if (options.contains("icon") && !options["icon"].is_null()) {
            TARVEX_TRY(icon, image_from_json(i, options["icon"]));
            TARVEX_TRY(taken, image_share(i, icon));
            share = std::move(taken);
            builder.icon(std::move(icon));
          }
          if (options.contains("menu") && !options["menu"].is_null()) {
            TARVEX_TRY(menu, menu_from_json(i, options["menu"]));
            builder.menu(Menu(menu));
          }
          if (options.contains("tooltip") && options["tooltip"].is_string())
            builder.tooltip(options["tooltip"].get<std::string>());
          if (options.contains("title") && options["title"].is_string()) builder.title(options["title"].get<std::string>());
          builder.show_menu_on_left_click(flag(options, {"showMenuOnLeftClick", "menuOnLeftClick"}, true));
          builder.on_menu_event([](const AppHandle& app, const MenuEvent& e) { deliver_menu_event(app, e.id); });
          if (handler) {
            std::string page = i.page();
            builder.on_tray_icon_event([page, h = *handler](const TrayIcon& tray, const TrayIconEvent& e) {
              auto core = tray.app_handle().core();
              std::string script = "window.__TARVEX_INTERNALS__&&window.__TARVEX_INTERNALS__.runCallback(" +
                                   std::to_string(h) + "," + event_json(e).dump(-1, ' ', true) + ")";
              auto sent = core->on_loop([&] { return core->backend->webview_eval(page, script); });
              if (!sent) log_warn("shell::tray", "tray event not delivered: " + sent.error().message);
            });
          }
          TARVEX_TRY(tray, builder.build(i.app_handle()));
          keep_icon_share(i.app_handle(), id, std::move(share));
          if (flag(options, {"iconAsTemplate"}, false)) {
            auto s = update_spec(i.app_handle(), id, [](TraySpec& spec) { spec.icon_as_template = true; });
            if (!s) return s.error();
          }
          return tray_ref(i, tray);
        }));
  r.add("plugin:tray|get_by_id", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(id, i.arg<std::string>("id"));
          auto tray = i.app_handle().tray_by_id(id);
          if (!tray) return json(nullptr);
          // One handle per icon and page, however often the page asks.
          auto& table = i.app_handle().core()->resources;
          auto held = table.find<TrayIcon>(i.page(), [&](const TrayIcon& t) { return t.id() == id; });
          if (held) return json(*held);
          return json(table.add(std::make_shared<TrayIcon>(*tray), i.page()));
        }));
  r.add("plugin:tray|remove_by_id", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(id, i.arg<std::string>("id"));
          auto core = i.app_handle().core();
          return done(core->on_loop([&]() -> Status {
            {
              std::lock_guard lock(core->tray_mu);
              if (core->trays.erase(id) == 0) return make_error("tray icon `" + id + "` not found");
            }
            return core->backend->tray_remove(id);
          }));
        }));
  r.add("plugin:tray|set_icon", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(tray, tray_arg(i));
          TARVEX_TRY(icon, i.optional_arg<json>("icon"));
          if (!icon) {
            TARVEX_CHECK(tray.set_icon(std::nullopt));
            keep_icon_share(i.app_handle(), tray.id(), nullptr);
            return json(nullptr);
          }
          TARVEX_TRY(image, image_from_json(i, *icon));
          TARVEX_TRY(share, icon_share(i, tray.id(), image));
          TARVEX_CHECK(tray.set_icon(std::move(image)));
          keep_icon_share(i.app_handle(), tray.id(), std::move(share));
          return json(nullptr);
        }));
  r.add("plugin:tray|set_icon_with_as_template", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(tray, tray_arg(i));
          TARVEX_TRY(icon, i.optional_arg<json>("icon"));
          TARVEX_TRY(as_template, i.arg<bool>("asTemplate"));
          std::optional<Image> image;
          std::shared_ptr<ImageShare> share;
          if (icon) {
            TARVEX_TRY(decoded, image_from_json(i, *icon));
            TARVEX_TRY(taken, icon_share(i, tray.id(), decoded));
            image = std::move(decoded);
            share = std::move(taken);
          }
          TARVEX_CHECK(update_spec(i.app_handle(), tray.id(), [&](TraySpec& s) {
            s.icon = std::move(image);
            s.icon_as_template = as_template;
          }));
          keep_icon_share(i.app_handle(), tray.id(), std::move(share));
          return json(nullptr);
        }));
  // Whether the icon is drawn as a template (monochrome, following the menu bar): the flag
  // travels with the icon to the backend; only a macOS menu bar draws it differently.
  r.add("plugin:tray|set_icon_as_template", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(tray, tray_arg(i));
          TARVEX_TRY(as_template, i.arg<bool>("asTemplate"));
          return done(update_spec(i.app_handle(), tray.id(), [&](TraySpec& s) { s.icon_as_template = as_template; }));
        }));
  r.add("plugin:tray|set_menu", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(tray, tray_arg(i));
          TARVEX_TRY(menu_ref, i.optional_arg<json>("menu"));
          if (!menu_ref) return done(tray.set_menu(nullptr));
          TARVEX_TRY(menu, menu_from_json(i, *menu_ref));
          // Clicks on the new menu's items reach their page handlers.
          auto core = i.app_handle().core();
          {
            std::lock_guard lock(core->tray_mu);
            auto it = core->trays.find(tray.id());
            if (it != core->trays.end() && !it->second.on_menu)
              it->second.on_menu = [](const AppHandle& app, const MenuEvent& e) { deliver_menu_event(app, e.id); };
          }
          return done(tray.set_menu(menu));
        }));
  r.add("plugin:tray|set_tooltip", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(tray, tray_arg(i));
          TARVEX_TRY(tooltip, i.optional_arg<std::string>("tooltip"));
          return done(tray.set_tooltip(std::move(tooltip)));
        }));
  r.add("plugin:tray|set_title", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(tray, tray_arg(i));
          TARVEX_TRY(title, i.optional_arg<std::string>("title"));
          return done(tray.set_title(std::move(title)));
        }));
  r.add("plugin:tray|set_visible", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(tray, tray_arg(i));
          TARVEX_TRY(visible, i.arg<bool>("visible"));
          return done(tray.set_visible(visible));
        }));
  r.add("plugin:tray|set_show_menu_on_left_click", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(tray, tray_arg(i));
          TARVEX_TRY(on, i.arg<bool>("onLeft"));
          return done(tray.set_show_menu_on_left_click(on));
        }));
  // Icons travel to the tray host as pixel data; this shell keeps no icon files.
  r.add("plugin:tray|set_temp_dir_path", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(tray, tray_arg(i));
          (void)tray;
          return not_on_this_platform(i, "tray icons are sent to the tray host as pixel data, no icon files are written");
        }));
}

}  // namespace tarvex::shell::commands

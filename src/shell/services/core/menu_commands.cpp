// plugin:menu: menus and menu items that page script builds and holds by resource id.
// Items are shared models, so a change reaches every tray icon or window that shows them;
// after a change the trays and window menus are handed to the backend again.
#include <algorithm>
#include <atomic>

#include "shell/impl/core.hpp"
#include "shell/log.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell::commands {
namespace {

using ItemPtr = std::shared_ptr<MenuItemModel>;
using MenuPtr = std::shared_ptr<MenuModel>;

// Resource ids already handed out per object, and the menu of each window.
struct MenuRegistry {
  // Guards both maps. It is not recursive, so code that holds it must not call rid_of or refresh,
  // which lock it themselves.
  std::mutex mu;
  // Keyed by the object's address without owning it. An entry can outlive its object, which is why
  // rid_of checks an entry before using it.
  std::map<const void*, std::uint32_t> rids;
  // Holds a share of each menu set on a window, since the backend is given only a raw pointer to
  // it.
  std::map<std::string, MenuPtr> window_menus;
};

// Made on first use. The state is read back after manage, so the caller gets the registry the app
// holds.
std::shared_ptr<MenuRegistry> registry(const AppHandle& app) {
  if (auto r = app.try_state<MenuRegistry>()) return r;
  app.manage(std::make_shared<MenuRegistry>());
  return app.try_state<MenuRegistry>();
}

// Accepts 1 to 4294967295. Callers rely on this range when they read the value as uint32_t, which
// would otherwise narrow silently.
bool is_rid(const json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() > 0 && v.get<std::int64_t>() <= UINT32_MAX;
}

// One counter serves the whole process and is atomic, so two threads cannot draw the same id. The
// first call gives "tarvex-menu-1".
std::string next_id() {
  static std::atomic<std::uint64_t> n{1};
  return "tarvex-menu-" + std::to_string(n++);
}

// These are the kind strings page script sends back with a rid, and item_from_rid compares against
// them. A separator answers as "Predefined", because pages create it as {item: "Separator"}.
const char* kind_name(const MenuItemModel& item) {
  switch (item.kind) {
    case MenuItemKind::Normal: return "MenuItem";
    case MenuItemKind::Check: return "Check";
    case MenuItemKind::Submenu: return "Submenu";
    case MenuItemKind::Icon: return "Icon";
    case MenuItemKind::Separator:
    case MenuItemKind::Predefined: return "Predefined";
  }
  return "MenuItem";
}

// The resource id of an object, the same one each time while page script holds it.
template <class T>
std::uint32_t rid_of(const Invoke& i, const std::shared_ptr<T>& value) {
  auto app = i.app_handle();
  auto reg = registry(app);
  auto& table = app.core()->resources;
  // The lock spans the lookup and the add, so two calls at once cannot give one object two ids.
  std::lock_guard lock(reg->mu);
  auto it = reg->rids.find(value.get());
  // The remembered id counts only if the table still holds this very object under it. The page may
  // have released the resource, or a new object may sit at the address of a freed one; both cases
  // fall through to a fresh id.
  if (it != reg->rids.end() && table.get<T>(it->second) == value) return it->second;
  auto rid = table.add(value, i.page());
  reg->rids[value.get()] = rid;
  return rid;
}

// Items with an owner were made by a page and show the id that page knows. Items without one show
// their own id.
const std::string& shown_id(const MenuItemModel& item) { return item.owner.empty() ? item.id : item.page_id; }

// The first two elements form the [rid, kind] pair that items_from_json accepts, so a page can
// hand a reference straight back.
json item_ref(const Invoke& i, const ItemPtr& item) {
  return json::array({rid_of(i, item), kind_name(*item), shown_id(*item)});
}

// Tray icons and window menus show the models: hand them to the backend again.
Status refresh(const AppHandle& app) {
  auto core = app.core();
  auto reg = registry(app);
  // The lambda uses locals by reference, so it must have finished by the time on_loop returns.
  return core->on_loop([&]() -> Status {
    std::vector<TraySpec> specs;
    {
      // The specs are copied under the lock and used after it is released, so tray_mu is not held
      // during backend calls.
      std::lock_guard lock(core->tray_mu);
      for (const auto& [id, entry] : core->trays)
        if (entry.spec.menu) specs.push_back(entry.spec);
    }
    Status result;
    for (const auto& spec : specs) {
      auto r = core->backend->tray_update(spec);
      // One failure does not stop the rest: the remaining trays and windows are still updated, and
      // the first error is the one reported.
      if (!r && result) result = r;
    }
    std::map<std::string, MenuPtr> menus;
    {
      std::lock_guard lock(reg->mu);
      // Copying the map also takes a share of each menu, so the raw pointers passed below stay
      // valid even if a window's menu is replaced meanwhile.
      menus = reg->window_menus;
    }
    for (const auto& [label, menu] : menus) {
      auto r = core->backend->window_set_menu(label, menu.get());
      if (!r && result) result = r;
    }
    return result;
  });
}

// The usual last step of a command that edits a model. An error here means the backend refused the
// update; the model keeps the edit.
Result<json> changed(const AppHandle& app) { return done(refresh(app)); }

// The menu or submenu named by rid and kind, as a list of items to change.
struct Container {
  // One of the two pointers is set, never both: items() falls back to submenu without a check when
  // menu is null. It returns the model's own list, so edits through it change the shared object.
  MenuPtr menu;
  ItemPtr submenu;
  std::vector<ItemPtr>& items() { return menu ? menu->items : submenu->children; }
};

// A submenu is stored as a menu item, so its kind is checked as well as its type. An id that does
// not fit gets the last error, while a kind that cannot hold items gets its own.
Result<Container> container_arg(const Invoke& i) {
  TARVEX_TRY(rid, i.arg<std::uint32_t>("rid"));
  TARVEX_TRY(kind, i.arg<std::string>("kind"));
  auto& table = i.app_handle().core()->resources;
  if (kind == "Menu") {
    if (auto m = table.get<MenuModel>(rid)) return Container{m, nullptr};
  } else if (kind == "Submenu") {
    auto item = table.get<MenuItemModel>(rid);
    if (item && item->kind == MenuItemKind::Submenu) return Container{nullptr, item};
  } else {
    return make_error("kind `" + kind + "` holds no items: expected Menu or Submenu");
  }
  return make_error("resource id " + std::to_string(rid) + " is not a " + kind);
}

// The kind must match what kind_name says of the item: the rid of a Check item given with
// "MenuItem" is refused.
Result<ItemPtr> item_from_rid(const Invoke& i, std::uint32_t rid, const std::string& kind) {
  auto item = i.app_handle().core()->resources.get<MenuItemModel>(rid);
  if (!item || kind_name(*item) != kind) return make_error("resource id " + std::to_string(rid) + " is not a " + kind);
  return item;
}

// The item named by rid and kind (any item kind).
Result<ItemPtr> item_arg(const Invoke& i) {
  TARVEX_TRY(rid, i.arg<std::uint32_t>("rid"));
  TARVEX_TRY(kind, i.arg<std::string>("kind"));
  // kind_name never gives "Menu", so the lookup would fail anyway; this test gives a clearer
  // reason.
  if (kind == "Menu") return make_error("a Menu has no such property: expected a menu item");
  return item_from_rid(i, rid, kind);
}

// Asked before the list of known names, so these roles get a platform message rather than
// "unknown".
bool macos_only_role(const std::string& name) {
  return name == "Services" || name == "HideOthers" || name == "ShowAll" || name == "BringAllToFront";
}

// Names made of several words need a label of their own; the others, such as "Copy", serve as
// their own label.
std::string predefined_text(const std::string& name) {
  if (name == "CloseWindow") return "Close Window";
  if (name == "SelectAll") return "Select All";
  return name;
}

void attach_handler(const Invoke& i, const ItemPtr& item, std::optional<std::uint64_t> handler);

// Declared ahead because the calls form a circle: items_from_json makes new items through
// item_from_options and new_item, and new_item reads a submenu's children through items_from_json.
Result<ItemPtr> item_from_options(const Invoke& i, const json& options, std::optional<std::uint64_t> handler);

// Items as page script lists them: [rid, kind] of existing items, or options of new ones.
Result<std::vector<ItemPtr>> items_from_json(const Invoke& i, const json& list, std::optional<std::uint64_t> handler) {
  std::vector<ItemPtr> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return make_error("items must be a list");
  for (const auto& entry : list) {
    // Longer arrays are accepted too, so the three-element references from item_ref work here. An
    // array with a bad rid matches neither branch and ends in the error below.
    if (entry.is_array() && entry.size() >= 2 && is_rid(entry[0]) && entry[1].is_string()) {
      TARVEX_TRY(item, item_from_rid(i, entry[0].get<std::uint32_t>(), entry[1].get<std::string>()));
      out.push_back(item);
    } else if (entry.is_object()) {
      // The handler goes to items created here; items named by rid keep the one they have.
      TARVEX_TRY(item, item_from_options(i, entry, handler));
      out.push_back(item);
    } else {
      return make_error("a menu item must be [rid, kind] or the options of a new item");
    }
  }
  return out;
}

Result<ItemPtr> new_item(const Invoke& i, const std::string& kind, const json& options,
                         std::optional<std::uint64_t> handler) {
  auto item = std::make_shared<MenuItemModel>();
  item->page_id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>() : next_id();
  // Events name the item by an id of the shell's: a page's "quit" is never the program's.
  item->id = next_id();
  item->owner = i.page();
  item->text = options.value("text", std::string());
  item->enabled = options.value("enabled", true);
  if (options.contains("accelerator") && options["accelerator"].is_string())
    item->accelerator = options["accelerator"].get<std::string>();
  if (kind == "MenuItem") {
    item->kind = MenuItemKind::Normal;
  } else if (kind == "Check") {
    item->kind = MenuItemKind::Check;
    item->checked = options.value("checked", false);
  } else if (kind == "Icon") {
    item->kind = MenuItemKind::Icon;
    if (options.contains("icon") && !options["icon"].is_null()) {
      TARVEX_TRY(icon, image_from_json(i, options["icon"]));
      TARVEX_TRY(share, image_share(i, icon));
      item->icon = std::move(icon);
      item->icon_share = std::move(share);
    }
  } else if (kind == "Submenu") {
    item->kind = MenuItemKind::Submenu;
    TARVEX_TRY(children, items_from_json(i, options.value("items", json::array()), handler));
    item->children = std::move(children);
  } else if (kind == "Predefined") {
    // {item: "Copy"} or {item: {About: {...}}}
    const json& which = options.contains("item") ? options["item"] : json();
    std::string name = which.is_string()                          ? which.get<std::string>()
                       : which.is_object() && !which.empty()       ? which.begin().key()
                                                                   : std::string();
    if (name.empty()) return make_error("a predefined menu item needs `item`");
    if (macos_only_role(name))
      return make_error("the predefined menu item `" + name + "` exists on macOS only");
    static const char* const kKnown[] = {"Separator", "Copy", "Cut", "Paste", "SelectAll", "Undo", "Redo",
                                         "Minimize", "Maximize", "Fullscreen", "Hide", "CloseWindow", "Quit", "About"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown))
      return make_error("unknown predefined menu item `" + name + "`");
    item->kind = name == "Separator" ? MenuItemKind::Separator : MenuItemKind::Predefined;
    item->predefined = name;
    if (item->text.empty() && name != "Separator") item->text = predefined_text(name);
  } else {
    return make_error("unknown menu item kind `" + kind + "`");
  }
  auto core = i.app_handle().core();
  TARVEX_CHECK(core->on_loop([&] { return core->backend->menu_item_created(*item); }));
  attach_handler(i, item, handler);
  return item;
}

Result<ItemPtr> item_from_options(const Invoke& i, const json& options, std::optional<std::uint64_t> handler) {
  // The first key present decides, so the order matters: options with both items and icon make a
  // Submenu, and the icon is not used.
  std::string kind = options.contains("item")    ? "Predefined"
                     : options.contains("items") ? "Submenu"
                     : options.contains("checked") ? "Check"
                     : options.contains("icon")  ? "Icon"
                                                 : "MenuItem";
  return new_item(i, kind, options, handler);
}

// A click on the item runs runCallback(handler, item id) in the page that made it.
void attach_handler(const Invoke& i, const ItemPtr& item, std::optional<std::uint64_t> handler) {
  // Separators and submenus get no handler, even when the page passed one for the whole menu.
  if (!handler || item->kind == MenuItemKind::Separator || item->kind == MenuItemKind::Submenu) return;
  std::string page = i.page();
  // The callback can run long after this command has returned, so it captures the page, the
  // handler number and the shown id by value.
  auto callback = std::make_shared<MenuEventHandler>(
      [page, h = *handler, shown = item->page_id](const AppHandle& app, const MenuEvent&) {
        auto core = app.core();
        // The && makes the script do nothing in a page that lacks the internals object. Dumping
        // the id as ASCII-only JSON gives a quoted, escaped string literal: an id of a"b is
        // written "a\"b" and cannot break out of the call.
        std::string script = "window.__TARVEX_INTERNALS__&&window.__TARVEX_INTERNALS__.runCallback(" +
                             std::to_string(h) + "," + json(shown).dump(-1, ' ', true) + ")";
        auto r = core->on_loop([&] { return core->backend->webview_eval(page, script); });
        // A click has no caller to answer, so a failed delivery is only logged.
        if (!r) log_warn("shell::menu", "menu event for " + shown + " not delivered: " + r.error().message);
      });
  auto core = i.app_handle().core();
  // tray_mu guards the handlers as well as the trays. The key is the shell's own id, so two pages
  // that both name an item "quit" do not replace each other's handler.
  std::lock_guard lock(core->tray_mu);
  core->menu_handlers[item->id] = detail::PageMenuHandler{page, std::move(callback)};
}

Result<json> menu_ref(const Invoke& i, const MenuPtr& menu) {
  return json::array({rid_of(i, menu), menu->id});
}

// No position means append, 0 means prepend. New items made on this path get no click handler.
Result<json> insert_items(Invoke& i, std::optional<std::size_t> position) {
  TARVEX_TRY(target, container_arg(i));
  TARVEX_TRY(list, i.arg<json>("items"));
  // A single bare reference is accepted in place of a list: [7, "Check"] starts with a number and
  // is wrapped as [[7, "Check"]]. A list of references starts with an array and is left as it is.
  TARVEX_TRY(items, items_from_json(i, list.is_array() && !list.empty() && list[0].is_number() ? json::array({list}) : list,
                                    std::nullopt));
  auto& dest = target.items();
  std::size_t at = position.value_or(dest.size());
  // A position equal to the size is allowed and appends: with 3 items, 3 works and 4 is an error.
  // Beyond that, the iterator below would be invalid.
  if (at > dest.size()) return make_error("position " + std::to_string(at) + " is past the end of the menu");
  dest.insert(dest.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
  return changed(i.app_handle());
}

Result<json> set_window_menu(const Invoke& i, const MenuPtr& menu, const std::string& label) {
  auto core = i.app_handle().core();
  auto reg = registry(i.app_handle());
  // The backend goes first: if it refuses the menu, the registry still names the old one.
  TARVEX_CHECK(core->on_loop([&] { return core->backend->window_set_menu(label, menu.get()); }));
  MenuPtr previous;
  {
    std::lock_guard lock(reg->mu);
    // For a window without an entry, operator[] adds a null one, which is read as no previous
    // menu.
    previous = reg->window_menus[label];
    reg->window_menus[label] = menu;
  }
  // Null when there was no menu or the same one was set again. The reference is made after the
  // block above has released reg->mu, because rid_of locks it again and would deadlock inside.
  if (!previous || previous == menu) return json(nullptr);
  return menu_ref(i, previous);
}

}  // namespace

Result<std::shared_ptr<MenuModel>> menu_from_json(const Invoke& i, const json& value) {
  if (!value.is_array() || value.size() < 2 || !is_rid(value[0]) || !value[1].is_string())
    return make_error("a menu must be given as [rid, kind]");
  auto rid = value[0].get<std::uint32_t>();
  auto kind = value[1].get<std::string>();
  auto& table = i.app_handle().core()->resources;
  if (kind == "Menu") {
    if (auto m = table.get<MenuModel>(rid)) return m;
  } else if (kind == "Submenu") {
    auto item = table.get<MenuItemModel>(rid);
    if (item && item->kind == MenuItemKind::Submenu) {
      // A submenu is wrapped in a new menu that shares its items but copies the list. Later
      // changes to an item show through; items added to the submenu afterwards do not.
      auto m = std::make_shared<MenuModel>();
      m->id = item->id;
      m->items = item->children;
      return m;
    }
  }
  return make_error("resource id " + std::to_string(rid) + " is not a menu");
}

// item_id is the id of the shell's, not the one the page chose. An id without a handler is passed
// over silently.
void deliver_menu_event(const AppHandle& app, const std::string& item_id) {
  std::shared_ptr<MenuEventHandler> handler;
  {
    auto core = app.core();
    std::lock_guard lock(core->tray_mu);
    auto it = core->menu_handlers.find(item_id);
    // Only a share of the handler is taken under the lock; it is called after release, because it
    // goes through the loop thread, where refresh also takes tray_mu.
    if (it != core->menu_handlers.end()) handler = it->second.handler;
  }
  if (handler && *handler) (*handler)(app, MenuEvent{item_id});
}

void register_menu_commands(CommandRegistry& r) {
  r.add("plugin:menu|new", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(kind, i.arg<std::string>("kind"));
          TARVEX_TRY(options_arg, i.optional_arg<json>("options"));
          TARVEX_TRY(handler, i.optional_arg<std::uint64_t>("handler"));
          json options = options_arg.value_or(json::object());
          if (!options.is_object()) return make_error("options must be an object");
          if (kind == "Menu") {
            auto menu = std::make_shared<MenuModel>();
            menu->id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>() : next_id();
            TARVEX_TRY(items, items_from_json(i, options.value("items", json::array()), handler));
            menu->items = std::move(items);
            return menu_ref(i, menu);
          }
          TARVEX_TRY(item, new_item(i, kind, options, handler));
          return json::array({rid_of(i, item), shown_id(*item)});
        }));
  r.add("plugin:menu|create_default", sync([](Invoke& i) -> Result<json> {
          auto sub = [&](const char* text, std::initializer_list<const char*> names) -> Result<json> {
            json items = json::array();
            for (const char* n : names) items.push_back({{"item", n}});
            return json{{"text", text}, {"items", items}};
          };
          json items = json::array();
          for (auto part : {sub("File", {"CloseWindow", "Quit"}),
                            sub("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "Separator", "SelectAll"}),
                            sub("View", {"Fullscreen"}),
                            sub("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"})})
            items.push_back(part.value());
          auto menu = std::make_shared<MenuModel>();
          menu->id = next_id();
          TARVEX_TRY(list, items_from_json(i, items, std::nullopt));
          menu->items = std::move(list);
          return menu_ref(i, menu);
        }));
  r.add("plugin:menu|append", sync([](Invoke& i) { return insert_items(i, std::nullopt); }));
  r.add("plugin:menu|prepend", sync([](Invoke& i) { return insert_items(i, std::size_t{0}); }));
  r.add("plugin:menu|insert", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(position, i.arg<std::uint32_t>("position"));
          return insert_items(i, position);
        }));
  r.add("plugin:menu|remove", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(target, container_arg(i));
          TARVEX_TRY(ref, i.arg<json>("item"));
          if (!ref.is_array() || ref.size() < 2) return make_error("item must be [rid, kind]");
          TARVEX_TRY(item, item_from_rid(i, ref[0].get<std::uint32_t>(), ref[1].get<std::string>()));
          auto& items = target.items();
          auto it = std::find(items.begin(), items.end(), item);
          if (it == items.end()) return make_error("the item is not in this menu");
          items.erase(it);
          return changed(i.app_handle());
        }));
  r.add("plugin:menu|remove_at", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(target, container_arg(i));
          TARVEX_TRY(position, i.arg<std::uint32_t>("position"));
          auto& items = target.items();
          if (position >= items.size()) return json(nullptr);
          auto item = items[position];
          items.erase(items.begin() + position);
          TARVEX_TRY(ok, changed(i.app_handle()));
          (void)ok;
          return item_ref(i, item);
        }));
  r.add("plugin:menu|items", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(target, container_arg(i));
          json out = json::array();
          for (const auto& item : target.items()) out.push_back(item_ref(i, item));
          return out;
        }));
  r.add("plugin:menu|get", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(target, container_arg(i));
          TARVEX_TRY(id, i.arg<std::string>("id"));
          for (const auto& item : target.items())
            if (shown_id(*item) == id) return item_ref(i, item);
          return json(nullptr);
        }));
  r.add("plugin:menu|popup", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(rid, i.arg<std::uint32_t>("rid"));
          TARVEX_TRY(kind, i.arg<std::string>("kind"));
          TARVEX_TRY(menu, menu_from_json(i, json::array({rid, kind})));
          TARVEX_TRY(window_label, i.optional_arg<std::string>("window"));
          std::string label = window_label.value_or(i.request().window_label);
          if (!i.app_handle().get_window(label)) return make_error("window `" + label + "` not found");
          auto core = i.app_handle().core();
          return done(core->on_loop([&] { return core->backend->menu_popup(label, *menu); }));
        }));
  r.add("plugin:menu|set_as_window_menu", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(rid, i.arg<std::uint32_t>("rid"));
          TARVEX_TRY(menu, menu_from_json(i, json::array({rid, "Menu"})));
          TARVEX_TRY(window_label, i.optional_arg<std::string>("window"));
          if (window_label) {
            if (!i.app_handle().get_window(*window_label)) return make_error("window `" + *window_label + "` not found");
            return set_window_menu(i, menu, *window_label);
          }
          TARVEX_TRY(window, target_window(i));
          return set_window_menu(i, menu, window.label());
        }));
  // This platform has no menu bar of the application: the app menu is every window's menu.
  r.add("plugin:menu|set_as_app_menu", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(rid, i.arg<std::uint32_t>("rid"));
          TARVEX_TRY(menu, menu_from_json(i, json::array({rid, "Menu"})));
          json previous = nullptr;
          for (const auto& w : i.app_handle().windows()) {
            TARVEX_TRY(prev, set_window_menu(i, menu, w.label()));
            if (!prev.is_null()) previous = prev;
          }
          return previous;
        }));
  auto nsapp_only = [](Invoke& i) -> Result<json> {
    return not_on_this_platform(i, "the application's Help and Window menus are a macOS menu bar role");
  };
  r.add("plugin:menu|set_as_help_menu_for_nsapp", sync(nsapp_only));
  r.add("plugin:menu|set_as_windows_menu_for_nsapp", sync(nsapp_only));

  r.add("plugin:menu|text", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(item, item_arg(i));
          return json(item->text);
        }));
  r.add("plugin:menu|set_text", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(item, item_arg(i));
          TARVEX_TRY(text, i.arg<std::string>("text"));
          item->text = std::move(text);
          return changed(i.app_handle());
        }));
  r.add("plugin:menu|is_enabled", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(item, item_arg(i));
          return json(item->enabled);
        }));
  r.add("plugin:menu|set_enabled", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(item, item_arg(i));
          TARVEX_TRY(enabled, i.arg<bool>("enabled"));
          item->enabled = enabled;
          return changed(i.app_handle());
        }));
  r.add("plugin:menu|set_accelerator", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(item, item_arg(i));
          TARVEX_TRY(accelerator, i.optional_arg<std::string>("accelerator"));
          if (item->kind == MenuItemKind::Submenu || item->kind == MenuItemKind::Predefined ||
              item->kind == MenuItemKind::Separator)
            return make_error("a " + std::string(kind_name(*item)) + " item has no accelerator");
          item->accelerator = std::move(accelerator);
          return changed(i.app_handle());
        }));
  r.add("plugin:menu|is_checked", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(item, item_arg(i));
          if (item->kind != MenuItemKind::Check) return make_error("only a Check item has a checked state");
          return json(item->checked);
        }));
  r.add("plugin:menu|set_checked", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(item, item_arg(i));
          TARVEX_TRY(checked, i.arg<bool>("checked"));
          if (item->kind != MenuItemKind::Check) return make_error("only a Check item has a checked state");
          item->checked = checked;
          return changed(i.app_handle());
        }));
  r.add("plugin:menu|set_icon", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(item, item_arg(i));
          TARVEX_TRY(icon, i.optional_arg<json>("icon"));
          if (item->kind != MenuItemKind::Icon) return make_error("only an Icon item has an icon");
          if (!icon) {
            item->icon.reset();
            item->icon_share.reset();
          } else if (icon->is_object() && icon->contains("native")) {
            return make_error("native menu icons exist on macOS only");
          } else {
            TARVEX_TRY(image, image_from_json(i, *icon));
            TARVEX_TRY(share, image_share(i, image, item->icon_share.get()));
            item->icon = std::move(image);
            item->icon_share = std::move(share);
          }
          return changed(i.app_handle());
        }));
}

}  // namespace tarvex::shell::commands

/*
 * Builds a tree of dbusmenu items from the menu model and hands its root to a server at the given
 * object path. A click travels back in two steps: the item's signal handler copies the id and
 * queues an idle callback, which flushes the bus and then calls the program. The program's
 * callback is held weakly along the whole way, so a click that arrives after its owner is gone is
 * dropped. Setting a menu builds a new tree rather than editing the old one.
 */
#include "shell/backend/gtk/sni_menu.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "shell/backend/gtk/sni_icon.hpp"

namespace tarvex::shell::gtk::sni {
namespace {

constexpr const char* kItemIdKey = "tarvex-item-id";

struct Activation {
  // Locked when the idle callback runs, not when the click arrives, so an owner destroyed in
  // between is noticed.
  std::weak_ptr<SniMenu::ActivateFn> fn;
  std::string item_id;
};

gboolean deliver_activation(gpointer data) {
  auto* a = static_cast<Activation*>(data);
  // The reply to the host's Event call is queued by now; write it out before the program
  // acts, since a "quit" may end the process right after the loop.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (auto fn = a->fn.lock(); fn && *fn) (*fn)(a->item_id);
  return G_SOURCE_REMOVE;
}

void on_item_activated(DbusmenuMenuitem* mi, guint /*timestamp*/, gpointer data) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kItemIdKey));
  if (!id) return;
  // The host's Event call is answered before the program runs: a "quit" must not end the
  // loop before the reply has gone out.
  auto* a = new Activation{*static_cast<std::weak_ptr<SniMenu::ActivateFn>*>(data), id};
  // The destroy notifier frees the activation whether the callback has run or the source is
  // removed first.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver_activation, a,
                  [](gpointer p) { delete static_cast<Activation*>(p); });
}

DbusmenuMenuitem* make_item(const MenuItemModel& model, const std::weak_ptr<SniMenu::ActivateFn>& fn) {
  DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
  // A separator arrives in two forms, as its own kind or as a predefined item of that name; both
  // return before a label or a click handler is set.
  const bool separator = model.kind == MenuItemKind::Separator ||
                         (model.kind == MenuItemKind::Predefined && model.predefined == "Separator");
  if (separator) {
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    return mi;
  }
  // A predefined item without text shows its predefined name instead.
  const std::string& text = model.text.empty() && model.kind == MenuItemKind::Predefined ? model.predefined : model.text;
  dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(text).c_str());
  dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, model.enabled);
  if (model.kind == MenuItemKind::Check) {
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       model.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                     : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  // A submenu returns before the id and handler are attached, so opening it reports nothing to the
  // program.
  if (model.kind == MenuItemKind::Submenu) {
    for (const auto& child : model.children) {
      if (!child) continue;
      DbusmenuMenuitem* c = make_item(*child, fn);
      dbusmenu_menuitem_child_append(mi, c);
      // The parent took its own reference on append; this drops the one from creation.
      g_object_unref(c);
    }
    return mi;
  }
  g_object_set_data_full(G_OBJECT(mi), kItemIdKey, g_strdup(model.id.c_str()), g_free);
  // Each handler owns a copy of the weak pointer, freed with the closure, so items the server
  // still holds do not point into SniMenu.
  g_signal_connect_data(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                        new std::weak_ptr<SniMenu::ActivateFn>(fn),
                        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<SniMenu::ActivateFn>*>(p); },
                        GConnectFlags{});
  return mi;
}

}  // namespace

SniMenu::SniMenu(std::string object_path, std::weak_ptr<ActivateFn> on_activate)
    : path_(std::move(object_path)), on_activate_(std::move(on_activate)) {
  server_ = dbusmenu_server_new(path_.c_str());
}

SniMenu::~SniMenu() {
  if (server_) g_object_unref(server_);
}

void SniMenu::set(const MenuModel& menu) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& item : menu.items) {
    if (!item) continue;
    DbusmenuMenuitem* mi = make_item(*item, on_activate_);
    dbusmenu_menuitem_child_append(root, mi);
    g_object_unref(mi);
  }
  // The server takes its own reference to the root, which keeps the whole tree alive after the
  // local one is dropped.
  dbusmenu_server_set_root(server_, root);
  g_object_unref(root);
}

}  // namespace tarvex::shell::gtk::sni

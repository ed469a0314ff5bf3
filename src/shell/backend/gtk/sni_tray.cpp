// Tray icons as StatusNotifierItems, straight over GDBus (appindicator has no tooltip,
// no pixel icon and no left click).
//
// Implements: one bus name org.kde.StatusNotifierItem-<pid>-<n> per icon; properties Category,
// Id, Title, Status, IconName (the identifier's installed icon, for icons showing the program's
// own image), IconPixmap (kept for hosts without that icon, the program's own at every size it
// carries), ToolTip, ItemIsMenu, Menu; Activate (a left click, press then release), ContextMenu
// (right click; the host shows the menu),
// SecondaryActivate (middle click), ProvideXdgActivationToken (the token for the click or menu
// event that follows); NewTitle/NewIcon/NewToolTip/NewStatus on changes; registration with
// org.kde.StatusNotifierWatcher, again whenever a watcher appears; whether the watcher has a
// StatusNotifierHost (IsStatusNotifierHostRegistered and its host signals), which alone makes
// the icon seen; the menu over dbusmenu with labels, enabled, separators, check items and submenus.
// Status NeedsAttention with an AttentionIconPixmap (the icon with a red dot) while the shell
// marks the icon for a hidden window's attention request.
// Lacks: menu item icons and accelerators, overlay icons, an attention movie, Scroll (accepted,
// nothing happens), pointer enter/move/leave and double clicks (hosts do not report them).
#include "shell/backend/gtk/sni_tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <map>

#include "shell/backend/gtk/sni_icon.hpp"
#include "shell/backend/gtk/sni_menu.hpp"
#include "shell/log.hpp"

namespace tarvex::shell::gtk {
namespace {

constexpr const char* kLogTarget = "tray";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parses the XML once, on first use, and keeps the result for the life of the process, since all
// icons register with the same interface description. A parse failure ends the process through
// g_error.
GDBusInterfaceInfo* item_interface_info() {
  static GDBusNodeInfo* node = [] {
    GError* err = nullptr;
    GDBusNodeInfo* n = g_dbus_node_info_new_for_xml(kItemXml, &err);
    if (!n) g_error("StatusNotifierItem introspection data: %s", err->message);  // a fault in this file
    return n;
  }();
  return node->interfaces[0];
}

// Takes ownership: the error is freed here, so a caller must not use or free it afterwards. Null
// is accepted and gives a generic text.
std::string error_text(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// Two absent images count as equal. The size is compared as well as the bytes, because 2x8 and 4x4
// images both have 64 bytes and could hold the same ones.
bool same_image(const std::optional<Image>& a, const std::optional<Image>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->width == b->width && a->height == b->height && a->rgba == b->rgba);
}

// The element type has to be given, as an array without children cannot infer it.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The program's own icon: its installed name and its pixels at every size it carries.
struct NamedIcon {
  std::optional<Image> image;
  std::string name;
  std::vector<Image> sizes;
};

}  // namespace

struct SniItem : std::enable_shared_from_this<SniItem> {
  const SniTray::IconEventFn* on_icon = nullptr;
  const SniTray::TokenFn* on_token = nullptr;
  const std::optional<NamedIcon>* named = nullptr;
  std::shared_ptr<sni::SniMenu::ActivateFn> on_menu;
  GDBusConnection* bus = nullptr;
  TraySpec spec;
  std::vector<std::uint8_t> argb;  // IconPixmap bytes
  std::vector<std::uint8_t> attention_argb;  // AttentionIconPixmap bytes, the same size
  // Counts from 1 and decides the paths and the way of registering; 1 is the icon at the
  // unsuffixed path.
  unsigned index = 0;
  std::string bus_name, item_path, menu_path;
  std::unique_ptr<sni::SniMenu> menu;
  // Fingerprint of the menu last exported; empty while there is none.
  std::string menu_fingerprint;
  // Zero means not acquired, which lets the destructor clean up an item whose creation stopped
  // halfway.
  guint object_id = 0, own_id = 0, watch_id = 0;
  // Both must be true before the icon can register, and they may become true in either order.
  bool name_owned = false, watcher_present = false;
  bool registered = false;  // the watcher accepted the icon
  bool absence_logged = false;
  // Ends a registration call still waiting for its reply when the icon is destroyed.
  GCancellable* cancellable = nullptr;

  // Withdraws the icon from the bus. The connection must still be alive here, since unregistering
  // the object uses it; the menu is released after this body, with the other members.
  ~SniItem() {
    if (cancellable) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
  }

  std::string status() const {
    if (!spec.visible) return "Passive";
    return spec.attention ? "NeedsAttention" : "Active";
  }

  // Prefixes the program name to keep ids of different programs apart: "demo" with icon "main"
  // gives "demo-main". Without a program name the icon id stands alone.
  std::string item_id() const {
    const char* prg = g_get_prgname();
    return prg ? std::string(prg) + "-" + spec.id : spec.id;
  }

  std::string icon_name() const {
    if (!named || !*named) return "";
    return same_image(spec.icon, (*named)->image) ? (*named)->name : "";
  }

  // A title that is set wins even when it is empty; the application name is used only when there
  // is none.
  std::string title() const {
    if (spec.title) return *spec.title;
    const char* name = g_get_application_name();
    return name ? name : "";
  }

  GVariant* pixmaps(bool attention) const {
    const auto& bytes = attention ? attention_argb : argb;
    if (!spec.icon || bytes.empty()) return empty_pixmaps();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    auto add = [&](const Image& image, const std::vector<std::uint8_t>& pixels) {
      g_variant_builder_add_value(
          &b, g_variant_new("(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height),
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1)));
    };
    // The program's own icon at every size it has, smallest first (as Qt's items send theirs):
    // a host picks the one nearest its panel's size and scale instead of scaling one up.
    if (!icon_name().empty() && !(*named)->sizes.empty()) {
      for (const auto& size : (*named)->sizes) {
        auto converted = sni::argb32_big_endian(attention ? with_attention_badge(size) : size);
        if (converted) add(size, converted.value());
      }
    } else {
      add(*spec.icon, bytes);
    }
    return g_variant_builder_end(&b);
  }

  GVariant* property(const char* name) const {
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(item_id().c_str());
    if (p == "Title") return g_variant_new_string(title().c_str());
    if (p == "Status") return g_variant_new_string(status().c_str());
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps(false);
    if (p == "AttentionIconPixmap") return pixmaps(true);
    if (p == "OverlayIconPixmap") return empty_pixmaps();
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), spec.tooltip.value_or("").c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(spec.show_menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(menu ? menu_path.c_str() : "/");
    // The installed icon of that name is drawn sharp at the panel's size and scale; the
    // pixmaps stay for hosts that find no such icon (a copy run from its build folder).
    if (p == "IconName") return g_variant_new_string(icon_name().c_str());
    // IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName
    return g_variant_new_string("");
  }

  // Broadcasts to all listeners, as no destination is named. A floating args value is consumed by
  // the call, so callers pass a fresh one and do not release it. A failure is logged and goes no
  // further.
  void emit(const char* signal, GVariant* args = nullptr) {
    GError* err = nullptr;
    if (!g_dbus_connection_emit_signal(bus, nullptr, item_path.c_str(), kItemInterface, signal, args, &err)) {
      log_warn(kLogTarget, fill("tray {}: signal {} not sent: {}", {spec.id, signal, error_text(err)}));
    }
  }

  void click(MouseButton button, gint32 x, gint32 y);
  void register_with_watcher();
  void sync_menu();
};

// GDBus may call back after a registration has ended (calls already in flight): every
// callback holds a weak reference and does nothing once the icon is gone.
using ItemRef = std::weak_ptr<SniItem>;
gpointer new_ref(const std::shared_ptr<SniItem>& item) { return new ItemRef(item); }
void free_ref(gpointer p) { delete static_cast<ItemRef*>(p); }
std::shared_ptr<SniItem> lock_ref(gpointer p) { return static_cast<ItemRef*>(p)->lock(); }

// Whether the watcher has a StatusNotifierHost: the tray that actually draws the icons. Read
// from IsStatusNotifierHostRegistered when the watcher appears and whenever it says a host came
// or went (a host going need not be the last one).
struct HostWatch : std::enable_shared_from_this<HostWatch> {
  GDBusConnection* bus = nullptr;
  bool present = false;
  bool known = false;  // an answer came since the watcher appeared
  guint signals[2] = {0, 0};
  guint watch = 0;
  GCancellable* query = nullptr;

  ~HostWatch() {
    if (query) {
      g_cancellable_cancel(query);
      g_object_unref(query);
    }
    for (guint id : signals) {
      if (id) g_dbus_connection_signal_unsubscribe(bus, id);
    }
    if (watch) g_bus_unwatch_name(watch);
  }

  using Ref = std::weak_ptr<HostWatch>;
  static gpointer ref(const std::shared_ptr<HostWatch>& h) { return new Ref(h); }
  static void unref(gpointer p) { delete static_cast<Ref*>(p); }
  static std::shared_ptr<HostWatch> lock(gpointer p) { return static_cast<Ref*>(p)->lock(); }

  void set(bool now) {
    if (known && now == present) return;
    known = true;
    present = now;
    log_info(kLogTarget, now ? "a StatusNotifierHost shows the tray icons"
                             : "the StatusNotifierWatcher has no StatusNotifierHost; tray icons are not shown");
  }

  void ask() {
    if (query) {
      g_cancellable_cancel(query);
      g_object_unref(query);
    }
    query = g_cancellable_new();
    g_dbus_connection_call(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, query,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          auto self = lock(data);
          unref(data);
          if (!reply) {
            bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            std::string why = error_text(err);
            if (self && !cancelled) {
              log_warn(kLogTarget, "cannot read IsStatusNotifierHostRegistered: " + why);
              self->set(false);
            }
            return;
          }
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          if (value) g_variant_unref(value);
          g_variant_unref(reply);
          if (self) self->set(registered);
        },
        ref(shared_from_this()));
  }

  void start(GDBusConnection* connection) {
    bus = connection;
    for (int i = 0; i < 2; ++i) {
      signals[i] = g_dbus_connection_signal_subscribe(
          bus, kWatcherName, kWatcherName,
          i == 0 ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", "/StatusNotifierWatcher",
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            if (auto self = lock(data)) self->ask();
          },
          ref(shared_from_this()), unref);
    }
    watch = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          if (auto self = lock(data)) self->ask();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto self = lock(data);
          if (!self) return;
          if (self->query) g_cancellable_cancel(self->query);
          self->known = false;
          self->present = false;
        },
        ref(shared_from_this()), unref);
  }
};

struct SniTray::Impl {
  IconEventFn on_icon;
  TokenFn on_token;
  std::optional<NamedIcon> named;
  std::shared_ptr<HostWatch> host;
  std::shared_ptr<sni::SniMenu::ActivateFn> on_menu;
  GDBusConnection* bus = nullptr;
  std::map<std::string, std::shared_ptr<SniItem>> items;
  // Advances only once an icon's object is on the bus and is not handed out again after a removal.
  unsigned next_index = 1;
};

// The host reports a finished click as one call, so a press and a release are made up from it,
// both with the same position.
void SniItem::click(MouseButton button, gint32 x, gint32 y) {
  for (auto state : {MouseButtonState::Down, MouseButtonState::Up}) {
    TrayIconEvent ev;
    ev.kind = TrayIconEvent::Kind::Click;
    ev.id = spec.id;
    ev.button = button;
    ev.button_state = state;
    ev.x = x;
    ev.y = y;
    if (*on_icon) (*on_icon)(ev);
  }
}

// Called both when the bus name is acquired and when a watcher appears. Whichever comes first
// returns at the check, and the second one sends the call. When a watcher restarts, the name is
// still owned, so its appearance alone registers the icon again.
void SniItem::register_with_watcher() {
  if (!name_owned || !watcher_present) return;
  // The first icon sits at the well-known path and registers by bus name; further icons
  // share the connection and register by their own object path.
  const std::string& service = index == 1 ? bus_name : item_path;
  // In process 4242 the first icon sends "org.kde.StatusNotifierItem-4242-1", the second
  // "/StatusNotifierItem/2". The call is asynchronous, so the loop is not held up by a slow
  // watcher.
  g_dbus_connection_call(
      bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        // An async callback has no destroy notifier, so the reference is freed by hand, after it
        // has been locked.
        auto item = lock_ref(data);
        free_ref(data);
        if (reply) {
          g_variant_unref(reply);
          if (item) item->registered = true;
        } else if (item && !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          log_warn(kLogTarget, fill("tray {}: the StatusNotifierWatcher refused the icon: {}",
                                    {item->spec.id, error_text(err)}));
        } else {
          g_error_free(err);
        }
      },
      new_ref(shared_from_this()));
}

// Brings the exported menu in line with spec.menu, so it must run after spec is assigned. An
// unchanged menu returns early, which spares the host a new layout when only the tooltip or icon
// was updated.
void SniItem::sync_menu() {
  std::string fp = sni::menu_fingerprint(spec.menu.get());
  // Without a menu the fingerprint is empty, which equals the initial value, so an icon that never
  // had a menu stops here.
  if (fp == menu_fingerprint) return;
  menu_fingerprint = std::move(fp);
  if (!spec.menu) {
    menu.reset();
    return;
  }
  // The exporter is kept across changes, so the menu's object path stays the same while its
  // content is replaced.
  if (!menu) menu = std::make_unique<sni::SniMenu>(menu_path, on_menu);
  menu->set(*spec.menu);
}

namespace {

void item_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto item = lock_ref(data);
  const std::string m = method;
  if (m == "ProvideXdgActivationToken") {
    // A host on Wayland sends this just before Activate or a menu event: the window that
    // click brings forward may take the focus with it.
    const gchar* token = nullptr;
    g_variant_get(params, "(&s)", &token);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (item && token && *item->on_token) (*item->on_token)(token);
    return;
  }
  gint32 x = 0, y = 0;
  if (m != "Scroll") g_variant_get(params, "(ii)", &x, &y);
  // Answer first: the host does not wait on what the program does with the click.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (!item) return;
  if (m == "Activate") {
    item->click(MouseButton::Left, x, y);
  } else if (m == "ContextMenu") {
    item->click(MouseButton::Right, x, y);
  } else if (m == "SecondaryActivate") {
    item->click(MouseButton::Middle, x, y);
  }
}

GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer data) {
  auto item = lock_ref(data);
  // GDBus expects either a value or a set error, so a vanished icon has to fill in the error.
  if (!item) {
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray icon is gone");
    return nullptr;
  }
  return item->property(name);
}

// There is no setter, as all the properties are declared read-only.
const GDBusInterfaceVTable kItemVTable = {item_method_call, item_get_property, nullptr, {}};

Status check_icon(const TraySpec& spec, std::vector<std::uint8_t>& argb, std::vector<std::uint8_t>& attention) {
  argb.clear();
  attention.clear();
  if (!spec.icon) return ok_status();
  auto converted = sni::argb32_big_endian(*spec.icon);
  if (!converted) return converted.error();
  argb = std::move(converted.value());
  auto marked = sni::argb32_big_endian(with_attention_badge(*spec.icon));
  if (marked) attention = std::move(marked.value());
  return ok_status();
}

}  // namespace

SniTray::SniTray(IconEventFn on_icon, MenuEventFn on_menu, TokenFn on_token) : impl_(std::make_unique<Impl>()) {
  impl_->on_icon = std::move(on_icon);
  impl_->on_token = std::move(on_token);
  impl_->on_menu = std::make_shared<sni::SniMenu::ActivateFn>(std::move(on_menu));
}

SniTray::~SniTray() {
  impl_->items.clear();
  impl_->host.reset();
  if (impl_->bus) g_object_unref(impl_->bus);
}

Status SniTray::create(const TraySpec& spec) {
  if (impl_->items.count(spec.id)) return make_error(fill("tray icon {} already exists", {spec.id}));
  if (!impl_->bus) {
    GError* err = nullptr;
    impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!impl_->bus) return make_error("no D-Bus session bus for the tray icon: " + error_text(err));
  }
  if (!impl_->host) {
    impl_->host = std::make_shared<HostWatch>();
    impl_->host->start(impl_->bus);
  }
  auto item = std::make_shared<SniItem>();
  item->on_icon = &impl_->on_icon;
  item->on_token = &impl_->on_token;
  item->named = &impl_->named;
  item->on_menu = impl_->on_menu;
  item->bus = impl_->bus;
  item->spec = spec;
  if (auto st = check_icon(spec, item->argb, item->attention_argb); !st) return st;
  item->index = impl_->next_index;
  const std::string suffix = item->index == 1 ? "" : "/" + std::to_string(item->index);
  item->bus_name = fill("org.kde.StatusNotifierItem-{}-{}", {std::to_string(getpid()), std::to_string(item->index)});
  item->item_path = "/StatusNotifierItem" + suffix;
  item->menu_path = "/MenuBar" + suffix;
  item->cancellable = g_cancellable_new();
  item->sync_menu();

  GError* err = nullptr;
  item->object_id = g_dbus_connection_register_object(impl_->bus, item->item_path.c_str(), item_interface_info(),
                                                      &kItemVTable, new_ref(item), free_ref, &err);
  if (!item->object_id) return make_error("the tray icon could not be put on the bus: " + error_text(err));
  ++impl_->next_index;

  item->own_id = g_bus_own_name_on_connection(
      impl_->bus, item->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (auto it = lock_ref(data)) {
          it->name_owned = true;
          it->register_with_watcher();
        }
      },
      [](GDBusConnection*, const gchar* name, gpointer data) {
        auto it = lock_ref(data);
        if (!it) return;
        if (it->name_owned) log_warn(kLogTarget, fill("tray {}: lost the bus name {}", {it->spec.id, name}));
        it->name_owned = false;
      },
      new_ref(item), free_ref);
  item->watch_id = g_bus_watch_name_on_connection(
      impl_->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        if (auto it = lock_ref(data)) {
          it->watcher_present = true;
          it->absence_logged = false;
          it->register_with_watcher();
        }
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto it = lock_ref(data);
        if (!it) return;
        it->watcher_present = false;
        it->registered = false;
        // Said once per absence: at start on a desktop without a tray, or when the tray goes.
        if (!it->absence_logged) {
          it->absence_logged = true;
          log_warn(kLogTarget, fill("tray {}: no StatusNotifierWatcher on the session bus; the icon is not shown "
                                    "until a tray appears",
                                    {it->spec.id}));
        }
      },
      new_ref(item), free_ref);
  impl_->items.emplace(spec.id, std::move(item));
  return ok_status();
}

Status SniTray::update(const TraySpec& spec) {
  auto found = impl_->items.find(spec.id);
  if (found == impl_->items.end()) return make_error(fill("no tray icon {}", {spec.id}));
  SniItem& item = *found->second;
  const bool icon_changed = !same_image(item.spec.icon, spec.icon);
  std::vector<std::uint8_t> argb, attention;
  if (icon_changed) {
    if (auto st = check_icon(spec, argb, attention); !st) return st;
  }

  const bool tooltip_changed = item.spec.tooltip != spec.tooltip;
  const bool title_changed = item.spec.title != spec.title;
  const std::string old_status = item.status();
  item.spec = spec;
  if (icon_changed) {
    item.argb = std::move(argb);
    item.attention_argb = std::move(attention);
  }
  const bool status_changed = item.status() != old_status;
  item.sync_menu();
  if (title_changed) item.emit("NewTitle");
  if (icon_changed) {
    item.emit("NewIcon");
    item.emit("NewAttentionIcon");
  }
  if (tooltip_changed) item.emit("NewToolTip");
  if (status_changed) item.emit("NewStatus", g_variant_new("(s)", item.status().c_str()));
  return ok_status();
}

bool SniTray::hosted(const std::string& id) const {
  auto found = impl_->items.find(id);
  return found != impl_->items.end() && found->second->registered && impl_->host && impl_->host->present;
}

bool SniTray::host_present() const { return impl_->host && impl_->host->present; }

void SniTray::name_icon(const Image& image, std::string icon_name, std::vector<Image> sizes) {
  impl_->named.emplace(NamedIcon{image, std::move(icon_name), std::move(sizes)});
  for (auto& [id, item] : impl_->items) item->emit("NewIcon");
}

// Erasing drops the map's reference, and the destructor then takes the icon and its menu off the
// bus. During a click this waits until the handler has returned.
Status SniTray::remove(const std::string& id) {
  if (!impl_->items.erase(id)) return make_error(fill("no tray icon {}", {id}));
  return ok_status();
}

}  // namespace tarvex::shell::gtk

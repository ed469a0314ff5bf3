/*
 * Joins the shell's public handles to one shared core that holds config, services, windows, trays,
 * page listeners and resources. Builder fills the core and starts the services, Shell runs the
 * backend's loop on it, and the backend calls back into it for readiness, window, tray, menu and
 * page-call events. The handles hold little more than a shared pointer to the core and a label or
 * id, and reach the backend mostly through on_loop. The tables have separate mutexes, and hooks
 * and handlers run on copies taken under them, so a callback may use the handles again. Shutdown
 * goes through one once-only cleanup.
 */
#include "shell/impl/core.hpp"

#include <brotli/decode.h>

#include <cstdlib>
#include <utility>

#include "shell/fatal.hpp"
#include "shell/log.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/services/core/core_commands.hpp"

extern const std::span<const std::uint8_t> tarvex_script_api;

namespace tarvex::shell {
namespace {

constexpr std::string_view kTarget = "shell";

// Whether the program's own item `id` is among `items`: items that page script made answer
// only to the page's handler, even inside the program's menu.
bool contains_own_item(const std::vector<std::shared_ptr<MenuItemModel>>& items, const std::string& id) {
  for (const auto& item : items) {
    if (!item) continue;
    if (item->id == id && item->owner.empty()) return true;
    if (contains_own_item(item->children, id)) return true;
  }
  return false;
}

// Returns empty bytes on failure as well as for an empty document, so a caller cannot tell the two
// apart.
std::vector<std::uint8_t> brotli_decode(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  std::uint8_t buf[16384];
  for (;;) {
    // The output window is reset on each pass while avail_in and next_in carry on where the
    // decoder stopped. Output of 40000 bytes therefore needs at least three passes through the
    // 16384-byte buffer.
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    auto r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    // Asking for more input when none is left means a truncated stream; without this test the loop
    // would never end. What was decoded so far is dropped, so half a file is never returned.
    if (r == BROTLI_DECODER_RESULT_ERROR || (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0)) {
      out.clear();
      break;
    }
  }
  BrotliDecoderDestroyInstance(s);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Core

namespace detail {

Core::Core(AppConfig cfg, std::unique_ptr<Backend> be)
    : config_(std::move(cfg)),
      backend(std::move(be)),
      authority(config_.security),
      init_script_(reinterpret_cast<const char*>(tarvex_script_api.data()), tarvex_script_api.size()) {}

Core::~Core() = default;

// Starts a service first and lists it afterwards, so one that fails to start gets no hooks and
// adds no commands. The duplicate test compares pointers: two different objects of the same type
// are both accepted.
Status Core::start_service(const std::shared_ptr<Service>& service) {
  {
    std::lock_guard lock(services_mu);
    for (const auto& s : services) {
      if (s == service) return make_error("service `" + std::string(service->name()) + "` is already registered");
    }
  }
  // Called without services_mu, because start receives a handle through which it may look up or
  // register other services, and both take that lock.
  auto started = service->start(handle());
  if (!started) {
    return make_error("service `" + std::string(service->name()) + "` failed to start: " + started.error().message);
  }
  log_info(kTarget, "service " + std::string(service->name()) + " started");
  std::lock_guard lock(services_mu);
  services.push_back(service);
  // Runs with services_mu held: an implementation should only fill the command table and not look
  // up or register services from here.
  service->register_commands(commands);
  return {};
}

bool Core::has_window(const std::string& label) {
  std::lock_guard lock(windows_mu);
  for (const auto& l : window_labels) {
    if (l == label) return true;
  }
  return false;
}

// Routes one call from a page. The permission check comes before the lookup, so a caller without
// the grant gets the same "not allowed" answer whether or not the command exists.
void Core::dispatch(InvokeRequest request, Responder responder) {
  // rfind with position 0 tests the prefix only: "plugin:window|set_title" gives 0 and is a shell
  // command, while "open_file" gives npos and belongs to the program.
  const bool host_command = request.command.rfind("plugin:", 0) != 0;
  if (!authority.allowed(request, host_command)) {
    responder(InvokeResponse::failure("Command " + request.command + " not allowed by ACL"));
    return;
  }
  // Copied because request is moved into the Invoke below, and the name is still needed for the
  // last rejection.
  std::string name = request.command;
  if (!host_command) {
    // Looked up before request and responder are moved away, since the "not found" answer still
    // needs the responder.
    const CommandHandler* handler = commands.find(name);
    if (handler == nullptr) {
      responder(InvokeResponse::failure("Command " + name + " not found"));
      return;
    }
    Invoke invoke(shared_from_this(), std::move(request), std::move(responder));
    (*handler)(invoke);
    return;
  }
  Invoke invoke(shared_from_this(), std::move(request), std::move(responder));
  bool handled = host_handler && host_handler(invoke);
  // A handler that returned false but did answer is left alone, so the call does not get a second
  // answer. With no host handler set, handled is false and the call is rejected.
  if (!handled && !invoke.answered()) invoke.reject("Command " + name + " not found");
}

// A null target means a plain emit, otherwise the label to reach. The listeners are a copy, so the
// registry's lock is not held while scripts run. With no listeners the loop is not involved at
// all.
Status Core::emit(const std::string& event, const json& payload, const std::string* target) {
  auto listeners = events.matching(event, target);
  if (listeners.empty()) return {};
  return on_loop([&]() -> Status {
    Status result;
    for (const auto& l : listeners) {
      auto r = backend->webview_eval(l.webview_label, EventRegistry::delivery_script(l, payload));
      // Keeps the first error but goes on, so one page that fails does not keep the event from the
      // others.
      if (!r && result) result = r;
    }
    return result;
  });
}

// Edits the stored spec and then hands the backend the whole spec, not just the changed field.
// `change` runs under tray_mu, so it must do no more than set fields; the backend is called on the
// copy after the lock is released.
Status Core::update_tray(const std::string& id, const std::function<void(TraySpec&)>& change) {
  return on_loop([&]() -> Status {
    TraySpec spec;
    {
      std::lock_guard lock(tray_mu);
      auto it = trays.find(id);
      if (it == trays.end()) return make_error("tray icon `" + id + "` not found");
      change(it->second.spec);
      spec = it->second.spec;
    }
    return backend->tray_update(spec);
  });
}

// The window label doubles as the tray id: attention for window "main" shows only on a tray icon
// with id "main". tray_attention is touched without a lock, so calls belong on the loop thread.
void Core::set_tray_attention(const std::string& label, bool on) {
  if (on) {
    // Remembered even when no tray icon has this id; the lookup below then simply returns.
    tray_attention.insert(label);
  } else if (tray_attention.erase(label) == 0) {
    return;
  }
  TraySpec spec;
  {
    std::lock_guard lock(tray_mu);
    auto it = trays.find(label);
    // An unchanged flag returns here, so repeated requests do not make the backend redraw the
    // icon.
    if (it == trays.end() || it->second.spec.attention == on) return;
    it->second.spec.attention = on;
    spec = it->second.spec;
  }
  if (auto st = backend->tray_update(spec); !st) {
    log_warn(kTarget, "tray icon " + label + ": attention not shown: " + st.error().message);
  }
}

// Window::apply calls this on the loop thread, and only after the backend has carried out the
// operation.
void Core::after_window_op(const std::string& label, const WindowOp& op) {
  using K = WindowOp::Kind;
  switch (op.kind) {
    case K::RequestUserAttention: {
      // A request without a type withdraws an earlier one.
      if (!op.attention) {
        set_tray_attention(label, false);
        break;
      }
      // A hidden window has no taskbar button to flash: the tray is where the user looks.
      auto snap = backend->window_snapshot(label);
      // A snapshot that fails counts as visible: the tray is left as it is.
      if (snap && !snap.value().visible) set_tray_attention(label, true);
      break;
    }
    // Showing or focusing the window answers the request, so the mark is taken off.
    case K::Show:
    case K::SetFocus:
      set_tray_attention(label, false);
      break;
    default:
      break;
  }
}

// Creates the declared windows in config order, then calls setup, so setup can already find them
// by label. Windows declared with create off are passed over and get no label.
void Core::on_ready() {
  for (const auto& wc : config_.windows) {
    if (!wc.create) continue;
    auto created = backend->create_window(wc);
    if (!created) fail_fast("failed to setup app: could not create the window `" + wc.label + "`: " + created.error().message);
    {
      std::lock_guard lock(windows_mu);
      // Listed after creation succeeded but before the services hear of it: Window::apply refuses
      // labels that has_window does not know, so a hook could not act on its new window otherwise.
      window_labels.push_back(wc.label);
    }
    Window window(shared_from_this(), wc.label);
    std::vector<std::shared_ptr<Service>> copy;
    {
      std::lock_guard lock(services_mu);
      // A copy lets a hook register another service without blocking on services_mu or upsetting
      // the iteration; a service added this way is not called until the next window.
      copy = services;
    }
    for (const auto& s : copy) s->on_window_created(window);
  }
  if (setup) {
    auto r = setup(handle());
    if (!r) fail_fast("failed to setup app: error encountered during setup hook: " + r.error().message);
  }
}

// Services see the event first, then the program's handler. All get the same object by reference,
// so what one changes in it is seen by those after it.
void Core::on_window_event(const std::string& label, WindowEvent& event) {
  Window window(shared_from_this(), label);
  std::vector<std::shared_ptr<Service>> copy;
  {
    std::lock_guard lock(services_mu);
    copy = services;
  }
  for (const auto& s : copy) s->on_window_event(window, event);
  if (event.kind() == WindowEventKind::Focused && event.focused) set_tray_attention(label, false);
  if (window_event) window_event(window, event);
  // The label goes last, so services and the program's handler can still look the window up while
  // they deal with its end.
  if (event.kind() == WindowEventKind::Destroyed) {
    std::lock_guard lock(windows_mu);
    std::erase(window_labels, label);
  }
}

void Core::on_invoke(InvokeRequest request, Responder responder) { dispatch(std::move(request), std::move(responder)); }

void Core::on_tray_icon_event(const TrayIconEvent& event) {
  TrayIconEventHandler handler;
  {
    std::lock_guard lock(tray_mu);
    auto it = trays.find(event.id);
    if (it == trays.end()) return;
    // The handler is copied out and called after the lock is released, because it will often call
    // a TrayIcon setter, which takes tray_mu again.
    handler = it->second.on_icon;
  }
  if (handler) handler(TrayIcon(shared_from_this(), event.id), event);
}

// An id in menu_handlers belongs to page script and is settled there: even if its handler is
// empty, the event does not fall through to the program. Otherwise each tray icon whose menu holds
// the program's own item gets it, so an item shared by two icons' menus calls both handlers.
void Core::on_menu_event(const std::string& item_id) {
  std::vector<MenuEventHandler> handlers;
  {
    std::lock_guard lock(tray_mu);
    auto page_item = menu_handlers.find(item_id);
    if (page_item != menu_handlers.end()) {
      if (page_item->second.handler && *page_item->second.handler) handlers.push_back(*page_item->second.handler);
    } else {
      for (const auto& [id, entry] : trays) {
        if (entry.on_menu && entry.spec.menu && contains_own_item(entry.spec.menu->items, item_id)) {
          handlers.push_back(entry.on_menu);
        }
      }
    }
  }
  // Called after tray_mu is released, so a handler may change tray icons.
  for (const auto& h : handlers) h(handle(), MenuEvent{item_id});
}

// Clears what the page left behind. Services are told first, while its listeners and resources
// still exist. tray_mu is taken last, so neither the hooks nor the release of resources runs under
// it.
void Core::on_page_gone(const std::string& window_label) {
  std::vector<std::shared_ptr<Service>> copy;
  {
    std::lock_guard lock(services_mu);
    copy = services;
  }
  for (const auto& s : copy) s->on_page_gone(window_label);
  events.drop_page(window_label);
  resources.drop_owner(window_label);
  std::lock_guard lock(tray_mu);
  std::erase_if(menu_handlers, [&](const auto& entry) { return entry.second.page == window_label; });
}

void Core::on_session_end() { AppHandle(shared_from_this()).cleanup_before_exit(); }

// A path with no asset of its own gets "/index.html" with that asset's type, so a page that routes
// in script can be loaded at "/settings". Without an index the answer is an empty text/plain body.
// The content is decompressed anew on each call.
LocalContent Core::local_content(const std::string& path) {
  const EmbeddedAsset* found = nullptr;
  const EmbeddedAsset* index = nullptr;
  for (const auto& a : config_.assets) {
    // No early exit, as the index may come later in the list; if a key is there twice, the last
    // one wins.
    if (a.key == path) found = &a;
    if (a.key == "/index.html") index = &a;
  }
  if (found == nullptr) found = index;  // every local path falls back to the page
  if (found == nullptr) return LocalContent{"text/plain", {}};
  return LocalContent{found->mime, brotli_decode(found->brotli)};
}

}  // namespace detail

// ---------------------------------------------------------------- AppHandle

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->has_window(std::string(label))) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  std::lock_guard lock(core_->windows_mu);
  for (const auto& l : core_->window_labels) out.emplace_back(core_, l);
  return out;
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->tray_mu);
  if (core_->trays.count(std::string(id)) == 0) return std::nullopt;
  return TrayIcon(core_, std::string(id));
}

Status AppHandle::emit(std::string_view event, const json& payload) const {
  return core_->emit(std::string(event), payload, nullptr);
}

Status AppHandle::emit_to(std::string_view target_label, std::string_view event, const json& payload) const {
  std::string target(target_label);
  // Passing the address of a local is fine: emit returns a result computed on the loop, so it is
  // done with the string by then.
  return core_->emit(std::string(event), payload, &target);
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mu);
  // emplace keeps a value already stored for the type; the new one is then dropped and false
  // returned.
  return core_->state.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mu);
  auto it = core_->state.find(type);
  return it == core_->state.end() ? nullptr : it->second;
}

Status AppHandle::register_service(std::shared_ptr<Service> service) const {
  return core_->start_service(service);
}

std::shared_ptr<Service> AppHandle::service_erased(std::type_index type) const {
  std::lock_guard lock(core_->services_mu);
  for (const auto& s : core_->services) {
    // typeid on the dereferenced pointer gives the object's own class, so asking for a base class
    // finds nothing. Of several services of one class, the first registered is returned.
    if (std::type_index(typeid(*s)) == type) return s;
  }
  return nullptr;
}

void AppHandle::spawn(std::function<void()> task) const { Runtime::global().spawn(std::move(task)); }

std::future<void> AppHandle::run_blocking(std::function<void()> job) const {
  return Runtime::global().spawn_blocking(std::move(job));
}

void AppHandle::exit(int code) const {
  // Before the loop starts or after it has ended nobody would act on a quit, so the process is
  // ended here. While the loop runs, this only asks it to stop and returns to the caller;
  // run_return then does the cleanup.
  if (!core_->running.load()) {
    cleanup_before_exit();
    // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  if (core_->backend->is_loop_thread()) {
    core_->backend->quit(code);
  } else {
    // The posted task holds the core itself, because this handle may be gone when it runs.
    auto core = core_;
    core_->backend->post([core, code] { core->backend->quit(code); });
  }
}

void AppHandle::restart() const {
  // Must come first: once the backend restarts the program, no exit hook gets a chance to run.
  cleanup_before_exit();
  core_->backend->restart();
  std::abort();  // a backend's restart does not return
}

void AppHandle::cleanup_before_exit() const {
  // Reached from exit, restart, the end of the session and run_return, possibly more than once in
  // a run; the flag makes the hooks run a single time. A service's on_exit must not lead back
  // here, since entering call_once again on the same flag can deadlock.
  std::call_once(core_->cleanup_once, [this] {
    std::vector<std::shared_ptr<Service>> copy;
    {
      std::lock_guard lock(core_->services_mu);
      copy = core_->services;
    }
    for (const auto& s : copy) s->on_exit(*this);
    // After the services, so that their exit hooks still find the backend as it was.
    core_->backend->before_exit();
  });
}

const std::string& AppHandle::package_version() const { return core_->config_.version; }
const AppConfig& AppHandle::config() const { return core_->config_; }
std::optional<Image> AppHandle::default_window_icon() const { return core_->config_.default_window_icon; }

// ---------------------------------------------------------------- Window

Window::Window(std::shared_ptr<detail::Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

AppHandle Window::app_handle() const { return AppHandle(core_); }

// The way all the window setters take. The task owns copies of core and label, so it does not
// depend on this handle. The label is checked on the loop, right before use, and tray attention is
// only updated if the backend succeeded.
Status Window::apply(WindowOp op) const {
  auto core = core_;
  auto label = label_;
  return core_->on_loop([core, label, op = std::move(op)]() -> Status {
    if (!core->has_window(label)) return make_error("window `" + label + "` not found");
    Status done = core->backend->window_apply(label, op);
    if (done) core->after_window_op(label, op);
    return done;
  });
}

Status Window::show() const { return apply({WindowOp::Kind::Show}); }
Status Window::hide() const { return apply({WindowOp::Kind::Hide}); }
Status Window::minimize() const { return apply({WindowOp::Kind::Minimize}); }
Status Window::unminimize() const { return apply({WindowOp::Kind::Unminimize}); }
Status Window::maximize() const { return apply({WindowOp::Kind::Maximize}); }
Status Window::unmaximize() const { return apply({WindowOp::Kind::Unmaximize}); }
Status Window::toggle_maximize() const { return apply({WindowOp::Kind::ToggleMaximize}); }
Status Window::set_focus() const { return apply({WindowOp::Kind::SetFocus}); }
Status Window::center() const { return apply({WindowOp::Kind::Center}); }

Status Window::set_title(std::string title) const {
  WindowOp op{WindowOp::Kind::SetTitle};
  op.text = std::move(title);
  return apply(std::move(op));
}

Status Window::set_fullscreen(bool on) const {
  WindowOp op{WindowOp::Kind::SetFullscreen};
  op.flag = on;
  return apply(std::move(op));
}

Status Window::request_user_attention(std::optional<UserAttentionType> kind) const {
  WindowOp op{WindowOp::Kind::RequestUserAttention};
  // Empty is meaningful here: it withdraws the request and clears the tray mark.
  op.attention = kind;
  return apply(std::move(op));
}

Status Window::set_size(std::uint32_t width, std::uint32_t height) const {
  WindowOp op{WindowOp::Kind::SetSize};
  op.width = width;
  op.height = height;
  return apply(std::move(op));
}

Status Window::set_position(std::int32_t x, std::int32_t y) const {
  WindowOp op{WindowOp::Kind::SetPosition};
  op.x = x;
  op.y = y;
  return apply(std::move(op));
}

Result<WindowSnapshot> Window::snapshot() const {
  auto core = core_;
  auto label = label_;
  return core_->on_loop([core, label]() -> Result<WindowSnapshot> {
    if (!core->has_window(label)) return make_error("window `" + label + "` not found");
    return core->backend->window_snapshot(label);
  });
}

// Unlike apply, this does not check the label first; the backend's own result is passed on.
Status Window::eval(std::string script) const {
  auto core = core_;
  auto label = label_;
  return core_->on_loop([core, label, script = std::move(script)]() -> Status {
    return core->backend->webview_eval(label, script);
  });
}

// ---------------------------------------------------------------- menus and tray

Result<MenuItem> MenuItem::with_id(const AppHandle& app, std::string id, std::string text, bool enabled,
                                   std::optional<std::string> accelerator) {
  auto model = std::make_shared<MenuItemModel>();
  model->id = std::move(id);
  model->text = std::move(text);
  model->enabled = enabled;
  model->accelerator = std::move(accelerator);
  auto core = app.core();
  // The backend learns of the item before the caller gets a handle. If it refuses, the model is
  // dropped and its error returned.
  auto r = core->on_loop([&] { return core->backend->menu_item_created(*model); });
  if (!r) return r.error();
  return MenuItem(model);
}

Result<MenuItem> MenuItem::separator(const AppHandle& app) {
  auto model = std::make_shared<MenuItemModel>();
  model->kind = MenuItemKind::Separator;
  model->predefined = "Separator";
  auto core = app.core();
  auto r = core->on_loop([&] { return core->backend->menu_item_created(*model); });
  if (!r) return r.error();
  return MenuItem(model);
}

// Only assembles a model, without going to the loop. The menu shares the item models instead of
// copying them, so a change to an item's model shows in each menu that holds it.
Result<Menu> Menu::with_items(const AppHandle& /*app*/, const std::vector<MenuItem>& items) {
  static std::atomic<std::uint64_t> next{1};
  auto model = std::make_shared<MenuModel>();
  // The counter is static and atomic: ids run "menu-1", "menu-2" across the process, even when
  // threads build menus at the same time.
  model->id = "menu-" + std::to_string(next++);
  for (const auto& i : items) model->items.push_back(i.model());
  return Menu(model);
}

TrayIconBuilder::TrayIconBuilder(std::string id) { spec_.id = std::move(id); }
TrayIconBuilder& TrayIconBuilder::icon(Image image) { spec_.icon = std::move(image); return *this; }
TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) { spec_.tooltip = std::move(text); return *this; }
TrayIconBuilder& TrayIconBuilder::title(std::string text) { spec_.title = std::move(text); return *this; }
TrayIconBuilder& TrayIconBuilder::menu(const Menu& menu) { spec_.menu = menu.model(); return *this; }
TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool on) { spec_.show_menu_on_left_click = on; return *this; }
TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuEventHandler handler) { on_menu_ = std::move(handler); return *this; }
TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(TrayIconEventHandler handler) {
  on_icon_ = std::move(handler);
  return *this;
}

// The check, the creation and the table entry form one task on the loop, so two builds with the
// same id cannot interleave, although tray_mu is released while the backend works.
Result<TrayIcon> TrayIconBuilder::build(const AppHandle& app) {
  auto core = app.core();
  auto r = core->on_loop([&]() -> Status {
    {
      std::lock_guard lock(core->tray_mu);
      if (core->trays.count(spec_.id) != 0) return make_error("a tray icon with id `" + spec_.id + "` already exists");
    }
    auto created = core->backend->tray_create(spec_);
    if (!created) return created;
    std::lock_guard lock(core->tray_mu);
    // Entered only after the backend succeeded. Spec and handlers are copied, so the builder keeps
    // its values, but building again with the same id fails while the entry exists.
    core->trays[spec_.id] = detail::TrayEntry{spec_, on_menu_, on_icon_};
    return {};
  });
  if (!r) return r.error();
  return TrayIcon(core, spec_.id);
}

TrayIcon::TrayIcon(std::shared_ptr<detail::Core> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}

AppHandle TrayIcon::app_handle() const { return AppHandle(core_); }


Status TrayIcon::set_tooltip(std::optional<std::string> text) const {
  // Moving out of the captured text is fine, as update_tray calls the function at most once. An
  // empty optional clears the tooltip; title and icon work the same way.
  return core_->update_tray(id_, [&](TraySpec& s) { s.tooltip = std::move(text); });
}
Status TrayIcon::set_title(std::optional<std::string> text) const {
  return core_->update_tray(id_, [&](TraySpec& s) { s.title = std::move(text); });
}
Status TrayIcon::set_icon(std::optional<Image> image) const {
  return core_->update_tray(id_, [&](TraySpec& s) { s.icon = std::move(image); });
}
Status TrayIcon::set_menu(std::shared_ptr<MenuModel> menu) const {
  return core_->update_tray(id_, [&](TraySpec& s) { s.menu = std::move(menu); });
}
Status TrayIcon::set_visible(bool visible) const {
  return core_->update_tray(id_, [&](TraySpec& s) { s.visible = visible; });
}
Status TrayIcon::set_show_menu_on_left_click(bool on) const {
  return core_->update_tray(id_, [&](TraySpec& s) { s.show_menu_on_left_click = on; });
}

// Answers from the stored spec, on any thread and without asking the backend; is_hosted, in
// contrast, asks it on the loop.
Result<TraySpec> TrayIcon::spec() const {
  std::lock_guard lock(core_->tray_mu);
  auto it = core_->trays.find(id_);
  if (it == core_->trays.end()) return make_error("tray icon `" + id_ + "` not found");
  return it->second.spec;
}

bool TrayIcon::is_hosted() const {
  return core_->on_loop([&] { return core_->backend->tray_hosted(id_); });
}

// ---------------------------------------------------------------- Builder and Shell

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::service(std::shared_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}
Builder& Builder::invoke_handler(HostCommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}

Result<Shell> Builder::build(AppConfig config) { return build(std::move(config), make_default_backend()); }

Result<Shell> Builder::build(AppConfig config, std::unique_ptr<Backend> backend) {
  if (!backend) return make_error("no backend");
  auto core = std::make_shared<detail::Core>(std::move(config), std::move(backend));
  // Handlers and the core's commands are in place before any service starts. Services then start
  // in the order they were added, and the first failure ends the build with its error.
  core->host_handler = invoke_handler_;
  core->setup = setup_;
  core->window_event = window_event_;
  register_core_commands(core->commands);
  for (const auto& s : services_) {
    auto r = core->start_service(s);
    if (!r) return r.error();
  }
  return Shell(core);
}

int Shell::run_return() {
  // Tells AppHandle::exit that a loop is there to take a quit; cleared once run returns, so a
  // later exit ends the process directly.
  core_->running.store(true);
  int code = core_->backend->run(*core_);
  core_->running.store(false);
  // Does nothing if the end of the session or a restart already ran the cleanup.
  AppHandle(core_).cleanup_before_exit();
  // The loop has ended, and with it every page: a tray handle a page held would keep the core
  // alive through the core's own table.
  core_->resources.clear();
  return code;
}

void Shell::run() {
  int code = run_return();
  std::fflush(nullptr);
  std::_Exit(code);  // detached tasks may still run: no static destructors under them
}

}  // namespace tarvex::shell

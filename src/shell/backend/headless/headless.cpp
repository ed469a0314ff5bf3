/*
 * Carries out the shell's backend requests in memory on a real event loop, and lets a test thread
 * drive that loop and read back what happened. A request may first consume an armed failure, then
 * it updates the window, tray or other state under mu_, and lastly it usually calls record(),
 * which stores the entry and wakes waiters. run() takes tasks from queue_ on the loop thread. The
 * driving methods queue their work there, so the host's event handlers run on that thread. Since
 * mu_ is not recursive, a method must release it before calling record(), post(), take_failure()
 * or the host.
 */
#include "shell/backend/headless/headless.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "shell/backend/headless/headless_io.hpp"
#include "shell/process_start.hpp"

namespace tarvex::shell::headless {
namespace {

// The returned name is both the record's name and the key that fail_next() must be given to make
// that operation fail, so renaming one changes what tests have to pass and look for.
const char* op_name(WindowOp::Kind k) {
  switch (k) {
    case WindowOp::Kind::Show: return "window.show";
    case WindowOp::Kind::Hide: return "window.hide";
    case WindowOp::Kind::Minimize: return "window.minimize";
    case WindowOp::Kind::Unminimize: return "window.unminimize";
    case WindowOp::Kind::Maximize: return "window.maximize";
    case WindowOp::Kind::Unmaximize: return "window.unmaximize";
    case WindowOp::Kind::ToggleMaximize: return "window.toggle_maximize";
    case WindowOp::Kind::SetFocus: return "window.set_focus";
    case WindowOp::Kind::SetTitle: return "window.set_title";
    case WindowOp::Kind::SetFullscreen: return "window.set_fullscreen";
    case WindowOp::Kind::RequestUserAttention: return "window.request_user_attention";
    case WindowOp::Kind::SetSize: return "window.set_size";
    case WindowOp::Kind::SetPosition: return "window.set_position";
    case WindowOp::Kind::Center: return "window.center";
    case WindowOp::Kind::Destroy: return "window.destroy";
  }
  // Reached only by a value outside the cases above; the switch has no default.
  return "window.unknown";
}

// Builds the array recursively, keeping the order of the items. Null entries are skipped, and
// "items" is present only when there are children, so an empty submenu is told apart by its kind
// alone. A submenu holding one check item gives kind "submenu" with an "items" array of one object
// of kind "check".
json menu_json(const std::vector<std::shared_ptr<MenuItemModel>>& items) {
  json out = json::array();
  for (const auto& i : items) {
    if (!i) continue;
    json j = {{"id", i->id}, {"text", i->text}, {"enabled", i->enabled}, {"checked", i->checked},
              {"kind", i->kind == MenuItemKind::Separator ? "separator" : i->kind == MenuItemKind::Check ? "check"
                       : i->kind == MenuItemKind::Submenu ? "submenu" : "item"}};
    if (i->accelerator) j["accelerator"] = *i->accelerator;
    if (!i->children.empty()) j["items"] = menu_json(i->children);
    out.push_back(std::move(j));
  }
  return out;
}

// Optional values are written as null instead of being left out, so a tray with no menu has "menu"
// null while one with an empty menu has an empty array. The icon is reduced to its size; its
// pixels are not recorded.
json tray_json(const TraySpec& s) {
  json j = {{"id", s.id}, {"show_menu_on_left_click", s.show_menu_on_left_click}, {"visible", s.visible}};
  j["tooltip"] = s.tooltip ? json(*s.tooltip) : json(nullptr);
  j["title"] = s.title ? json(*s.title) : json(nullptr);
  j["icon"] = s.icon ? json{{"width", s.icon->width}, {"height", s.icon->height}} : json(nullptr);
  j["menu"] = s.menu ? menu_json(s.menu->items) : json(nullptr);
  j["attention"] = s.attention;
  return j;
}

}  // namespace

HeadlessBackend::HeadlessBackend() : start_(std::chrono::steady_clock::now()) {
  monitors_.push_back(Monitor{"headless-0", 0, 0, 1920, 1080, 1.0});
}

HeadlessBackend::~HeadlessBackend() = default;

// Takes mu_ itself, so the caller must not hold it. The time is taken on entry, before any waiting
// for the lock.
void HeadlessBackend::record(std::string what, std::string target, json detail) {
  Record r;
  r.at_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  r.what = std::move(what);
  r.target = std::move(target);
  r.detail = std::move(detail);
  // Whole-process tests read the records of a program run from this file.
  if (const char* path = std::getenv("TARVEX_HEADLESS_RECORD"); path != nullptr && *path != '\0') {
    // The process id tells apart the lines of several processes that append to the same file.
    json line = {{"at_ms", r.at_ms}, {"what", r.what}, {"target", r.target}, {"detail", r.detail},
                 {"pid", current_process_id()}};
    // The dump is compact and escapes everything outside ASCII. Line breaks inside strings are
    // escaped too, so one record is exactly one line. This happens before the record joins
    // records_, so whoever sees it through wait_for() knows the append has already been attempted.
    append_record_line(path, line.dump(-1, ' ', true) + "\n");
  }
  {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  // The loop and the test threads wait on the same condition variable for different things, so all
  // are woken; waking a single one could pick a waiter whose condition still does not hold.
  cv_.notify_all();
}

// Hands out an armed failure once: the entry is removed, so the next request of the same name goes
// through. Returns nothing when none is armed. Takes mu_, so it is called before the caller locks.
std::optional<Error> HeadlessBackend::take_failure(const std::string& what) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(what);
  if (it == failures_.end()) return std::nullopt;
  // Copied before the erase, which destroys the string that the iterator refers to.
  Error e{it->second};
  failures_.erase(it);
  return e;
}

// Runs the loop on the calling thread until quit() and returns the code given there. Tasks posted
// before this call wait in queue_ and run once on_ready() has returned.
int HeadlessBackend::run(BackendHost& host) {
  {
    std::lock_guard lock(mu_);
    // The thread and the host are set before the control channel starts, because its commands need
    // both.
    loop_thread_ = std::this_thread::get_id();
    host_ = &host;
    // Clears a quit left from before this run. A quit() made during on_ready() comes later and is
    // kept, so the loop then ends at its first check.
    quit_ = false;
  }
  start_control_channel();
  record("loop.ready", "", json::object());
  host.on_ready();
  {
    std::lock_guard lock(mu_);
    // Set only after on_ready() has returned, so wait_ready() also waits for the host's own
    // start-up work.
    ready_ = true;
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Quit is checked before the queue, so tasks still queued at that moment are not run.
      if (quit_) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, because a task may post, record or change windows, and each of these
    // takes mu_.
    fn();
  }
  int code;
  {
    std::lock_guard lock(mu_);
    code = exit_code_;
    // A default id belongs to no running thread, so is_loop_thread() is false for everyone after
    // the loop.
    loop_thread_ = std::thread::id();
  }
  record("loop.exit", "", json{{"code", code}});
  return code;
}

void HeadlessBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

bool HeadlessBackend::is_loop_thread() const {
  std::lock_guard lock(mu_);
  return loop_thread_ == std::this_thread::get_id();
}

// Only raises the flag and wakes the loop; a task that is running finishes first. With several
// calls before the loop ends, the last code wins.
void HeadlessBackend::quit(int code) {
  record("loop.quit", "", json{{"code", code}});
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

// Builds the whole window state first and then stores it under its label, replacing any window
// already held there. A failure armed for "window.create" returns before anything is stored or
// recorded.
Status HeadlessBackend::create_window(const WindowConfig& config) {
  if (auto e = take_failure("window.create")) return *e;
  HeadlessWindow w;
  w.config = config;
  w.url = config.url;
  auto& s = w.state;
  s.title = config.title;
  s.inner_width = static_cast<std::uint32_t>(config.width);
  s.inner_height = static_cast<std::uint32_t>(config.height);
  s.outer_width = s.inner_width;
  // The configured size is that of the content; the title bar adds 30 to the height only. A window
  // of 800 by 600 is 800 by 630 outside.
  s.outer_height = s.inner_height + 30;  // a title bar
  const Monitor& m = monitors_.front();
  // Each axis without a configured position is centred by itself on the first monitor. On 1920 by
  // 1080 at 0,0 a window of 800 by 630 outside gets x = (1920 - 800) / 2 = 560 and y = (1080 -
  // 630) / 2 = 225, so its content starts at y 255. The casts to signed keep a larger window from
  // wrapping round: a width of 2000 gives x = -40.
  s.outer_x = config.x ? static_cast<std::int32_t>(*config.x)
                       : m.x + (static_cast<std::int32_t>(m.width) - static_cast<std::int32_t>(s.outer_width)) / 2;
  s.outer_y = config.y ? static_cast<std::int32_t>(*config.y)
                       : m.y + (static_cast<std::int32_t>(m.height) - static_cast<std::int32_t>(s.outer_height)) / 2;
  s.inner_x = s.outer_x;
  s.inner_y = s.outer_y + 30;
  s.visible = config.visible;
  s.maximized = config.maximized;
  s.fullscreen = config.fullscreen;
  s.decorated = config.decorations;
  s.resizable = config.resizable;
  s.maximizable = config.maximizable;
  s.minimizable = config.minimizable;
  s.closable = config.closable;
  s.always_on_top = config.always_on_top;
  json detail = {{"title", config.title}, {"url", config.url}, {"user_agent", config.user_agent},
                 {"width", config.width}, {"height", config.height}, {"visible", config.visible},
                 {"min_width", config.min_width ? json(*config.min_width) : json(nullptr)},
                 {"min_height", config.min_height ? json(*config.min_height) : json(nullptr)}};
  {
    std::lock_guard lock(mu_);
    windows_[config.label] = std::move(w);
  }
  record("window.create", config.label, std::move(detail));
  return {};
}

// The caller holds mu_ and has found the window. Changes only the stored state; recording is left
// to window_apply() once the lock is released.
Status HeadlessBackend::apply_locked(HeadlessWindow& w, const WindowOp& op) {
  auto& s = w.state;
  switch (op.kind) {
    case WindowOp::Kind::Show: s.visible = true; break;
    // Hiding and minimizing drop the focus, and neither Show nor Unminimize gives it back; that
    // takes a SetFocus.
    case WindowOp::Kind::Hide: s.visible = false; s.focused = false; break;
    case WindowOp::Kind::Minimize: s.minimized = true; s.focused = false; break;
    case WindowOp::Kind::Unminimize: s.minimized = false; break;
    // Only the flag changes; the stored size and position stay as they were, so Unmaximize has
    // nothing to restore.
    case WindowOp::Kind::Maximize: s.maximized = true; break;
    case WindowOp::Kind::Unmaximize: s.maximized = false; break;
    case WindowOp::Kind::ToggleMaximize: s.maximized = !s.maximized; break;
    case WindowOp::Kind::SetFocus:
      // A hidden or minimized window cannot take the focus. The request then changes nothing, but
      // it still succeeds and is recorded.
      if (s.visible && !s.minimized) {
        s.focused = true;
        w.attention.reset();  // attention lasts until the window is focused
      }
      break;
    case WindowOp::Kind::SetTitle: s.title = op.text; break;
    case WindowOp::Kind::SetFullscreen: s.fullscreen = op.flag; break;
    // An empty value withdraws an earlier request for attention.
    case WindowOp::Kind::RequestUserAttention: w.attention = op.attention; break;
    // The given size is that of the content, as in create_window(), so the outer height has to
    // follow it by the same 30.
    case WindowOp::Kind::SetSize:
      s.inner_width = op.width;
      s.inner_height = op.height;
      s.outer_width = op.width;
      s.outer_height = op.height + 30;
      break;
    // The given position is that of the outer frame: y 100 puts the content at y 130.
    case WindowOp::Kind::SetPosition:
      s.outer_x = op.x;
      s.outer_y = op.y;
      s.inner_x = op.x;
      s.inner_y = op.y + 30;
      break;
    case WindowOp::Kind::Center: {
      const Monitor& m = monitors_.front();
      s.outer_x = m.x + (static_cast<std::int32_t>(m.width) - static_cast<std::int32_t>(s.outer_width)) / 2;
      s.outer_y = m.y + (static_cast<std::int32_t>(m.height) - static_cast<std::int32_t>(s.outer_height)) / 2;
      s.inner_x = s.outer_x;
      s.inner_y = s.outer_y + 30;
      break;
    }
    // Nothing to change here, since window_apply() erases the window itself.
    case WindowOp::Kind::Destroy: break;
  }
  return {};
}

// Applies the operation under the lock and records it afterwards. An unknown label returns an
// error and leaves no record.
Status HeadlessBackend::window_apply(const std::string& label, const WindowOp& op) {
  const std::string what = op_name(op.kind);
  // Checked before the label is looked up, so an armed failure is used up even when the window
  // does not exist. It is recorded under the name with ".failed" added, so a search for the plain
  // name finds only operations that were applied.
  if (auto e = take_failure(what)) {
    record(what + ".failed", label, json{{"error", e->message}});
    return *e;
  }
  json detail = json::object();
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return make_error("window `" + label + "` not found");
    if (op.kind == WindowOp::Kind::Destroy) {
      // Removes the window without sending the host a Destroyed event; request_close() is the path
      // that sends one.
      windows_.erase(it);
    } else {
      auto r = apply_locked(it->second, op);
      if (!r) return r;
    }
  }
  // Operations that carry no values keep the empty object as their detail.
  switch (op.kind) {
    case WindowOp::Kind::SetTitle: detail["title"] = op.text; break;
    case WindowOp::Kind::SetFullscreen: detail["fullscreen"] = op.flag; break;
    case WindowOp::Kind::RequestUserAttention:
      detail["kind"] = !op.attention ? json(nullptr)
                       : *op.attention == UserAttentionType::Critical ? json("critical") : json("informational");
      break;
    case WindowOp::Kind::SetSize: detail["width"] = op.width; detail["height"] = op.height; break;
    case WindowOp::Kind::SetPosition: detail["x"] = op.x; detail["y"] = op.y; break;
    default: break;
  }
  record(what, label, std::move(detail));
  return {};
}

Result<WindowSnapshot> HeadlessBackend::window_snapshot(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_error("window `" + label + "` not found");
  return it->second.state;
}

std::vector<Monitor> HeadlessBackend::monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

std::optional<Monitor> HeadlessBackend::primary_monitor() {
  std::lock_guard lock(mu_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}

Result<std::pair<double, double>> HeadlessBackend::cursor_position() { return std::pair<double, double>{0, 0}; }

// An unknown label is an error, and the script is then neither kept nor recorded.
Status HeadlessBackend::webview_eval(const std::string& label, const std::string& script) {
  if (auto e = take_failure("webview.eval")) return *e;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return make_error("web view `" + label + "` not found");
    it->second.evaluated.push_back(script);
  }
  record("webview.eval", label, json{{"script", script}});
  return {};
}

// Changes the stored address only. The host is not told that the old page went away; a test does
// that with page_gone().
Status HeadlessBackend::webview_navigate(const std::string& label, const std::string& url) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return make_error("web view `" + label + "` not found");
    it->second.url = url;
  }
  record("webview.navigate", label, json{{"url", url}});
  return {};
}

// The label is not looked up, so this also succeeds for a window that does not exist.
Status HeadlessBackend::webview_toggle_devtools(const std::string& label) {
  record("webview.toggle_devtools", label, json::object());
  return {};
}

Status HeadlessBackend::menu_item_created(const MenuItemModel& item) {
  if (auto e = take_failure("menu.item")) return *e;
  record("menu.item", item.id, json{{"text", item.text}, {"enabled", item.enabled},
                                    {"separator", item.kind == MenuItemKind::Separator}});
  return {};
}

// An existing tray with the same id is replaced, whereas tray_update() fails unless the id is
// already there.
Status HeadlessBackend::tray_create(const TraySpec& spec) {
  if (auto e = take_failure("tray.create")) return *e;
  {
    std::lock_guard lock(mu_);
    trays_[spec.id] = spec;
  }
  record("tray.create", spec.id, tray_json(spec));
  return {};
}

Status HeadlessBackend::tray_update(const TraySpec& spec) {
  if (auto e = take_failure("tray.update")) return *e;
  {
    std::lock_guard lock(mu_);
    if (trays_.count(spec.id) == 0) return make_error("tray icon `" + spec.id + "` not found");
    trays_[spec.id] = spec;
  }
  record("tray.update", spec.id, tray_json(spec));
  return {};
}

Status HeadlessBackend::tray_remove(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (trays_.erase(id) == 0) return make_error("tray icon `" + id + "` not found");
  }
  record("tray.remove", id, json::object());
  return {};
}

Status HeadlessBackend::menu_popup(const std::string& window_label, const MenuModel& menu) {
  record("menu.popup", window_label, json{{"items", menu_json(menu.items)}});
  return {};
}

Status HeadlessBackend::window_set_menu(const std::string& window_label, const MenuModel* menu) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(window_label);
    if (it == windows_.end()) return make_error("window `" + window_label + "` not found");
    // Only whether there is a menu is kept in the window; its items are found in the record.
    it->second.has_menu = menu != nullptr;
  }
  record("window.set_menu", window_label, menu ? json{{"items", menu_json(menu->items)}} : json(nullptr));
  return {};
}

// The result goes to `done` through the queue and not from inside this call, so `done` runs on the
// loop thread.
void HeadlessBackend::notify(const Notification& n, std::function<void(Status)> done) {
  Status result;
  if (auto e = take_failure("notify")) {
    result = *e;
  } else {
    record("notify", "", json{{"title", n.title}, {"body", n.body}, {"icon", n.icon ? json(*n.icon) : json(nullptr)},
                              {"tag", n.tag}, {"requireInteraction", n.require_interaction}});
    std::lock_guard lock(mu_);
    // Only a notification that was shown gets an entry, and an empty handler is stored as well, so
    // positions match the "notify" records. If the second of three fails, the third has index 1.
    notification_events_.push_back(n.on_event);
  }
  post([done = std::move(done), result] { done(result); });
}

// The answer is read at the time of the call, so a later set_dialog_answer() does not alter a box
// already asked for. It is not compared with the box's buttons.
void HeadlessBackend::message_dialog(const MessageDialog& d, std::function<void(std::string)> done) {
  std::string answer;
  {
    std::lock_guard lock(mu_);
    answer = dialog_answer_;
  }
  record("dialog.message", d.parent_label.value_or(""),
         json{{"title", d.title}, {"message", d.message}, {"kind", d.kind}, {"buttons", d.buttons},
              {"custom", d.custom}, {"answer", answer}});
  post([done = std::move(done), answer] { done(answer); });
}

Status HeadlessBackend::open_uri(const std::string& uri) {
  if (auto e = take_failure("open")) return *e;
  record("open", "", json{{"uri", uri}});
  return {};
}

void HeadlessBackend::set_activation_token(std::string token) {
  record("activation_token", "", json{{"token", std::move(token)}});
}

// Recorded before any check, so even an empty or failing request shows up as "spawn". After that
// the program really is handed to start_detached(), whose result is returned.
Status HeadlessBackend::spawn_detached(const std::vector<std::string>& argv) {
  record("spawn", "", json{{"argv", argv}});
  if (argv.empty()) return make_error("no program to start");
  if (auto e = take_failure("spawn")) return *e;
  return start_detached(argv);
}

void HeadlessBackend::restart() {
  record("restart", "", json::object());
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Copied so that the hook runs without the lock and may use the backend.
    hook = restart_hook_;
  }
  if (hook) hook();
  // A hook that returns does not stop the exit. _Exit runs no destructors or exit handlers and
  // need not flush the C streams, so they are flushed here first.
  std::fflush(nullptr);
  std::_Exit(0);
}

// ---- driving

void HeadlessBackend::run_on_loop(const std::function<void()>& fn) {
  // On the loop thread the work runs at once: waiting there for a queued task would block the only
  // thread that could run it.
  if (is_loop_thread()) {
    fn();
    return;
  }
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  post([fn, done] {
    fn();
    done->set_value();
  });
  fut.get();
}

// Asks the host first. Unless the host prevents the close, the window is removed and Destroyed is
// sent after that, so a handler that looks the window up no longer finds it. The host is called
// without the lock because its handlers may call back into the backend.
bool HeadlessBackend::request_close(const std::string& label) {
  bool prevented = false;
  run_on_loop([&] {
    record("event.close_requested", label, json::object());
    WindowEvent ev(WindowEventKind::CloseRequested);
    if (host_) host_->on_window_event(label, ev);
    prevented = ev.close_prevented();
    if (!prevented) {
      {
        std::lock_guard lock(mu_);
        windows_.erase(label);
      }
      WindowEvent destroyed(WindowEventKind::Destroyed);
      if (host_) host_->on_window_event(label, destroyed);
    }
  });
  return prevented;
}

void HeadlessBackend::tray_icon_event(const TrayIconEvent& event) {
  run_on_loop([&] {
    if (host_) host_->on_tray_icon_event(event);
  });
}

void HeadlessBackend::menu_event(const std::string& item_id) {
  run_on_loop([&] {
    if (host_) host_->on_menu_event(item_id);
  });
}

// The handler is copied under the lock and called on the loop thread. The event is recorded and
// the result is true even when the notification has no handler.
bool HeadlessBackend::notification_event(std::size_t index, const NotificationEvent& event) {
  std::function<void(const NotificationEvent&)> handler;
  {
    std::lock_guard lock(mu_);
    if (index >= notification_events_.size()) return false;
    handler = notification_events_[index];
  }
  run_on_loop([&] {
    record(event.kind == NotificationEvent::Kind::Click ? "event.notification_click" : "event.notification_close", "",
           json{{"index", index}, {"token", event.activation_token}});
    if (handler) handler(event);
  });
  return true;
}

// The window and its stored address stay; only the host is told.
void HeadlessBackend::page_gone(const std::string& label) {
  run_on_loop([&] {
    record("event.page_gone", label, json::object());
    if (host_) host_->on_page_gone(label);
  });
}

// Must be called from a thread other than the loop's: it blocks here while the queued call waits
// for the loop, so on the loop thread it could only time out. With no host set nothing answers,
// and it times out as well.
std::optional<InvokeResponse> HeadlessBackend::invoke(InvokeRequest request, std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<std::promise<InvokeResponse>>();
  auto fut = answer->get_future();
  // Setting a promise twice throws, so a second answer to the same call is dropped. The promise
  // and the flag are shared with the callback because an answer may still come after this method
  // has given up waiting.
  auto once = std::make_shared<std::once_flag>();
  post([this, request = std::move(request), answer, once]() mutable {
    if (host_) {
      host_->on_invoke(std::move(request), [answer, once](InvokeResponse r) {
        std::call_once(*once, [&] { answer->set_value(std::move(r)); });
      });
    }
  });
  if (fut.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// ---- reading back

std::vector<Record> HeadlessBackend::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> HeadlessBackend::records(std::string_view what) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.what == what) out.push_back(r);
  }
  return out;
}

std::optional<HeadlessWindow> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<TraySpec> HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

// `pred` runs with mu_ held, so it must look only at the records it is given; calling records() or
// window() from it would lock the same mutex again.
bool HeadlessBackend::wait_for(const std::function<bool(const std::vector<Record>&)>& pred,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(records_); });
}

bool HeadlessBackend::ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

// Returns at once when start-up is already over, and false when the time runs out first.
bool HeadlessBackend::wait_ready(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ready_; });
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
  // Keeps the list from being empty, since placing a window reads its first monitor.
  if (monitors_.empty()) monitors_.push_back(Monitor{"headless-0", 0, 0, 1920, 1080, 1.0});
}

void HeadlessBackend::set_dialog_answer(std::string answer) {
  std::lock_guard lock(mu_);
  dialog_answer_ = std::move(answer);
}

void HeadlessBackend::set_tray_hosted(bool hosted) {
  std::lock_guard lock(mu_);
  tray_hosted_ = hosted;
}

bool HeadlessBackend::tray_hosted(const std::string& /*id*/) {
  std::lock_guard lock(mu_);
  return tray_hosted_;
}

// Arms one failure per name: arming the same name again before it is used replaces the message. It
// has an effect only for names that are passed to take_failure().
void HeadlessBackend::fail_next(std::string what, std::string error) {
  std::lock_guard lock(mu_);
  failures_[std::move(what)] = std::move(error);
}

void HeadlessBackend::set_restart_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  restart_hook_ = std::move(hook);
}

// ---- control channel for whole-process tests
//
// With TARVEX_HEADLESS_CONTROL=<fifo>, each line written to the FIFO is one JSON command:
//   {"op":"close","label":"main"}
//   {"op":"menu","id":"quit"}
//   {"op":"page_gone","label":"main"}
//   {"op":"tray","kind":"click","button":"left","state":"up"}
//   {"op":"invoke","command":"...","args":{...},"origin":"tarvex://localhost","local":true,"window":"main"}
// Answers of invoke are recorded as "invoke.answer".
void HeadlessBackend::start_control_channel() {
  const char* path = std::getenv("TARVEX_HEADLESS_CONTROL");
  // The flag keeps a second run() from starting another reader on the same path.
  if (path == nullptr || *path == '\0' || control_started_) return;
  control_started_ = true;
  std::string p(path);
  // The detached thread keeps using this backend, which therefore has to outlive it.
  std::thread([this, p] {
    read_control_lines(p, [this](const std::string& line) {
      // With exceptions turned off, malformed text gives a discarded value, which is not an
      // object, so such a line is skipped and reading goes on.
      json cmd = json::parse(line, nullptr, false);
      if (cmd.is_object()) handle_control(cmd);
    });
  }).detach();
}

// Runs on the control thread, and each command waits for the loop to finish it before the next
// line is handled. An unknown op is ignored.
void HeadlessBackend::handle_control(const json& cmd) {
  const std::string op = cmd.value("op", "");
  if (op == "close") {
    request_close(cmd.value("label", "main"));
  } else if (op == "menu") {
    menu_event(cmd.value("id", ""));
  } else if (op == "page_gone") {
    page_gone(cmd.value("label", "main"));
  } else if (op == "tray") {
    TrayIconEvent ev;
    // Every field has a default, so a bare tray command means a left click, released, on the icon
    // "main".
    ev.id = cmd.value("id", "main");
    const std::string kind = cmd.value("kind", "click");
    ev.kind = kind == "double_click" ? TrayIconEvent::Kind::DoubleClick
              : kind == "enter"      ? TrayIconEvent::Kind::Enter
              : kind == "move"       ? TrayIconEvent::Kind::Move
              : kind == "leave"      ? TrayIconEvent::Kind::Leave
                                     : TrayIconEvent::Kind::Click;
    const std::string button = cmd.value("button", "left");
    ev.button = button == "right" ? MouseButton::Right : button == "middle" ? MouseButton::Middle : MouseButton::Left;
    ev.button_state = cmd.value("state", "up") == "down" ? MouseButtonState::Down : MouseButtonState::Up;
    tray_icon_event(ev);
  } else if (op == "invoke") {
    InvokeRequest req;
    req.command = cmd.value("command", "");
    // The test is needed because reading a missing key of a const json object is undefined.
    req.payload = cmd.contains("args") ? cmd["args"] : json::object();
    req.window_label = cmd.value("window", "main");
    req.webview_label = req.window_label;
    req.origin = cmd.value("origin", "tarvex://localhost");
    // Unless the command says otherwise, the call counts as local exactly when its origin is the
    // default one.
    req.local = cmd.value("local", req.origin == "tarvex://localhost");
    req.top_frame = cmd.value("top_frame", true);
    // The request is moved away here, so the lines below read the command and the window from
    // `cmd` again.
    auto answer = invoke(std::move(req), std::chrono::seconds(120));
    // A timeout is recorded too, with "ok" false and "timeout" true, so a test waiting for
    // "invoke.answer" can tell it from an error the host returned.
    json detail = answer ? json{{"ok", answer->ok}, {"value", answer->value}, {"error", answer->error}}
                         : json{{"ok", false}, {"timeout", true}};
    detail["command"] = cmd.value("command", "");
    record("invoke.answer", cmd.value("window", "main"), std::move(detail));
  }
}

}  // namespace tarvex::shell::headless

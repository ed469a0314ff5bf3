// Desktop notifications for page script. On this platform permission is always granted;
// scheduling, channels, action types and listeners are features of mobile platforms.
//
// A click on a notification brings the window of the page that made it forward (with the
// desktop's activation token) and, when that page is still the one in its web view, runs the
// page's `onEvent` callback with {"event": "click"}; the desktop's close runs it with
// {"event": "close"}. A page that has gone (navigated, reloaded, crashed) is not reached.
#include "shell/services/notification/notification.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "shell/impl/core.hpp"
#include "shell/log.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell {

// Counts the pages each web view has had, so that a click knows whether its page is gone.
struct NotificationService::Pages {
  std::mutex mu;
  std::map<std::string, std::uint64_t> generation;

  std::uint64_t current(const std::string& page) {
    std::lock_guard lock(mu);
    return generation[page];
  }
  void gone(const std::string& page) {
    std::lock_guard lock(mu);
    ++generation[page];
  }
};

namespace {

using commands::sync;
using Pages = NotificationService::Pages;

// Where a notification's events go.
struct Route {
  std::weak_ptr<detail::Core> core;  // the backend keeps the route: no cycle through it
  std::shared_ptr<Pages> pages;
  std::string window_label;
  std::string page;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> handler;  // the page's callback
};

// On the loop thread: the token goes with the focus request that follows it.
void bring_forward(const std::shared_ptr<detail::Core>& core, const std::string& label, const std::string& token) {
  auto window = AppHandle(core).get_window(label);
  if (!window) return;
  if (!token.empty()) core->backend->set_activation_token(token);
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void deliver(const Route& route, const NotificationEvent& event) {
  auto core = route.core.lock();
  if (!core) return;
  if (event.kind == NotificationEvent::Kind::Click) {
    bring_forward(core, route.window_label, event.activation_token);
  }
  if (!route.handler || route.pages->current(route.page) != route.generation) return;
  json message{{"event", event.kind == NotificationEvent::Kind::Click ? "click" : "close"}};
  std::string script = "window.__TARVEX_INTERNALS__&&window.__TARVEX_INTERNALS__.runCallback(" +
                       std::to_string(*route.handler) + "," + message.dump() + ")";
  if (auto st = core->backend->webview_eval(route.page, script); !st) {
    log_warn("shell::notification", "notification event not delivered: " + st.error().message);
  }
}

// A number as JavaScript's String() writes it: the shortest digits that read back the same,
// positional from 1e-6 up to below 1e21, exponential outside.
std::string js_number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (x == 0) return "0";
  if (x < 0) return "-" + js_number_text(-x);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc{}) return {};
  std::string_view text(buf, end - buf);
  const auto e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view power = text.substr(e_at + 1);
  if (!power.empty() && power.front() == '+') power.remove_prefix(1);
  std::from_chars(power.data(), power.data() + power.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the value is 0.digits times 10^n
  if (k <= n && n <= 21) return digits + std::string(n - k, '0');
  if (0 < n && n <= 21) return digits.substr(0, n) + "." + digits.substr(n);
  if (-6 < n && n <= 0) return "0." + std::string(-n, '0') + digits;
  std::string out = digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  return out + "e" + (n - 1 < 0 ? "-" : "+") + std::to_string(std::abs(n - 1));
}

// A tag's text: a text as it is, a number or a truth value as String() gives it; other kinds
// mean no tag.
std::string tag_text(const json& tag) {
  if (tag.is_string()) return tag.get<std::string>();
  if (tag.is_boolean()) return tag.get<bool>() ? "true" : "false";
  if (tag.is_number()) return js_number_text(tag.get<double>());
  return {};
}

// As a browser reads a boolean option: false, 0, NaN, "" and null are false, anything else true.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0 && !std::isnan(v.get<double>());
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

Result<Notification> notification_from(const json& options) {
  if (!options.is_object()) return make_error("notification options must be an object");
  Notification n;
  if (!options.contains("title") || !options["title"].is_string())
    return make_error("a notification needs a `title` text");
  n.title = options["title"].get<std::string>();
  if (options.contains("body") && !options["body"].is_null()) {
    if (!options["body"].is_string()) return make_error("notification `body` must be a text");
    n.body = options["body"].get<std::string>();
  }
  if (options.contains("icon") && !options["icon"].is_null()) {
    if (!options["icon"].is_string()) return make_error("notification `icon` must be a text");
    n.icon = options["icon"].get<std::string>();
  }
  // Pages written for a browser pass what it converts, such as a number for the tag.
  if (auto tag = options.find("tag"); tag != options.end()) n.tag = tag_text(*tag);
  if (auto keep = options.find("requireInteraction"); keep != options.end()) n.require_interaction = truthy(*keep);
  return n;
}

void route_events(Invoke& i, const std::shared_ptr<Pages>& pages, std::optional<std::uint64_t> handler,
                  std::vector<Notification>& all) {
  Route route{i.app_handle().core(), pages, i.request().window_label, i.page(), pages->current(i.page()), handler};
  for (auto& n : all) n.on_event = [route](const NotificationEvent& e) { deliver(route, e); };
}

// The desktop may be slow or silent: the notifications are handed over from the loop
// without waiting, and the call answers when every one of them has been answered.
void show_all(Invoke& i, std::vector<Notification> all) {
  auto core = i.app_handle().core();
  struct Pending {
    Invoke invoke;
    std::size_t left;
    Status first_error;
  };
  // The callbacks share this state because answers may arrive after show_all has returned. `left`
  // holds the full count before the first notify, so an answer given from inside notify cannot end
  // the call early.
  auto pending = std::make_shared<Pending>(Pending{i, all.size(), {}});
  // With no notification there is no callback to answer the page, so an empty list is answered
  // here.
  if (all.empty()) {
    i.resolve(nullptr);
    return;
  }
  // This lambda borrows the locals by reference, so it must have finished when on_loop returns.
  // The notify callbacks may run later and therefore copy `pending`.
  core->on_loop([&] {
    for (const auto& n : all) {
      core->backend->notify(n, [pending](Status st) {
        // A Status is true while it holds no error, so only the first failure is stored. If three
        // answers are ok, error A, error B, `left` goes 2, 1, 0 and the page is rejected with A's
        // message, even though the first notification went through.
        if (!st && pending->first_error) pending->first_error = st;
        if (--pending->left > 0) return;
        if (pending->first_error) {
          pending->invoke.resolve(nullptr);
        } else {
          pending->invoke.reject(pending->first_error.error().message);
        }
      });
    }
  });
}

// Decoding errors answer at once, as the other commands do.
CommandHandler notify_handler(std::shared_ptr<Pages> pages,
                              std::function<Result<std::vector<Notification>>(Invoke&)> decode) {
  return [pages = std::move(pages), decode = std::move(decode)](Invoke& i) {
    try {
      auto all = decode(i);
      if (!all) return i.reject(all.error().message);
      auto handler = i.optional_arg<std::uint64_t>("onEvent");
      if (!handler) return i.reject(handler.error().message);
      route_events(i, pages, handler.value(), all.value());
      show_all(i, std::move(all).value());
    } catch (const std::exception& e) {
      i.reject(std::string("invalid args for command `") + i.command() + "`: " + e.what());
    }
  };
}

// Wraps the single notification in a list of one, so that it takes the same path through show_all
// as a batch.
Result<std::vector<Notification>> one_notification(Invoke& i) {
  TARVEX_TRY(options, i.arg<json>("options"));
  TARVEX_TRY(n, notification_from(options));
  return std::vector<Notification>{std::move(n)};
}

Result<std::vector<Notification>> notification_list(Invoke& i) {
  TARVEX_TRY(list, i.arg<json>("notifications"));
  if (!list.is_array()) return make_error("notifications must be a list");
  std::vector<Notification> all;
  for (const auto& options : list) {
    // One bad entry fails the whole list while it is still being decoded, before any notification
    // is shown.
    TARVEX_TRY(n, notification_from(options));
    all.push_back(std::move(n));
  }
  return all;
}

}  // namespace

NotificationService::NotificationService() : pages_(std::make_shared<Pages>()) {}

void NotificationService::on_page_gone(const std::string& page) { pages_->gone(page); }

void NotificationService::register_commands(CommandRegistry& r) {
  r.add("plugin:notification|notify", notify_handler(pages_, one_notification));
  r.add("plugin:notification|show", notify_handler(pages_, one_notification));
  r.add("plugin:notification|batch", notify_handler(pages_, notification_list));
  r.add("plugin:notification|is_permission_granted", sync([](Invoke&) -> Result<json> { return json(true); }));
  r.add("plugin:notification|permission_state", sync([](Invoke&) -> Result<json> { return json("granted"); }));
  r.add("plugin:notification|request_permission", sync([](Invoke&) -> Result<json> { return json("granted"); }));
  r.add("plugin:notification|check_permissions",
        sync([](Invoke&) -> Result<json> { return json{{"display", "granted"}}; }));
  // Nothing is scheduled or kept: a desktop notification is handed to the desktop and gone.
  r.add("plugin:notification|get_pending", sync([](Invoke&) -> Result<json> { return json::array(); }));
  r.add("plugin:notification|get_active", sync([](Invoke&) -> Result<json> { return json::array(); }));
  r.add("plugin:notification|list_channels", sync([](Invoke&) -> Result<json> { return json::array(); }));
  auto mobile_only = [](Invoke& i) -> Result<json> {
    return commands::not_on_this_platform(
        i, "notification channels, scheduled and active notifications, action types and their listeners "
           "exist on mobile platforms only");
  };
  for (const char* name : {"cancel", "remove_active", "create_channel", "delete_channel", "register_action_types",
                           "register_listener", "remove_listener"})
    r.add(std::string("plugin:notification|") + name, sync(mobile_only));
}

}  // namespace tarvex::shell

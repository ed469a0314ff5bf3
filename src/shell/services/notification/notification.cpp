// Desktop notifications for page script. On this platform permission is always granted;
// scheduling, channels, action types and listeners are features of mobile platforms.
#include "shell/services/notification/notification.hpp"

#include "shell/impl/core.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell {
namespace {

using commands::sync;

// Only `title` is required. A missing or null `body` or `icon` leaves that field at its default,
// while a value of another type is an error. Other keys are ignored, and an empty title passes.
Result<Notification> notification_from(const json& options) {
  if (!options.is_object()) return make_error("notification options must be an object");
  Notification n;
  // `contains` has to come first: operator[] on a const json object must not be used with a key
  // that is absent.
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
  return n;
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
CommandHandler notify_handler(std::function<Result<std::vector<Notification>>(Invoke&)> decode) {
  return [decode = std::move(decode)](Invoke& i) {
    try {
      auto all = decode(i);
      if (!all) return i.reject(all.error().message);
      show_all(i, std::move(all).value());
    } catch (const std::exception& e) {
      // A returned error reaches the page as it is; an exception's text knows nothing of the call,
      // so the command's name is put before it.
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

void NotificationService::register_commands(CommandRegistry& r) {
  // `notify` and `show` are two names for the same behaviour.
  r.add("plugin:notification|notify", notify_handler(one_notification));
  r.add("plugin:notification|show", notify_handler(one_notification));
  r.add("plugin:notification|batch", notify_handler(notification_list));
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
  // All these names share one handler, so page script calling them gets its explanation.
  for (const char* name : {"cancel", "remove_active", "create_channel", "delete_channel", "register_action_types",
                           "register_listener", "remove_listener"})
    r.add(std::string("plugin:notification|") + name, sync(mobile_only));
}

}  // namespace tarvex::shell

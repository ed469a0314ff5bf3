// plugin:event: listeners in pages, and events from page script to pages.
#include <algorithm>
#include <cctype>

#include "shell/impl/core.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell::commands {
namespace {

// The name must not be empty; "app/main:ready" passes and "my event" fails on the space. The cast
// to unsigned char is needed because isalnum is undefined for negative char values.
Result<std::string> event_name(const Invoke& i) {
  TARVEX_TRY(name, i.arg<std::string>("event"));
  bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!valid) return make_error("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return name;
}

// A target as page script gives it: a label, "Any", or {kind, label}.
Result<std::string> target_label(const json& target) {
  // No target means the same as "Any", so listen may leave it out.
  if (target.is_null()) return std::string("Any");
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    // An object without kind counts as "Any" and its label is ignored. For other kinds only the
    // label is kept: {kind: "Window", label: "main"} gives "main".
    auto kind = target.value("kind", std::string("Any"));
    if (kind == "Any") return std::string("Any");
    if (target.contains("label") && target["label"].is_string()) return target["label"].get<std::string>();
    return make_error("event target of kind `" + kind + "` needs a label");
  }
  return make_error("event target must be a label or {kind, label}");
}

}  // namespace

void register_event_commands(CommandRegistry& r) {
  r.add("plugin:event|listen", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(event, event_name(i));
          TARVEX_TRY(target_json, i.optional_arg<json>("target"));
          TARVEX_TRY(handler, i.arg<std::uint64_t>("handler"));
          TARVEX_TRY(target, target_label(target_json.value_or(json(nullptr))));
          // The listener is tied to the calling page; the id answered here is what unlisten takes
          // as eventId.
          return json(i.app_handle().core()->events.listen(event, i.page(), target, handler));
        }));
  r.add("plugin:event|unlisten", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(event, event_name(i));
          TARVEX_TRY(id, i.arg<std::uint32_t>("eventId"));
          // No result is read from unlisten: the page gets null and cannot tell whether a listener
          // was removed.
          i.app_handle().core()->events.unlisten(event, id);
          return json(nullptr);
        }));
  r.add("plugin:event|emit", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(event, event_name(i));
          TARVEX_TRY(payload, i.optional_arg<json>("payload"));
          return done(i.app_handle().emit(event, payload.value_or(json(nullptr))));
        }));
  r.add("plugin:event|emit_to", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(event, event_name(i));
          TARVEX_TRY(target_json, i.arg<json>("target"));
          TARVEX_TRY(target, target_label(target_json));
          TARVEX_TRY(payload, i.optional_arg<json>("payload"));
          // "Any" is a wildcard and not a window label, so it goes out through emit; a plain
          // string target "Any" takes this way too.
          if (target == "Any") return done(i.app_handle().emit(event, payload.value_or(json(nullptr))));
          return done(i.app_handle().emit_to(target, event, payload.value_or(json(nullptr))));
        }));
}

}  // namespace tarvex::shell::commands

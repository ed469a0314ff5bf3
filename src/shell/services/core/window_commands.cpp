// plugin:window: the getters read one snapshot of the window; changes go through Window.
#include "shell/impl/core.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell::commands {
namespace {

// The one JSON form of a monitor, shared by the commands that return one monitor and by the one
// that lists them all.
json monitor_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", {{"x", m.x}, {"y", m.y}}},
          {"size", {{"width", m.width}, {"height", m.height}}},
          {"scaleFactor", m.scale_factor}};
}

// Left and top edges belong to the monitor, right and bottom edges do not. With two monitors 1920
// wide side by side, x = 1920 is on the second only. Adding as double keeps a negative origin
// right: -1920 plus 1920 ends at 0.
bool contains(const Monitor& m, double x, double y) {
  return x >= m.x && y >= m.y && x < double(m.x) + m.width && y < double(m.y) + m.height;
}

// The backend is asked on the loop at each call and nothing is kept, so a changed monitor setup
// shows up in the next answer.
std::vector<Monitor> monitors(const Invoke& i) {
  auto core = i.app_handle().core();
  return core->on_loop([&] { return core->backend->monitors(); });
}

// The first match in the backend's order wins if monitors overlap. A point outside them all gives
// null, not an error.
json monitor_at(const Invoke& i, double x, double y) {
  for (const auto& m : monitors(i))
    if (contains(m, x, y)) return monitor_json(m);
  return nullptr;
}

// A getter: one value out of the window's snapshot.
void getter(CommandRegistry& r, const char* name, json (*read)(const WindowSnapshot&)) {
  // The reader is captured by value, since the parameter is gone by the time the command runs. It
  // is a plain function pointer, so the lambdas passed in cannot capture anything.
  r.add(std::string("plugin:window|") + name, sync([read](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          // Every command takes its own snapshot. Values from two commands, say position and size,
          // can therefore belong to different moments.
          TARVEX_TRY(snap, window.snapshot());
          return read(snap);
        }));
}

// A change without arguments beyond the label.
void change(CommandRegistry& r, const char* name, Status (Window::*op)() const) {
  // Fits only const methods of Window that take no arguments and return a Status; a change with
  // arguments needs its own handler. The brackets around window.*op are required because a call
  // binds tighter than the member pointer operator.
  r.add(std::string("plugin:window|") + name, sync([op](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          return done((window.*op)());
        }));
}

// Has three outcomes: an empty optional when no value is given, a type when the value is known,
// and an error for the rest. The empty optional is a valid result and is passed on to the window.
Result<std::optional<UserAttentionType>> attention_arg(const Invoke& i) {
  TARVEX_TRY(value, i.optional_arg<json>("value"));
  if (!value) return std::optional<UserAttentionType>();
  json v = *value;
  // Unwraps the object form, so {"type": "Critical"}, "Critical", "critical" and the number 1 all
  // end as Critical. An object without "type" stays as it is and fails below.
  if (v.is_object() && v.contains("type")) v = v["type"];
  // JSON comparison respects the type: the number 1 matches, the string "1" does not.
  if (v == 1 || v == "Critical" || v == "critical") return std::optional(UserAttentionType::Critical);
  if (v == 2 || v == "Informational" || v == "informational") return std::optional(UserAttentionType::Informational);
  return make_error("invalid user attention type " + v.dump() + ": expected \"Critical\", \"Informational\" or null");
}

}  // namespace

// The command names are what page script calls, so renaming one breaks its callers. Simple reads
// go through getter() and changes without arguments through change(); the rest have handlers of
// their own because they take arguments, ask the backend or check something first.
void register_window_commands(CommandRegistry& r) {
  r.add("plugin:window|get_all_windows", sync([](Invoke& i) -> Result<json> {
          json out = json::array();
          for (const auto& w : i.app_handle().windows()) out.push_back(w.label());
          return out;
        }));
  getter(r, "title", [](const WindowSnapshot& s) { return json(s.title); });
  getter(r, "scale_factor", [](const WindowSnapshot& s) { return json(s.scale_factor); });
  getter(r, "theme", [](const WindowSnapshot& s) { return json(s.theme); });
  // A brace list of pairs that each start with a string is read by the JSON type as an object, so
  // this yields {"x": ..., "y": ...} and not nested arrays.
  getter(r, "inner_position", [](const WindowSnapshot& s) { return json{{"x", s.inner_x}, {"y", s.inner_y}}; });
  getter(r, "outer_position", [](const WindowSnapshot& s) { return json{{"x", s.outer_x}, {"y", s.outer_y}}; });
  getter(r, "inner_size",
         [](const WindowSnapshot& s) { return json{{"width", s.inner_width}, {"height", s.inner_height}}; });
  getter(r, "outer_size",
         [](const WindowSnapshot& s) { return json{{"width", s.outer_width}, {"height", s.outer_height}}; });
  getter(r, "is_fullscreen", [](const WindowSnapshot& s) { return json(s.fullscreen); });
  getter(r, "is_minimized", [](const WindowSnapshot& s) { return json(s.minimized); });
  getter(r, "is_maximized", [](const WindowSnapshot& s) { return json(s.maximized); });
  getter(r, "is_focused", [](const WindowSnapshot& s) { return json(s.focused); });
  getter(r, "is_decorated", [](const WindowSnapshot& s) { return json(s.decorated); });
  getter(r, "is_resizable", [](const WindowSnapshot& s) { return json(s.resizable); });
  getter(r, "is_maximizable", [](const WindowSnapshot& s) { return json(s.maximizable); });
  getter(r, "is_minimizable", [](const WindowSnapshot& s) { return json(s.minimizable); });
  getter(r, "is_closable", [](const WindowSnapshot& s) { return json(s.closable); });
  getter(r, "is_visible", [](const WindowSnapshot& s) { return json(s.visible); });
  getter(r, "is_enabled", [](const WindowSnapshot& s) { return json(s.enabled); });
  getter(r, "is_always_on_top", [](const WindowSnapshot& s) { return json(s.always_on_top); });

  r.add("plugin:window|current_monitor", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          // Uses the outer frame. A window at x = 1800 and 400 wide has its centre at 2000, so it
          // counts as on a monitor that starts at 1920 although its left edge is on the one
          // before. If the centre is off every monitor the answer is null.
          TARVEX_TRY(s, window.snapshot());
          // The monitor under the window's centre.
          return monitor_at(i, s.outer_x + s.outer_width / 2.0, s.outer_y + s.outer_height / 2.0);
        }));
  r.add("plugin:window|primary_monitor", sync([](Invoke& i) -> Result<json> {
          auto core = i.app_handle().core();
          // The backend may have no primary monitor to name; page script then gets null.
          auto m = core->on_loop([&] { return core->backend->primary_monitor(); });
          return m ? monitor_json(*m) : json(nullptr);
        }));
  r.add("plugin:window|available_monitors", sync([](Invoke& i) -> Result<json> {
          json out = json::array();
          for (const auto& m : monitors(i)) out.push_back(monitor_json(m));
          return out;
        }));
  r.add("plugin:window|monitor_from_point", sync([](Invoke& i) -> Result<json> {
          // The point is compared directly with the monitor's position and size. No scale factor
          // is applied, so it must use the same units as those.
          TARVEX_TRY(x, i.arg<double>("x"));
          TARVEX_TRY(y, i.arg<double>("y"));
          return monitor_at(i, x, y);
        }));
  r.add("plugin:window|cursor_position", sync([](Invoke& i) -> Result<json> {
          auto core = i.app_handle().core();
          // A position that cannot be read is returned as an error, where a missing primary
          // monitor is answered with null.
          TARVEX_TRY(p, core->on_loop([&] { return core->backend->cursor_position(); }));
          return json{{"x", p.first}, {"y", p.second}};
        }));
  // Looks up the window first, so a wrong label gives the same error as in other commands, and
  // only then reports that the platform lacks the feature.
  auto mobile_only = [](Invoke& i) -> Result<json> {
    TARVEX_TRY(window, target_window(i));
    (void)window;
    return not_on_this_platform(i, "activities and scenes exist on Android and iOS only");
  };
  r.add("plugin:window|activity_name", sync(mobile_only));
  r.add("plugin:window|scene_identifier", sync(mobile_only));

  // The granted changes.
  change(r, "show", &Window::show);
  change(r, "minimize", &Window::minimize);
  change(r, "unminimize", &Window::unminimize);
  change(r, "set_focus", &Window::set_focus);
  change(r, "toggle_maximize", &Window::toggle_maximize);
  r.add("plugin:window|internal_toggle_maximize", sync([](Invoke& i) -> Result<json> {
          // A double click on a drag region: only a resizable, maximizable window changes.
          TARVEX_TRY(window, target_window(i));
          TARVEX_TRY(s, window.snapshot());
          // Does nothing and still succeeds, since a double click on a fixed window is no mistake.
          // The plain toggle_maximize command makes no such check here.
          if (!s.resizable || !s.maximizable) return json(nullptr);
          return done(window.toggle_maximize());
        }));
  r.add("plugin:window|set_title", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          TARVEX_TRY(value, i.arg<std::string>("value"));
          return done(window.set_title(std::move(value)));
        }));
  r.add("plugin:window|set_fullscreen", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          TARVEX_TRY(value, i.arg<bool>("value"));
          return done(window.set_fullscreen(value));
        }));
  r.add("plugin:window|request_user_attention", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          // Parsed before the window is asked for anything, so an unknown type changes nothing.
          TARVEX_TRY(kind, attention_arg(i));
          return done(window.request_user_attention(kind));
        }));

  // Changes the shell has but the dashboard is not granted.
  change(r, "hide", &Window::hide);
  change(r, "maximize", &Window::maximize);
  change(r, "unmaximize", &Window::unmaximize);
  change(r, "center", &Window::center);
  r.add("plugin:window|set_size", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          TARVEX_TRY(value, i.arg<json>("value"));
          // {width, height} in physical pixels, or {type: "Physical", data: {width, height}}.
          const json& v = value.contains("data") ? value["data"] : value;
          // Both forms give the same result: {"width": 800, "height": 600} is read directly, and
          // with "data" the same two keys are read one level deeper. v only refers into value,
          // which must stay alive while it is used.
          auto w = v.at("width").get<double>(), h = v.at("height").get<double>();
          // Checked before the cast, because converting a double that does not fit the integer
          // type is undefined. Fractions are cut off, so 800.7 becomes 800, and the lower limit of
          // 1 keeps 0.5 from turning into 0.
          if (w < 1 || h < 1 || w > 65535 || h > 65535) return make_error("window size out of range");
          return done(window.set_size(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)));
        }));
  r.add("plugin:window|set_position", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          TARVEX_TRY(value, i.arg<json>("value"));
          const json& v = value.contains("data") ? value["data"] : value;
          auto x = v.at("x").get<double>(), y = v.at("y").get<double>();
          // Negative positions are allowed, as a monitor may lie left of or above the origin. A
          // limit of one million either way fits well inside 32 bits, so the casts are defined;
          // they cut towards zero, and -10.5 becomes -10.
          if (std::abs(x) > 1e6 || std::abs(y) > 1e6) return make_error("window position out of range");
          return done(window.set_position(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)));
        }));
}

}  // namespace tarvex::shell::commands

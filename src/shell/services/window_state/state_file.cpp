/*
 * Converts window records to and from JSON text and holds the rules for updating and judging one
 * record. Reading runs from the file through parse_state, where a bad record is dropped and its
 * neighbours stay; writing starts from serialize_state and prepare_temp_beside. Nothing here takes
 * a lock, so a caller that shares records between threads must hold its own.
 */
#include "shell/services/window_state/state_file.hpp"

#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/impl/bounded_json.hpp"
#include "shell/private_files.hpp"

namespace tarvex::shell::window_state {
namespace {

using ordered_json = nlohmann::ordered_json;

// Takes only non-negative whole numbers that fit: 4294967295 passes, while 4294967296, -1 and
// 800.0 give none rather than a wrapped or rounded size.
std::optional<std::uint32_t> as_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<std::int32_t> as_i32(const nlohmann::json& v) {
  // is_number_integer is also true for unsigned values, so those go first. Read as int64,
  // 18446744073709551615 would become -1 and pass the range check below.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(n);
  }
  return std::nullopt;
}

// All or nothing: r is filled member by member, but the first missing or mistyped one discards it,
// so no record mixes file values with defaults.
std::optional<WindowStateRecord> parse_record(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  WindowStateRecord r;
  struct U { const char* key; std::uint32_t* out; };
  struct I { const char* key; std::int32_t* out; };
  struct B { const char* key; bool* out; };
  for (auto [key, out] : {U{"width", &r.width}, U{"height", &r.height}}) {
    auto* m = member(key);
    auto n = m ? as_u32(*m) : std::nullopt;
    if (!n) return std::nullopt;
    *out = *n;
  }
  for (auto [key, out] : {I{"x", &r.x}, I{"y", &r.y}, I{"prev_x", &r.prev_x}, I{"prev_y", &r.prev_y}}) {
    auto* m = member(key);
    auto n = m ? as_i32(*m) : std::nullopt;
    if (!n) return std::nullopt;
    *out = *n;
  }
  for (auto [key, out] : {B{"maximized", &r.maximized}, B{"visible", &r.visible}, B{"decorated", &r.decorated},
                          B{"fullscreen", &r.fullscreen}}) {
    auto* m = member(key);
    if (!m || !m->is_boolean()) return std::nullopt;
    *out = m->get<bool>();
  }
  return r;
}


}  // namespace

StateMap parse_state(std::string_view text) {
  StateMap out;
  auto parsed = parse_bounded_json(text);  // a too-deep file counts as a corrupt one
  if (!parsed || !parsed.value().is_object()) return out;
  for (auto& [label, value] : parsed.value().items()) {
    if (auto rec = parse_record(value)) out.emplace(label, *rec);
  }
  return out;
}

std::string serialize_state(const StateMap& states) {
  // An ordered object keeps insertion order; a plain nlohmann object would sort the members by
  // name and put decorated first.
  ordered_json doc = ordered_json::object();
  for (const auto& [label, r] : states) {
    ordered_json w = ordered_json::object();
    w["width"] = r.width;
    w["height"] = r.height;
    w["x"] = r.x;
    w["y"] = r.y;
    w["prev_x"] = r.prev_x;
    w["prev_y"] = r.prev_y;
    w["maximized"] = r.maximized;
    w["visible"] = r.visible;
    w["decorated"] = r.decorated;
    w["fullscreen"] = r.fullscreen;
    doc[label] = std::move(w);
  }
  return doc.dump(2);
}

StateMap read_state_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_state(ss.str());
}


Result<std::filesystem::path> prepare_temp_beside(const std::filesystem::path& file, unsigned long process_id) {
  auto dir = file.parent_path();
  if (!dir.empty()) {
    std::error_code ec = private_files::create_folders(dir);
    if (ec) return make_error("cannot create " + dir.string() + ": " + ec.message());
  }
  auto tmp = file;
  // Appends to the file name itself: state.json with process id 4321 becomes state.json.4321.tmp.
  // Every call in one process gets the same name, so writers of one file must take turns.
  tmp += "." + std::to_string(process_id) + ".tmp";
  return tmp;
}

void copy_kinds(WindowStateRecord& into, const WindowStateRecord& from, std::uint32_t flags) {
  if (flags & kStateSize) {
    into.width = from.width;
    into.height = from.height;
  }
  if (flags & kStatePosition) {
    into.x = from.x;
    into.y = from.y;
    into.prev_x = from.prev_x;
    into.prev_y = from.prev_y;
  }
  if (flags & kStateMaximized) into.maximized = from.maximized;
  if (flags & kStateVisible) into.visible = from.visible;
  if (flags & kStateDecorations) into.decorated = from.decorated;
  if (flags & kStateFullscreen) into.fullscreen = from.fullscreen;
}

void observe(WindowStateRecord& rec, const WindowSnapshot& snap, bool first) {
  const bool normal = !snap.maximized && !snap.minimized && !snap.fullscreen;
  // Size and prev position follow the window only in its normal state. Seen at 100,50 and then
  // maximized at 0,0, it gets x,y 0,0 while prev stays 100,50.
  if (normal || first) {
    rec.width = snap.inner_width;
    rec.height = snap.inner_height;
    if (snap.position_known) {
      rec.prev_x = snap.outer_x;
      rec.prev_y = snap.outer_y;
    }
  }
  // A minimized window's position says nothing useful, an unknown one (Wayland) nothing at all.
  if (snap.position_known && (!snap.minimized || first)) {
    rec.x = snap.outer_x;
    rec.y = snap.outer_y;
  }
  rec.maximized = snap.maximized;
  rec.visible = snap.visible;
  rec.decorated = snap.decorated;
  rec.fullscreen = snap.fullscreen;
}

bool visible_on_some_monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                             const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return true;
  // 64-bit edges keep x + width from overflowing, and a zero size counts as one pixel so that it
  // can still overlap.
  const std::int64_t l = x, t = y, r = l + std::max<std::int64_t>(width, 1), b = t + std::max<std::int64_t>(height, 1);
  for (const auto& m : monitors) {
    const std::int64_t ml = m.x, mt = m.y, mr = ml + m.width, mb = mt + m.height;
    // Touching edges do not count: against a monitor starting at 0, a window 800 wide at x -800
    // ends at 0 and is off it, while at -799 one column overlaps.
    if (l < mr && ml < r && t < mb && mt < b) return true;
  }
  return false;
}

}  // namespace tarvex::shell::window_state

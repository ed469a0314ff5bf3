// The window-state file: its records, reading, writing and the placement check. No toolkit here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"
#include "shell/window.hpp"

namespace tarvex::shell::window_state {

// One window's saved state; members in file order.
struct WindowStateRecord {
  std::uint32_t width = 0;   // inner, physical; the size outside maximized/full screen
  std::uint32_t height = 0;
  std::int32_t x = 0;        // outer left edge, physical, as last seen
  std::int32_t y = 0;
  std::int32_t prev_x = 0;   // outer position outside maximized/minimized/full screen:
  std::int32_t prev_y = 0;   // where the window goes back to when it is restored
  bool maximized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowStateRecord&) const = default;
};

using StateMap = std::map<std::string, WindowStateRecord, std::less<>>;

// Reads the file's text. Anything that is not a JSON object gives an empty map; a member
// whose value lacks one of the ten members or has one of the wrong type is left out.
StateMap parse_state(std::string_view text);
// The file's text: two-space indentation, one member per label, ten members each in order.
std::string serialize_state(const StateMap& states);

// Reads the file; a missing or unreadable file is an empty map.
StateMap read_state_file(const std::filesystem::path& file);
// Writes through a temporary file in the same folder, flushed to disk and renamed over the
// old one, so that a crash never leaves a truncated file. Creates the folder.
Status write_file_atomic(const std::filesystem::path& file, std::string_view content);
// What both platform halves of write_file_atomic do first: the folder made, and the name of
// this process's temporary file beside `file`.
Result<std::filesystem::path> prepare_temp_beside(const std::filesystem::path& file, unsigned long process_id);

// Copies the members of the kinds in `flags` from `from` into `into`.
void copy_kinds(WindowStateRecord& into, const WindowStateRecord& from, std::uint32_t flags);

// Folds a fresh look at a window into what is tracked for it. `first` when nothing was
// tracked before: then every member comes from the snapshot, except a position the snapshot
// does not know (Wayland), which stays as `rec` has it.
void observe(WindowStateRecord& rec, const WindowSnapshot& snap, bool first);

// Whether an outer rectangle at (x, y) of the given size overlaps at least one monitor.
// With no monitor known there is nothing to judge against, and it counts as visible.
bool visible_on_some_monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                             const std::vector<Monitor>& monitors);

}  // namespace tarvex::shell::window_state

// Physical pixels (what the shell's contract and the window-state file speak) against the
// toolkit's logical units, with monitors of different scales side by side. No toolkit here.
//
// The toolkit lays monitors out in logical units, each with its own scale. Multiplying each
// origin by its own monitor's scale would make rectangles overlap (a scale-2 panel of logical
// width 1280 covers physical 0..2559, and the monitor beside it at logical 1280 would start at
// physical 1280), and a saved point there could belong to either. So every origin is taken at
// the largest scale of all and every size at its own monitor's: no two physical rectangles
// overlap, and with one scale throughout physical is simply logical times that scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/window.hpp"

namespace tarvex::shell::scaling {

// A monitor as the toolkit reports it: logical rectangle and scale.
struct LogicalMonitor {
  std::string name;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

// The monitors in physical pixels, in the same order (see above).
std::vector<Monitor> physical_monitors(const std::vector<LogicalMonitor>& monitors);

// The monitor (physical rectangles) that holds the point; else the one nearest to it; none
// without monitors.
std::optional<std::size_t> monitor_at(std::int32_t x, std::int32_t y, const std::vector<Monitor>& monitors);

// The scale of the monitor monitor_at() picks; 1 without monitors (or with a scale below 1).
double scale_at(std::int32_t x, std::int32_t y, const std::vector<Monitor>& monitors);

// A physical length in logical units at `scale`: rounded to the nearest, at least 1.
int logical_length(std::uint32_t physical, double scale);

// A physical coordinate in logical units at `scale`, rounded towards negative infinity, so that
// a monitor's first physical pixel maps to its first logical one on either side of 0.
int logical_coordinate(std::int32_t physical, double scale);

// A logical point (a window's position) in physical pixels, through the monitor that holds it,
// else the nearest; times 1 without monitors.
std::pair<std::int32_t, std::int32_t> physical_point(std::int32_t x, std::int32_t y,
                                                     const std::vector<LogicalMonitor>& monitors);

// Where a window restored at physical (x, y) lands: its logical position, and the scale of the
// monitor it lands on (the one its logical size is taken at). The inverse of physical_point.
struct Landing {
  int x = 0, y = 0;
  double scale = 1.0;
};
Landing landing(std::int32_t x, std::int32_t y, const std::vector<LogicalMonitor>& monitors);

}  // namespace tarvex::shell::scaling

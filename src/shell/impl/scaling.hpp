// Physical pixels (what the shell's contract and the window-state file speak) against the
// toolkit's logical units, with monitors of different scales side by side. No toolkit here.
//
// Each monitor maps its own logical rectangle onto physical pixels at its own scale (a monitor
// at logical 1920,0 with scale 2 starts at physical 3840,0), so a physical point is turned back
// with the scale of the monitor that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "shell/window.hpp"

namespace tarvex::shell::scaling {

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

// Where a window restored at physical (x, y) lands: its logical position, and the scale of the
// monitor it lands on (the one its logical size is taken at).
struct Landing {
  int x = 0, y = 0;
  double scale = 1.0;
};
Landing landing(std::int32_t x, std::int32_t y, const std::vector<Monitor>& monitors);

}  // namespace tarvex::shell::scaling

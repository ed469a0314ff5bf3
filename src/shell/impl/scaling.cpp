/*
 * Converts window positions and sizes between the desktop's logical layout, where each monitor has
 * its own scale, and one plane of physical pixels. Monitor origins are multiplied by the largest
 * scale present, while sizes and offsets within a monitor use that monitor's own scale. Points are
 * first matched to a monitor, or to the nearest one, and then converted relative to its origin.
 * The functions share no state, so both directions must be given the same monitor list to agree.
 */
#include "shell/impl/scaling.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tarvex::shell::scaling {

namespace {

// Scales below 1 count as 1, and so does NaN, since it fails the comparison; divisions by the
// result are therefore safe from zero.
double sane(double scale) { return scale >= 1.0 ? scale : 1.0; }

double largest_scale(const std::vector<LogicalMonitor>& monitors) {
  double s = 1.0;
  for (const auto& m : monitors) s = std::max(s, sane(m.scale));
  return s;
}

std::int32_t clamp32(long long v) {
  return static_cast<std::int32_t>(
      std::clamp<long long>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Rounds halves away from zero and saturates at the 32-bit limits: 101 at 1.5 gives 152.
std::int32_t times(std::int64_t v, double scale) { return clamp32(std::llround(static_cast<double>(v) * scale)); }

// The rectangle that holds the point, else the nearest; rect(i) gives left, top, width, height.
template <typename Rect>
std::optional<std::size_t> holding(std::int64_t x, std::int64_t y, std::size_t n, Rect rect) {
  std::optional<std::size_t> nearest;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    auto [l, t, w, h] = rect(i);
    // Right and bottom edges are exclusive: with a width of 1920 from 0, x = 1920 is at distance
    // 1. A rectangle without area thus never holds a point.
    const std::int64_t r = l + w, b = t + h;
    // Distance from the point to the rectangle along each axis; 0 inside.
    const std::int64_t dx = x < l ? l - x : (x >= r ? x - r + 1 : 0);
    const std::int64_t dy = y < t ? t - y : (y >= b ? y - b + 1 : 0);
    if (dx == 0 && dy == 0) return i;
    // In floating point: the squares of a state file's far points overflow 64 bits.
    const double d = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
    // Ties go to the earlier monitor; with no monitors the result stays empty.
    if (d < best) {
      best = d;
      nearest = i;
    }
  }
  return nearest;
}

}  // namespace

// Keeps the input order, which landing relies on to pair both lists by index. With a 1920-wide
// monitor at scale 1 and a 1280-wide one at x = 1920 and scale 2, the second starts at 3840 and is
// 2560 wide, leaving a gap after the first.
std::vector<Monitor> physical_monitors(const std::vector<LogicalMonitor>& monitors) {
  const double origin_scale = largest_scale(monitors);
  std::vector<Monitor> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    Monitor p;
    p.name = m.name;
    p.x = times(m.x, origin_scale);
    p.y = times(m.y, origin_scale);
    // Without the lower bound a negative width would turn into a huge unsigned one.
    p.width = static_cast<std::uint32_t>(std::max(0, times(m.width, sane(m.scale))));
    p.height = static_cast<std::uint32_t>(std::max(0, times(m.height, sane(m.scale))));
    p.scale_factor = sane(m.scale);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::size_t> monitor_at(std::int32_t x, std::int32_t y, const std::vector<Monitor>& monitors) {
  return holding(x, y, monitors.size(), [&](std::size_t i) {
    const auto& m = monitors[i];
    return std::array<std::int64_t, 4>{m.x, m.y, m.width, m.height};
  });
}

double scale_at(std::int32_t x, std::int32_t y, const std::vector<Monitor>& monitors) {
  auto i = monitor_at(x, y, monitors);
  return i ? sane(monitors[*i].scale_factor) : 1.0;
}

int logical_length(std::uint32_t physical, double scale) {
  scale = sane(scale);
  auto v = static_cast<long long>(std::llround(physical / scale));
  // Never returns 0, so a tiny physical length still gives a usable size.
  return v < 1 ? 1 : static_cast<int>(std::min<long long>(v, std::numeric_limits<int>::max()));
}

int logical_coordinate(std::int32_t physical, double scale) {
  // Floor rather than truncation keeps steps even across zero: -3 at scale 2 gives -2.
  return static_cast<int>(std::floor(physical / sane(scale)));
}

std::pair<std::int32_t, std::int32_t> physical_point(std::int32_t x, std::int32_t y,
                                                     const std::vector<LogicalMonitor>& monitors) {
  auto i = holding(x, y, monitors.size(), [&](std::size_t k) {
    const auto& m = monitors[k];
    return std::array<std::int64_t, 4>{m.x, m.y, m.width, m.height};
  });
  if (!i) return {x, y};
  const auto& m = monitors[*i];
  const double origin_scale = largest_scale(monitors), s = sane(m.scale);
  // In the layout above, logical x = 2020 becomes 3840 + 100 * 2 = 4040. The sum is taken in 64
  // bits because both parts may already sit at the 32-bit limit.
  return {clamp32(std::int64_t{times(m.x, origin_scale)} + times(std::int64_t{x} - m.x, s)),
          clamp32(std::int64_t{times(m.y, origin_scale)} + times(std::int64_t{y} - m.y, s))};
}

// The way back from physical_point: 4040 lies 200 pixels into the second monitor, so it lands at
// 1920 + 100 = 2020 with scale 2. Without monitors the point passes through unchanged.
Landing landing(std::int32_t x, std::int32_t y, const std::vector<LogicalMonitor>& monitors) {
  Landing out;
  const auto physical = physical_monitors(monitors);
  auto i = monitor_at(x, y, physical);
  if (!i) {
    out.x = x;
    out.y = y;
    return out;
  }
  const auto& p = physical[*i];
  out.scale = p.scale_factor;
  // In 64 bits: a state file may hold any 32-bit point.
  auto along = [&](std::int32_t v, std::int32_t physical_origin, std::int32_t logical_origin) {
    double l = logical_origin + std::floor((std::int64_t{v} - physical_origin) / out.scale);
    return static_cast<int>(std::clamp<double>(l, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  out.x = along(x, p.x, monitors[*i].x);
  out.y = along(y, p.y, monitors[*i].y);
  return out;
}

}  // namespace tarvex::shell::scaling

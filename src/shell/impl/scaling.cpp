#include "shell/impl/scaling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvex::shell::scaling {

std::optional<std::size_t> monitor_at(std::int32_t x, std::int32_t y, const std::vector<Monitor>& monitors) {
  std::optional<std::size_t> nearest;
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    const std::int64_t l = m.x, t = m.y, r = l + m.width, b = t + m.height;
    // Distance from the point to the rectangle along each axis; 0 inside.
    const std::int64_t dx = x < l ? l - x : (x >= r ? x - r + 1 : 0);
    const std::int64_t dy = y < t ? t - y : (y >= b ? y - b + 1 : 0);
    const std::int64_t d = dx * dx + dy * dy;
    if (d == 0) return i;
    if (d < best) {
      best = d;
      nearest = i;
    }
  }
  return nearest;
}

double scale_at(std::int32_t x, std::int32_t y, const std::vector<Monitor>& monitors) {
  auto i = monitor_at(x, y, monitors);
  if (!i) return 1.0;
  double s = monitors[*i].scale_factor;
  return s >= 1.0 ? s : 1.0;
}

int logical_length(std::uint32_t physical, double scale) {
  if (scale < 1.0) scale = 1.0;
  auto v = static_cast<long long>(std::llround(physical / scale));
  return v < 1 ? 1 : static_cast<int>(std::min<long long>(v, std::numeric_limits<int>::max()));
}

int logical_coordinate(std::int32_t physical, double scale) {
  if (scale < 1.0) scale = 1.0;
  return static_cast<int>(std::floor(physical / scale));
}

Landing landing(std::int32_t x, std::int32_t y, const std::vector<Monitor>& monitors) {
  Landing out;
  out.scale = scale_at(x, y, monitors);
  out.x = logical_coordinate(x, out.scale);
  out.y = logical_coordinate(y, out.scale);
  return out;
}

}  // namespace tarvex::shell::scaling

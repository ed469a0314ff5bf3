// Physical pixels against logical units across monitors of different scales.
#include "shell/impl/scaling.hpp"

#include <gtest/gtest.h>

namespace sc = tarvex::shell::scaling;
using tarvex::shell::Monitor;

namespace {
// A laptop panel at scale 2 (logical 1280x800 at 0,0) and an external monitor at scale 1
// (logical 1920x1080 right of it), as the desktop backend reports them in physical pixels.
const std::vector<Monitor> kMixed = {{"laptop", 0, 0, 2560, 1600, 2.0}, {"external", 1280, 0, 1920, 1080, 1.0}};
}  // namespace

TEST(Scaling, PicksTheMonitorThatHoldsThePointElseTheNearest) {
  struct Case { std::int32_t x, y; std::optional<std::size_t> want; };
  // The laptop's physical rectangle overlaps the external one's (1280..2560): the first that
  // holds the point is the one, as the desktop's own lookups do.
  const Case cases[] = {
      {0, 0, 0},         {2559, 1599, 0},   {100, 1700, 0},  // below the laptop: nearest
      {3000, 500, 1},    {3199, 1079, 1},   {5000, 100, 1},  // right of everything: nearest
      {-50, -50, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::monitor_at(c.x, c.y, kMixed), c.want) << c.x << "," << c.y;
  EXPECT_EQ(sc::monitor_at(10, 10, {}), std::nullopt);
}

TEST(Scaling, RestoredSizeIsTakenAtTheScaleOfTheMonitorItLandsOn) {
  // The saved state: 1280x820 physical. On the scale-2 panel that is 640x410 logical, on the
  // external monitor 1280x820: the same pixels either way, neither halved nor doubled.
  struct Case { std::int32_t x, y; double scale; int lx, ly, w, h; };
  const Case cases[] = {
      {200, 100, 2.0, 100, 50, 640, 410},
      {3000, 100, 1.0, 3000, 100, 1280, 820},
      {-7, 0, 2.0, -4, 0, 640, 410},  // left of the panel: rounded down, not towards 0
  };
  for (const auto& c : cases) {
    auto land = sc::landing(c.x, c.y, kMixed);
    EXPECT_EQ(land.scale, c.scale) << c.x;
    EXPECT_EQ(land.x, c.lx) << c.x;
    EXPECT_EQ(land.y, c.ly) << c.x;
    EXPECT_EQ(sc::logical_length(1280, land.scale), c.w) << c.x;
    EXPECT_EQ(sc::logical_length(820, land.scale), c.h) << c.x;
  }
}

TEST(Scaling, LengthsRoundAndNeverVanish) {
  struct Case { std::uint32_t physical; double scale; int want; };
  const Case cases[] = {
      {1281, 2.0, 641}, {1279, 2.0, 640}, {1, 2.0, 1}, {0, 1.0, 1}, {1000, 1.5, 667}, {900, 3.0, 300},
      {500, 0.0, 500},  // no scale known: taken as 1
  };
  for (const auto& c : cases) EXPECT_EQ(sc::logical_length(c.physical, c.scale), c.want) << c.physical << "@" << c.scale;
  EXPECT_EQ(sc::scale_at(10, 10, {}), 1.0);
}

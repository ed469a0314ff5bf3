// Physical pixels against logical units across monitors of different scales.
#include "shell/impl/scaling.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace sc = tarvex::shell::scaling;
using tarvex::shell::Monitor;

namespace {
// A laptop panel at scale 2 (logical 1280x800 at 0,0) and an external monitor at scale 1
// (logical 1920x1080 right of it), as the toolkit reports them; and the same two the other way
// round.
const std::vector<sc::LogicalMonitor> kMixed = {{"laptop", 0, 0, 1280, 800, 2.0},
                                                {"external", 1280, 0, 1920, 1080, 1.0}};
const std::vector<sc::LogicalMonitor> kExternalFirst = {{"external", 0, 0, 1920, 1080, 1.0},
                                                        {"laptop", 1920, 0, 1280, 800, 2.0}};
}  // namespace

TEST(Scaling, PhysicalMonitorsNeverOverlap) {
  struct Case { const std::vector<sc::LogicalMonitor>* layout; std::vector<Monitor> want; };
  const std::vector<sc::LogicalMonitor> uniform = {{"a", 0, 0, 1280, 800, 2.0}, {"b", 1280, -200, 1920, 1080, 2.0}};
  const std::vector<sc::LogicalMonitor> below = {{"top", 0, 0, 1920, 1080, 1.0}, {"bottom", 320, 1080, 1280, 800, 2.0}};
  const Case cases[] = {
      // Beside a scale-2 panel the next monitor starts where the panel's pixels end.
      {&kMixed, {{"laptop", 0, 0, 2560, 1600, 2.0}, {"external", 2560, 0, 1920, 1080, 1.0}}},
      {&kExternalFirst, {{"external", 0, 0, 1920, 1080, 1.0}, {"laptop", 3840, 0, 2560, 1600, 2.0}}},
      {&below, {{"top", 0, 0, 1920, 1080, 1.0}, {"bottom", 640, 2160, 2560, 1600, 2.0}}},
      // One scale throughout: logical times that scale, as before.
      {&uniform, {{"a", 0, 0, 2560, 1600, 2.0}, {"b", 2560, -400, 3840, 2160, 2.0}}},
  };
  for (const auto& c : cases) {
    auto got = sc::physical_monitors(*c.layout);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_EQ(got[i].x, c.want[i].x) << c.want[i].name;
      EXPECT_EQ(got[i].y, c.want[i].y) << c.want[i].name;
      EXPECT_EQ(got[i].width, c.want[i].width) << c.want[i].name;
      EXPECT_EQ(got[i].height, c.want[i].height) << c.want[i].name;
      EXPECT_EQ(got[i].scale_factor, c.want[i].scale_factor) << c.want[i].name;
    }
  }
}

TEST(Scaling, PicksTheMonitorThatHoldsThePointElseTheNearest) {
  struct Case { std::int32_t x, y; std::optional<std::size_t> want; };
  const auto physical = sc::physical_monitors(kMixed);
  const Case cases[] = {
      {0, 0, 0},       {2559, 1599, 0}, {1500, 100, 0},  {100, 1700, 0},  // below the laptop: nearest
      {2560, 0, 1},    {3000, 500, 1},  {4479, 1079, 1}, {5000, 100, 1},  // right of everything: nearest
      {-50, -50, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::monitor_at(c.x, c.y, physical), c.want) << c.x << "," << c.y;
  EXPECT_EQ(sc::monitor_at(10, 10, {}), std::nullopt);
}

TEST(Scaling, RestoredSizeIsTakenAtTheScaleOfTheMonitorItLandsOn) {
  // The saved state: 1280x820 physical. On the scale-2 panel that is 640x410 logical, on the
  // external monitor 1280x820: the same pixels either way, neither halved nor doubled.
  struct Case { const std::vector<sc::LogicalMonitor>* layout; std::int32_t x, y; double scale; int lx, ly, w, h; };
  const Case cases[] = {
      {&kMixed, 200, 100, 2.0, 100, 50, 640, 410},
      {&kMixed, 1500, 100, 2.0, 750, 50, 640, 410},     // past the panel's logical width, still on it
      {&kMixed, 2600, 100, 1.0, 1320, 100, 1280, 820},  // the external monitor's 41st pixel
      {&kMixed, 4000, 900, 1.0, 2720, 900, 1280, 820},
      {&kMixed, -7, 0, 2.0, -4, 0, 640, 410},  // left of the panel: rounded down, not towards 0
      {&kExternalFirst, 1500, 100, 1.0, 1500, 100, 1280, 820},
      {&kExternalFirst, 2200, 100, 1.0, 2200, 100, 1280, 820},  // in the gap: nearest is the external one
      {&kExternalFirst, 4000, 100, 2.0, 2000, 50, 640, 410},
  };
  for (const auto& c : cases) {
    auto land = sc::landing(c.x, c.y, *c.layout);
    EXPECT_EQ(land.scale, c.scale) << c.x;
    EXPECT_EQ(land.x, c.lx) << c.x;
    EXPECT_EQ(land.y, c.ly) << c.x;
    EXPECT_EQ(sc::logical_length(1280, land.scale), c.w) << c.x;
    EXPECT_EQ(sc::logical_length(820, land.scale), c.h) << c.x;
  }
  auto alone = sc::landing(-30, 70, {});
  EXPECT_EQ(std::pair(alone.x, alone.y), std::pair(-30, 70));
  EXPECT_EQ(alone.scale, 1.0);
}

TEST(Scaling, PositionsComeBackWhereTheyWereSaved) {
  // A position read from the window (logical), saved in physical pixels and restored.
  struct Case { const std::vector<sc::LogicalMonitor>* layout; std::int32_t x, y, px, py; };
  const Case cases[] = {
      {&kMixed, 700, 100, 1400, 200},   // on the panel
      {&kMixed, 1400, 100, 2680, 100},  // on the external monitor, where the panel's pixels would be at 2
      {&kMixed, 1280, 0, 2560, 0},
      {&kMixed, 1279, 799, 2558, 1598},
      {&kExternalFirst, 1919, 10, 1919, 10},
      {&kExternalFirst, 2000, 10, 4000, 20},
  };
  for (const auto& c : cases) {
    auto p = sc::physical_point(c.x, c.y, *c.layout);
    EXPECT_EQ(p, std::pair(c.px, c.py)) << c.x << "," << c.y;
    auto land = sc::landing(p.first, p.second, *c.layout);
    EXPECT_EQ(std::pair(land.x, land.y), std::pair(c.x, c.y)) << c.x << "," << c.y;
  }
  EXPECT_EQ(sc::physical_point(5, -9, {}), std::pair(5, -9));
}

TEST(Scaling, LengthsRoundAndNeverVanish) {
  struct Case { std::uint32_t physical; double scale; int want; };
  const Case cases[] = {
      {1281, 2.0, 641}, {1279, 2.0, 640}, {1, 2.0, 1}, {0, 1.0, 1}, {1000, 1.5, 667}, {900, 3.0, 300},
      {500, 0.0, 500},  // no scale known: taken as 1
  };
  for (const auto& c : cases) EXPECT_EQ(sc::logical_length(c.physical, c.scale), c.want) << c.physical << "@" << c.scale;
  EXPECT_EQ(sc::scale_at(10, 10, {}), 1.0);
  // A state file's extreme points neither overflow nor wrap.
  using limits = std::numeric_limits<std::int32_t>;
  auto far = sc::landing(limits::min(), limits::max(), kMixed);
  EXPECT_LT(far.x, 0);
  EXPECT_GT(far.y, 0);
}

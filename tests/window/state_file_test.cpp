/*
 * Checks how window placement is parsed from JSON, written back, updated from a live window's
 * snapshot and tested against the monitors. The cases open no window: snapshots, records and
 * monitor lists are built by hand and compared as whole values where possible. Records are
 * brace-initialised by position, in the order in which the members are written to the file, so
 * reordering the struct's fields would change the meaning of the expected values here. Only the
 * two atomic-write tests touch the disk, each in its own folder from temp_dir, which it removes at
 * the end.
 */
#include "shell/services/window_state/state_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <nlohmann/json.hpp>

namespace ws = tarvex::shell::window_state;
using tarvex::shell::Monitor;
using tarvex::shell::WindowSnapshot;

namespace {

// The position and the prev_ pair hold different numbers, so a parser that mixed them up would
// fail the comparison.
const char* kGood = R"({"main":{"width":1000,"height":700,"x":-20,"y":40,"prev_x":10,"prev_y":20,
  "maximized":true,"visible":false,"decorated":false,"fullscreen":true}})";

// A new folder of its own; this suite also runs on Windows, which has no mkdtemp.
std::filesystem::path temp_dir() {
  // create_directory returns false when the name is already taken, so the loop draws new numbers
  // until the folder is really new. Any other failure throws from this overload, so a missing temp
  // directory ends the test instead of looping forever.
  std::random_device rd;
  for (;;) {
    auto p = std::filesystem::temp_directory_path() / ("wsfile-" + std::to_string(rd()) + std::to_string(rd()));
    if (std::filesystem::create_directory(p)) return p;
  }
}

}  // namespace

TEST(StateFile, ReadsAGoodRecord) {
  auto m = ws::parse_state(kGood);
  ASSERT_EQ(m.count("main"), 1u);
  const auto& r = m.at("main");
  EXPECT_EQ(r, (ws::WindowStateRecord{1000, 700, -20, 40, 10, 20, true, false, false, true}));
}

TEST(StateFile, IgnoresWhatIsNotAGoodRecord) {
  // A complete record without a name, to be spliced into larger documents below. It shows that a
  // neighbour's fault, not its own, decides whether it is kept.
  const std::string good_rec = R"({"width":1,"height":2,"x":3,"y":4,"prev_x":5,"prev_y":6,
    "maximized":false,"visible":true,"decorated":true,"fullscreen":false})";
  struct Case { const char* name; std::string text; std::size_t records; };
  // The numeric cases sit one past the limit: 4294967296 is 2^32 and 2147483648 is 2^31. The cut
  // at 60 characters falls inside prev_x, after the 1 of 10. For nesting, the outer object counts
  // as a level: 64 brackets make 65 levels and lose everything, 63 make 64 and keep "main".
  const Case cases[] = {
      {"empty", "", 0},
      {"not json", "window state", 0},
      {"truncated", std::string(kGood).substr(0, 60), 0},
      {"array", "[1,2]", 0},
      {"record not an object", R"({"main": 5})", 0},
      {"member missing", R"({"main":{"width":1,"height":2}})", 0},
      {"width as text", R"({"main":{"width":"1","height":2,"x":3,"y":4,"prev_x":5,"prev_y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})", 0},
      {"negative width", R"({"main":{"width":-1,"height":2,"x":3,"y":4,"prev_x":5,"prev_y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})", 0},
      {"fractional x", R"({"main":{"width":1,"height":2,"x":3.5,"y":4,"prev_x":5,"prev_y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})", 0},
      {"width past u32", R"({"main":{"width":4294967296,"height":2,"x":3,"y":4,"prev_x":5,"prev_y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})", 0},
      {"x past i32", R"({"main":{"width":1,"height":2,"x":2147483648,"y":4,"prev_x":5,"prev_y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})", 0},
      {"maximized as number", R"({"main":{"width":1,"height":2,"x":3,"y":4,"prev_x":5,"prev_y":6,"maximized":1,"visible":true,"decorated":true,"fullscreen":false}})", 0},
      {"one bad one good", R"({"bad":{"width":1},"main":)" + good_rec + "}", 1},
      // Nesting past the bound makes the whole file a corrupt one; within it, only the odd member goes.
      {"nested too deep", R"({"main":)" + good_rec + R"(,"deep":)" + std::string(64, '[') + std::string(64, ']') + "}", 0},
      {"nested within the bound", R"({"main":)" + good_rec + R"(,"deep":)" + std::string(63, '[') + std::string(63, ']') + "}", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::parse_state(c.text).size(), c.records) << c.name;
  }
}

TEST(StateFile, WritesTenMembersInOrderWithTwoSpaces) {
  ws::StateMap m;
  // The negative x also checks that signs survive the round trip below.
  m["main"] = ws::WindowStateRecord{800, 600, -5, 7, 1, 2, false, true, true, false};
  const std::string expected =
      "{\n"
      "  \"main\": {\n"
      "    \"width\": 800,\n"
      "    \"height\": 600,\n"
      "    \"x\": -5,\n"
      "    \"y\": 7,\n"
      "    \"prev_x\": 1,\n"
      "    \"prev_y\": 2,\n"
      "    \"maximized\": false,\n"
      "    \"visible\": true,\n"
      "    \"decorated\": true,\n"
      "    \"fullscreen\": false\n"
      "  }\n"
      "}";
  // The match is exact to the byte, so member order, indentation and the absence of a final
  // newline are all fixed.
  EXPECT_EQ(ws::serialize_state(m), expected);
  EXPECT_EQ(ws::parse_state(ws::serialize_state(m)), m);
}

TEST(StateFile, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  auto dir = temp_dir();
  // The folder "sub" does not exist yet, so the first write has to create it; the second has to
  // replace an existing file.
  auto file = dir / "sub" / ".window-state.json";
  ASSERT_TRUE(ws::write_file_atomic(file, "first").ok());
  ASSERT_TRUE(ws::write_file_atomic(file, "second").ok());
  {
    std::ifstream in(file);  // closed before the folder goes: Windows refuses to remove an open file
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "second");
  }
  // A leftover temporary file beside the target would make this count 2.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "sub")) ++entries;
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove_all(dir);
}

TEST(StateFile, AtomicWriteReportsAFolderThatCannotBeMade) {
  auto dir = temp_dir();
  // The unnamed stream is destroyed at the end of this statement, which closes the file before the
  // write is tried.
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  auto st = ws::write_file_atomic(dir / "blocker" / ".window-state.json", "{}");
  EXPECT_FALSE(st.ok());
  std::filesystem::remove_all(dir);
}

TEST(StateFile, CopiesOnlyTheNamedKinds) {
  const ws::WindowStateRecord from{1, 2, 3, 4, 5, 6, true, true, false, true};
  // Differs from the other record in every member, so a member copied by mistake, or left out,
  // shows up in the result. The position flag is expected to bring prev_x and prev_y along with x
  // and y.
  const ws::WindowStateRecord base{10, 20, 30, 40, 50, 60, false, false, true, false};
  struct Case { std::uint32_t flags; ws::WindowStateRecord expected; };
  const Case cases[] = {
      {tarvex::shell::kStateSize, {1, 2, 30, 40, 50, 60, false, false, true, false}},
      {tarvex::shell::kStatePosition, {10, 20, 3, 4, 5, 6, false, false, true, false}},
      {tarvex::shell::kStateMaximized | tarvex::shell::kStateVisible, {10, 20, 30, 40, 50, 60, true, true, true, false}},
      {tarvex::shell::kStateDecorations | tarvex::shell::kStateFullscreen, {10, 20, 30, 40, 50, 60, false, false, false, true}},
      {tarvex::shell::kStateAll, from},
  };
  for (const auto& c : cases) {
    auto r = base;
    ws::copy_kinds(r, from, c.flags);
    EXPECT_EQ(r, c.expected) << c.flags;
  }
}

TEST(StateFile, KeepsTheRestoredGeometryWhileMaximized) {
  WindowSnapshot normal;
  normal.inner_width = 800;
  normal.inner_height = 600;
  normal.outer_x = 100;
  normal.outer_y = 50;
  // One record goes through all three looks, so each expectation depends on the looks before it.
  ws::WindowStateRecord r;
  ws::observe(r, normal, true);
  EXPECT_EQ(r, (ws::WindowStateRecord{800, 600, 100, 50, 100, 50, false, false, true, false}));

  WindowSnapshot maxed = normal;
  maxed.maximized = true;
  maxed.visible = true;
  maxed.inner_width = 1920;
  maxed.inner_height = 1050;
  maxed.outer_x = 0;
  maxed.outer_y = 0;
  ws::observe(r, maxed, false);
  // The size stays 800x600 rather than 1920x1050, and prev_x and prev_y still hold 100,50, the
  // place to return to; only x and y follow the maximized window to 0,0.
  EXPECT_EQ(r, (ws::WindowStateRecord{800, 600, 0, 0, 100, 50, true, true, true, false}));

  WindowSnapshot minimized = normal;
  minimized.minimized = true;
  // Windows parks minimized windows at -32000; saving that would restore the window off screen, so
  // x must stay at the 0 of the previous look.
  minimized.outer_x = -32000;
  ws::observe(r, minimized, false);
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.prev_x, 100);
}

TEST(StateFile, JudgesPlacementAgainstEveryMonitor) {
  const std::vector<Monitor> two = {{"a", 0, 0, 1920, 1080, 1.0}, {"b", 1920, 0, 1280, 1024, 1.0}};
  struct Case { std::int32_t x, y; bool visible; };
  // The window is 800x600 throughout. At x -799 it covers up to column 0, since -799 + 800 = 1 is
  // its exclusive right edge; at -800 that edge is 0 and nothing shows. Likewise 3200 is 1920 +
  // 1280, the first column past the second monitor.
  const Case cases[] = {
      {100, 100, true},      // first monitor
      {2500, 500, true},     // second monitor
      {-799, 0, true},       // one pixel column on screen
      {-800, 0, false},      // just off the left edge
      {3200, 0, false},      // right of the second monitor
      {2000, 1024, false},   // below the second monitor
      {5000, 5000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::visible_on_some_monitor(c.x, c.y, 800, 600, two), c.visible) << c.x << "," << c.y;
  }
  // With no monitors known there is nothing to judge against, so the placement is accepted.
  EXPECT_TRUE(ws::visible_on_some_monitor(5000, 5000, 800, 600, {}));
}

// Wayland tells no client where its window is: such a look keeps the saved position, first
// look or not, while size and state still come from it.
TEST(StateFile, KeepsThePositionThatTheDesktopDoesNotTell) {
  const ws::WindowStateRecord saved{1280, 820, 300, 200, 300, 200, false, true, true, false};
  struct Case { const char* name; bool first; bool maximized; ws::WindowStateRecord want; };
  const Case cases[] = {
      {"first look", true, false, {1000, 700, 300, 200, 300, 200, false, false, true, false}},
      {"later look", false, false, {1000, 700, 300, 200, 300, 200, false, false, true, false}},
      {"maximized", false, true, {1280, 820, 300, 200, 300, 200, true, false, true, false}},
  };
  for (const auto& c : cases) {
    WindowSnapshot snap;
    snap.position_known = false;  // GTK answers 0,0
    snap.inner_width = c.maximized ? 1920 : 1000;
    snap.inner_height = c.maximized ? 1050 : 700;
    snap.maximized = c.maximized;
    // Each case starts again from the saved record, so no look affects the next.
    ws::WindowStateRecord r = saved;
    ws::observe(r, snap, c.first);
    EXPECT_EQ(r, c.want) << c.name;
  }
}

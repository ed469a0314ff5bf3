// The window-state service on a headless shell, with the program's close handling installed.
#include "shell/services/window_state/window_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/window_control.hpp"
#include "shell/impl/core.hpp"
#include "support/headless_app.hpp"
#include "support/temp_env.hpp"
#include "tray/tray.hpp"

namespace fs = std::filesystem;
using namespace tarvex;
using shell::headless::HeadlessBackend;

namespace {

// Gives each test its own configuration folder and a shell with the state service, the close
// handler and the tray icon. A test that needs a saved state writes the file first and then calls
// start, because the state is applied during the start. The shell is a local of the test body, so
// it is gone before env_ is.
class WindowStateTest : public ::testing::Test {
 protected:
  fs::path file() const { return env_.config() / "com.tarvexcompany.vision" / ".window-state.json"; }

  void write_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    // The unnamed stream closes at the end of the statement, so the text is on disk before a shell
    // starts.
    std::ofstream(file()) << text;
  }

  // A missing file reads as an empty string, which expect_ten_members then reports as not being an
  // object.
  std::string read_file() const {
    std::ifstream in(file());
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // `prepare` is for changes to the backend that must be in place when the saved state is applied,
  // such as the list of monitors.
  std::unique_ptr<testkit::HeadlessApp> start(const std::function<void(HeadlessBackend&)>& prepare = {}) {
    shell::Builder b;
    b.service(std::make_shared<shell::WindowStateService>(shell::WindowStateSettings{}));
    b.on_window_event(app::handle_window_event);
    // With the program's tray icon a close hides the window.
    b.setup([](const shell::AppHandle& app) { return tray::build_tray(app); });
    std::string error;
    auto a = testkit::start_headless(b, testkit::test_config(), &error, prepare);
    EXPECT_TRUE(a) << error;
    return a;
  }

  // Returns a copy, so call it again after each action to see the new state.
  static shell::WindowSnapshot state(testkit::HeadlessApp& a) { return a.backend().window("main")->state; }

  static std::string record(int w, int h, int x, int y, int px, int py, bool max, bool vis, bool dec, bool fs) {
    // The ordered kind of JSON keeps the members as listed here; the plain kind would sort them by
    // name.
    nlohmann::ordered_json r = {{"width", w},   {"height", h},   {"x", x},         {"y", y},
                                {"prev_x", px}, {"prev_y", py},  {"maximized", max}, {"visible", vis},
                                {"decorated", dec}, {"fullscreen", fs}};
    return nlohmann::ordered_json{{"main", r}}.dump(2);
  }

  testkit::TempEnv env_;
};

// Checks names, order and types, not values. Its ASSERTs leave only this helper, so the calling
// test goes on.
void expect_ten_members(const std::string& text) {
  // With exceptions turned off, bad text gives a discarded value, which fails the is_object check
  // instead of throwing.
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << text;
  ASSERT_TRUE(doc.contains("main")) << text;
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["main"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible",
                                            "decorated", "fullscreen"}));
  const auto& m = doc["main"];
  // Sizes must be unsigned, while positions may be negative and so need only be integers.
  for (const char* k : {"width", "height"}) EXPECT_TRUE(m[k].is_number_unsigned()) << k;
  for (const char* k : {"x", "y", "prev_x", "prev_y"}) EXPECT_TRUE(m[k].is_number_integer()) << k;
  for (const char* k : {"maximized", "visible", "decorated", "fullscreen"}) EXPECT_TRUE(m[k].is_boolean()) << k;
}

}  // namespace

TEST_F(WindowStateTest, CloseWritesTheFileHidesAndKeepsTheWindow) {
  auto a = start();
  ASSERT_TRUE(a->app().get_window("main")->show().ok());
  // Neither the start nor the show writes the file, so what is read below comes from the close.
  EXPECT_FALSE(fs::exists(file()));

  EXPECT_TRUE(a->backend().request_close("main"));
  EXPECT_FALSE(state(*a).visible);
  // The window is hidden and not destroyed, so it can be shown again.
  EXPECT_TRUE(a->app().get_window("main").has_value());

  const auto text = read_file();
  expect_ten_members(text);
  // Searching backwards from position 0 can match only at the very start, so this compares the
  // beginning of the file, indentation included. 1280 by 820 is the declared size.
  EXPECT_EQ(text.rfind("{\n  \"main\": {\n    \"width\": 1280,\n    \"height\": 820,", 0), 0u) << text;
  auto doc = nlohmann::json::parse(text);
  EXPECT_TRUE(doc["main"]["visible"].get<bool>());  // saved before the hide
  EXPECT_TRUE(doc["main"]["decorated"].get<bool>());
}

TEST_F(WindowStateTest, StartAppliesSizePositionAndMaximizedOnly) {
  struct Case {
    const char* name;
    std::string file;
    std::int32_t x, y;
    bool maximized;
  };
  // In the maximized case the file has 0, 0 as the position and 300, 150 as the previous one. The
  // window is placed at 300, 150, so that leaving the maximized state brings it back there.
  const Case cases[] = {
      {"normal", record(1000, 700, 200, 100, 5, 5, false, true, false, false), 200, 100, false},
      {"maximized: placed where it goes back to", record(1000, 700, 0, 0, 300, 150, true, true, false, true), 300, 150,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file);
    auto a = start();
    auto s = state(*a);
    EXPECT_EQ(s.inner_width, 1000u);
    EXPECT_EQ(s.inner_height, 700u);
    EXPECT_EQ(s.outer_x, c.x);
    EXPECT_EQ(s.outer_y, c.y);
    EXPECT_EQ(s.maximized, c.maximized);
    // Not applied: the window keeps what its declaration says.
    EXPECT_FALSE(s.visible);
    // The first record says undecorated and the second says fullscreen, yet the window takes
    // neither.
    EXPECT_TRUE(s.decorated);
    EXPECT_FALSE(s.fullscreen);
    // The records catch a show or fullscreen request that was undone later, which the end state
    // would not reveal.
    EXPECT_TRUE(a->backend().records("window.show").empty());
    EXPECT_TRUE(a->backend().records("window.set_fullscreen").empty());
  }
}

TEST_F(WindowStateTest, CorruptFileIsIgnoredAndRewrittenOnTheNextSave) {
  const std::string good = record(1000, 700, 200, 100, 200, 100, false, true, true, false);
  // The last case has a single bad member, the width. The whole record is dropped for it: the
  // height comes out as 820 and not as the valid 700 in the file.
  const std::string cases[] = {
      "",
      good.substr(0, good.size() / 2),
      "\x01\x02 not json at all",
      "[]",
      R"({"main":{"width":"wide","height":700,"x":0,"y":0,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    write_file(text);
    auto a = start();
    auto s = state(*a);
    EXPECT_EQ(s.inner_width, 1280u);  // the declared defaults
    EXPECT_EQ(s.inner_height, 820u);
    auto service = a->app().service<shell::WindowStateService>();
    ASSERT_TRUE(service);
    // A full save must replace the bad text with a complete record and not fail because of it.
    ASSERT_TRUE(service->save_window_state(shell::kStateAll).ok());
    expect_ten_members(read_file());
  }
}

TEST_F(WindowStateTest, UnwritableFolderStillHidesAndCancelsTheClose) {
  // A regular file now has the folder's name, so the folder cannot be created and every save
  // fails.
  std::ofstream(env_.config() / "com.tarvexcompany.vision") << "a file where the folder belongs";
  auto a = start();
  ASSERT_TRUE(a->app().get_window("main")->show().ok());
  // The direct save shows that the error is reported; the close below has to work in spite of it.
  EXPECT_FALSE(a->app().service<shell::WindowStateService>()->save_window_state(shell::kStateAll).ok());

  EXPECT_TRUE(a->backend().request_close("main"));
  EXPECT_FALSE(state(*a).visible);
  EXPECT_TRUE(a->app().get_window("main").has_value());
}

TEST_F(WindowStateTest, PositionOffEveryMonitorIsCentredWithTheSavedSize) {
  // The second monitor covers x from 1920 to 4479, so 2500 is on it and 5000 is past its right
  // edge.
  const std::vector<shell::Monitor> two = {{"left", 0, 0, 1920, 1080, 1.0}, {"right", 1920, 0, 2560, 1440, 1.0}};
  struct Case {
    const char* name;
    std::int32_t x, y;
    bool centred;
  };
  const Case cases[] = {
      {"on the second monitor", 2500, 300, false},
      {"right of every monitor", 5000, 200, true},
      {"above every monitor", 100, -2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous position equals the position, so it makes no difference here which of them is
    // judged.
    write_file(record(1000, 700, c.x, c.y, c.x, c.y, false, true, true, false));
    auto a = start([&](HeadlessBackend& b) { b.set_monitors(two); });
    auto s = state(*a);
    EXPECT_EQ(s.inner_width, 1000u);
    EXPECT_EQ(s.inner_height, 700u);
    // A position that is still on a monitor must not cause a request to centre at all.
    EXPECT_EQ(a->backend().records("window.center").size(), c.centred ? 1u : 0u);
    if (c.centred) {
      // Centred on the first monitor, as the headless window manager centres.
      EXPECT_EQ(s.outer_x, (1920 - static_cast<std::int32_t>(s.outer_width)) / 2);
      EXPECT_EQ(s.outer_y, (1080 - static_cast<std::int32_t>(s.outer_height)) / 2);
    } else {
      EXPECT_EQ(s.outer_x, c.x);
      EXPECT_EQ(s.outer_y, c.y);
    }
  }
}

TEST_F(WindowStateTest, ExitSavesTheTrackedKindsAgain) {
  auto a = start();
  auto window = a->app().get_window("main");
  ASSERT_TRUE(window->show().ok());
  // A full save while the window is visible puts visible = true in the file; the hide that follows
  // must not change it at exit.
  ASSERT_TRUE(a->app().service<shell::WindowStateService>()->save_window_state(shell::kStateAll).ok());
  ASSERT_TRUE(window->hide().ok());
  ASSERT_TRUE(window->set_size(900, 650).ok());
  ASSERT_TRUE(window->set_position(40, 30).ok());
  // What a window manager reports after such changes.
  a->backend().run_on_loop([&] {
    // The test delivers the events itself, the size first and then the position, so that the
    // service learns of 900 by 650 at 40, 30 before the window is maximized.
    shell::WindowEvent resized(shell::WindowEventKind::Resized);
    resized.width = 900;
    resized.height = 650;
    a->app().core()->on_window_event("main", resized);
    shell::WindowEvent moved(shell::WindowEventKind::Moved);
    moved.x = 40;
    moved.y = 30;
    a->app().core()->on_window_event("main", moved);
  });
  ASSERT_TRUE(window->maximize().ok());
  a->app().exit(0);
  // The save is part of the exit, so the file may be read only after the shell has ended.
  ASSERT_EQ(a->wait_exit(), 0);

  auto doc = nlohmann::json::parse(read_file());
  const auto& m = doc["main"];
  // The size and the previous position are those from before the maximize, which is what a later
  // start needs to restore the window.
  EXPECT_EQ(m["width"], 900);
  EXPECT_EQ(m["height"], 650);
  EXPECT_EQ(m["prev_x"], 40);
  EXPECT_EQ(m["prev_y"], 30);
  EXPECT_EQ(m["maximized"], true);
  EXPECT_EQ(m["visible"], true);  // not tracked: the value of the last full save stays
}

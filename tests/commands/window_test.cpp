// plugin:window and plugin:webview on the headless backend.
#include "fixture.hpp"

namespace tarvex::testkit {
namespace {

using Window = CommandsTest;

// The user moves and resizes the window (the headless backend's window manager does it).
void move_and_resize(shell::headless::HeadlessBackend& backend, std::int32_t x, std::int32_t y, std::uint32_t width,
                     std::uint32_t height) {
  // The lambda holds references to the parameters, so it must have run before this function
  // returns. A failed ASSERT inside leaves only the lambda, and the calling test carries on.
  backend.run_on_loop([&] {
    shell::WindowOp size{shell::WindowOp::Kind::SetSize};
    size.width = width;
    size.height = height;
    ASSERT_TRUE(backend.window_apply("main", size).ok());
    shell::WindowOp position{shell::WindowOp::Kind::SetPosition};
    position.x = x;
    position.y = y;
    ASSERT_TRUE(backend.window_apply("main", position).ok());
  });
}

// Expected values are written out: the test's window is 1280 x 820, hidden, centred on the
// headless backend's one 1920 x 1080 monitor, with a 30 pixel title bar.
TEST_F(Window, GettersReadTheWindow) {
  struct Getter {
    const char* command;
    json at_start;
    json after_move;  // after the user put it at 40,60 at 1000 x 700
  };
  // Centring uses the outer size: x = (1920 - 1280) / 2 = 320 and y = (1080 - 850) / 2 = 115,
  // where 850 is 820 plus the title bar. The inner y is 115 + 30 = 145. After the move, the outer
  // height is 700 + 30 = 730 and the inner y is 60 + 30 = 90. The x values match because there are
  // no side borders. The webview position is relative to the window, so it stays 0,0.
  const Getter getters[] = {
      {"plugin:window|title", "Tarvex Didoza", "Tarvex Didoza"},
      {"plugin:window|is_visible", false, false},
      {"plugin:window|is_resizable", true, true},
      {"plugin:window|theme", "light", "light"},
      {"plugin:window|scale_factor", 1.0, 1.0},
      {"plugin:window|inner_size", {{"width", 1280}, {"height", 820}}, {{"width", 1000}, {"height", 700}}},
      {"plugin:window|outer_size", {{"width", 1280}, {"height", 850}}, {{"width", 1000}, {"height", 730}}},
      {"plugin:window|outer_position", {{"x", 320}, {"y", 115}}, {{"x", 40}, {"y", 60}}},
      {"plugin:window|inner_position", {{"x", 320}, {"y", 145}}, {{"x", 40}, {"y", 90}}},
      {"plugin:webview|webview_size", {{"width", 1280}, {"height", 820}}, {{"width", 1000}, {"height", 700}}},
      {"plugin:webview|webview_position", {{"x", 0}, {"y", 0}}, {{"x", 0}, {"y", 0}}},
  };
  // All getters are read before the move and again after it, so one that answered a fixed value
  // would fail in the rows where the two columns differ.
  for (const auto& g : getters) EXPECT_EQ(ok(g.command), g.at_start) << g.command;
  move_and_resize(backend(), 40, 60, 1000, 700);
  for (const auto& g : getters) EXPECT_EQ(ok(g.command), g.after_move) << g.command << " after the move";

  EXPECT_EQ(ok("plugin:window|get_all_windows"), json::array({"main"}));
  // Without a label the command acts on the caller's window, so naming "main" must give the same
  // title. An unknown label is an error and does not fall back to the caller.
  EXPECT_EQ(ok("plugin:window|title", {{"label", "main"}}), "Tarvex Didoza");
  EXPECT_EQ(error("plugin:window|title", {{"label", "nope"}}), "window `nope` not found");
  for (const char* mobile : {"plugin:window|activity_name", "plugin:window|scene_identifier"})
    EXPECT_NE(error(mobile).find("does not apply on this platform"), std::string::npos);
}

// The steps build on each other: each change is followed by the query that reads it, and the next
// step starts from that state.
TEST_F(Window, GrantedChangesReachTheWindow) {
  ok("plugin:window|show");
  ok("plugin:window|set_focus");
  EXPECT_EQ(ok("plugin:window|is_visible"), true);
  EXPECT_EQ(ok("plugin:window|is_focused"), true);
  ok("plugin:window|minimize");
  EXPECT_EQ(ok("plugin:window|is_minimized"), true);
  ok("plugin:window|unminimize");
  EXPECT_EQ(ok("plugin:window|is_minimized"), false);
  ok("plugin:window|toggle_maximize");
  EXPECT_EQ(ok("plugin:window|is_maximized"), true);
  // Shares its state with toggle_maximize, so this second toggle undoes the first.
  ok("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(ok("plugin:window|is_maximized"), false);
  ok("plugin:window|set_fullscreen", {{"value", true}});
  EXPECT_EQ(ok("plugin:window|is_fullscreen"), true);

  ok("plugin:window|request_user_attention", {{"value", "Critical"}});
  EXPECT_EQ(backend().window("main")->attention, shell::UserAttentionType::Critical);
  // Null withdraws the request, leaving no attention type at all.
  ok("plugin:window|request_user_attention", {{"value", nullptr}});
  EXPECT_FALSE(backend().window("main")->attention.has_value());
  // The type may be given as a number as well as by name; 2 stands for Informational.
  ok("plugin:window|request_user_attention", {{"value", 2}});
  EXPECT_EQ(backend().window("main")->attention, shell::UserAttentionType::Informational);
  EXPECT_NE(error("plugin:window|request_user_attention", {{"value", "Loud"}}).find("invalid user attention type"),
            std::string::npos);
}

// The page's request for a window closed to the tray marks the tray icon of the window's label
// (other icons stay as they are) until the window is shown; a shown window's request does not.
TEST_F(Window, AttentionOfAHiddenWindowShowsInTheTray) {
  auto app = app_->app();
  ASSERT_TRUE(shell::TrayIconBuilder("main").icon(*test_config().default_window_icon).build(app));
  ASSERT_TRUE(shell::TrayIconBuilder("other").build(app));
  auto marked = [&](const std::string& id) { return backend().tray(id)->attention; };
  struct Step { std::string command; json args; bool main_marked; };
  const Step steps[] = {
      {"plugin:window|request_user_attention", {{"value", "Informational"}}, true},
      {"plugin:window|show", json::object(), false},
      {"plugin:window|request_user_attention", {{"value", "Critical"}}, false},
  };
  for (const auto& step : steps) {
    ok(step.command, step.args);
    EXPECT_EQ(marked("main"), step.main_marked) << step.command << " " << step.args.dump();
    EXPECT_FALSE(marked("other"));
  }
  ASSERT_TRUE(app.get_window("main")->hide());
  ok("plugin:window|request_user_attention", {{"value", 1}});
  EXPECT_TRUE(marked("main"));
  ok("plugin:window|request_user_attention", {{"value", nullptr}});
  EXPECT_FALSE(marked("main"));
}

TEST_F(Window, Monitors) {
  // The monitors sit side by side: "left" covers x from 0 to 1919 and "right" from 1920 to 4479.
  backend().set_monitors({shell::Monitor{"left", 0, 0, 1920, 1080, 1.0}, shell::Monitor{"right", 1920, 0, 2560, 1440, 2.0}});
  auto all = ok("plugin:window|available_monitors");
  ASSERT_EQ(all.size(), 2u);
  // Position and size come back as they were set; the scale factor of 2.0 is reported but not
  // applied to them.
  EXPECT_EQ(all[1], (json{{"name", "right"},
                          {"position", {{"x", 1920}, {"y", 0}}},
                          {"size", {{"width", 2560}, {"height", 1440}}},
                          {"scaleFactor", 2.0}}));
  EXPECT_EQ(ok("plugin:window|primary_monitor")["name"], "left");
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 2000}, {"y", 10}})["name"], "right");
  // x = -5 lies left of both monitors. The answer is null, not the nearest monitor.
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", -5}, {"y", 10}}), nullptr);
  // The window spans x from 320 to 1600, which is wholly on "left".
  EXPECT_EQ(ok("plugin:window|current_monitor")["name"], "left");
  auto cursor = ok("plugin:window|cursor_position");
  // Only the shape is checked, as the test does not set the cursor's place.
  EXPECT_TRUE(cursor.contains("x") && cursor.contains("y"));
}

TEST_F(Window, Webviews) {
  // A webview is listed with the window that holds it; here both have the same label.
  EXPECT_EQ(ok("plugin:webview|get_all_webviews"), json::array({json{{"label", "main"}, {"windowLabel", "main"}}}));
  ok("plugin:webview|internal_toggle_devtools");
  EXPECT_EQ(count("webview.toggle_devtools"), 1u);
}

}  // namespace
}  // namespace tarvex::testkit

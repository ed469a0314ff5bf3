// plugin:window and plugin:webview on the headless backend.
#include "fixture.hpp"

namespace tarvex::testkit {
namespace {

using Window = CommandsTest;

TEST_F(Window, GettersReadTheWindow) {
  EXPECT_EQ(ok("plugin:window|title"), "Tarvex Didoza");
  EXPECT_EQ(ok("plugin:window|is_visible"), false);
  auto size = ok("plugin:window|inner_size");
  auto state = backend().window("main")->state;
  EXPECT_EQ(size, (json{{"width", state.inner_width}, {"height", state.inner_height}}));
  EXPECT_EQ(ok("plugin:window|outer_position"), (json{{"x", state.outer_x}, {"y", state.outer_y}}));
  EXPECT_EQ(ok("plugin:window|is_resizable"), true);
  EXPECT_EQ(ok("plugin:window|theme"), state.theme);
  EXPECT_EQ(ok("plugin:window|get_all_windows"), json::array({"main"}));
  EXPECT_EQ(ok("plugin:window|title", {{"label", "main"}}), "Tarvex Didoza");
  EXPECT_EQ(error("plugin:window|title", {{"label", "nope"}}), "window `nope` not found");
  for (const char* mobile : {"plugin:window|activity_name", "plugin:window|scene_identifier"})
    EXPECT_NE(error(mobile).find("does not apply on this platform"), std::string::npos);
}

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
  ok("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(ok("plugin:window|is_maximized"), false);
  ok("plugin:window|set_fullscreen", {{"value", true}});
  EXPECT_EQ(ok("plugin:window|is_fullscreen"), true);

  ok("plugin:window|request_user_attention", {{"value", "Critical"}});
  EXPECT_EQ(backend().window("main")->attention, shell::UserAttentionType::Critical);
  ok("plugin:window|request_user_attention", {{"value", nullptr}});
  EXPECT_FALSE(backend().window("main")->attention.has_value());
  ok("plugin:window|request_user_attention", {{"value", 2}});
  EXPECT_EQ(backend().window("main")->attention, shell::UserAttentionType::Informational);
  EXPECT_NE(error("plugin:window|request_user_attention", {{"value", "Loud"}}).find("invalid user attention type"),
            std::string::npos);
}

TEST_F(Window, Monitors) {
  backend().set_monitors({shell::Monitor{"left", 0, 0, 1920, 1080, 1.0}, shell::Monitor{"right", 1920, 0, 2560, 1440, 2.0}});
  auto all = ok("plugin:window|available_monitors");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], (json{{"name", "right"},
                          {"position", {{"x", 1920}, {"y", 0}}},
                          {"size", {{"width", 2560}, {"height", 1440}}},
                          {"scaleFactor", 2.0}}));
  EXPECT_EQ(ok("plugin:window|primary_monitor")["name"], "left");
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 2000}, {"y", 10}})["name"], "right");
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", -5}, {"y", 10}}), nullptr);
  EXPECT_EQ(ok("plugin:window|current_monitor")["name"], "left");
  auto cursor = ok("plugin:window|cursor_position");
  EXPECT_TRUE(cursor.contains("x") && cursor.contains("y"));
}

TEST_F(Window, Webviews) {
  EXPECT_EQ(ok("plugin:webview|get_all_webviews"), json::array({json{{"label", "main"}, {"windowLabel", "main"}}}));
  auto state = backend().window("main")->state;
  EXPECT_EQ(ok("plugin:webview|webview_size"), (json{{"width", state.inner_width}, {"height", state.inner_height}}));
  EXPECT_EQ(ok("plugin:webview|webview_position"), (json{{"x", 0}, {"y", 0}}));
  ok("plugin:webview|internal_toggle_devtools");
  EXPECT_EQ(count("webview.toggle_devtools"), 1u);
}

}  // namespace
}  // namespace tarvex::testkit

// plugin:menu and plugin:tray: objects held by resource id, events back to the page.
#include "fixture.hpp"

namespace tarvex::testkit {
namespace {

using Menu = CommandsTest;
using Tray = CommandsTest;

// Builds a menu of three entries through resource ids, changes the entries through ids of their
// own, then checks what the backend was given to show and what a click sends back to the page.
TEST_F(Menu, BuildChangeAndShowMenus) {
  // The handler number is the page's callback. It comes back near the end of the test as the first
  // argument of runCallback.
  auto menu = ok("plugin:menu|new", {{"kind", "Menu"},
                                     {"options", {{"items", json::array({{{"id", "open"}, {"text", "Open"}}})}}},
                                     {"handler", 9}});
  // The answer is a pair whose first element is the resource id. Later commands pass that as
  // `rid`, together with the kind.
  ASSERT_TRUE(menu.is_array() && menu.size() == 2);
  auto check = ok("plugin:menu|new", {{"kind", "Check"}, {"options", {{"id", "mute"}, {"text", "Mute"}, {"checked", true}}}});
  // Existing items are handed over as [resource id, kind] pairs. The check item lands after
  // "open".
  ok("plugin:menu|append", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", json::array({json::array({check[0], "Check"})})}});
  auto sep = ok("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}});
  // Positions count from zero: inserting at 1 turns [open, mute] into [open, separator, mute].
  ok("plugin:menu|insert", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", json::array({json::array({sep[0], "Predefined"})})}, {"position", 1}});

  // Each row is [resource id, kind, item id]. Row 0 was made inline by `new` from a bare id and
  // text, and is listed as a MenuItem.
  auto items = ok("plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0][1], "MenuItem");
  EXPECT_EQ(items[0][2], "open");
  EXPECT_EQ(items[1][1], "Predefined");
  EXPECT_EQ(items[2], json::array({check[0], "Check", "mute"}));  // the same resource id again

  // Gives a handle on the item inside the menu, not on a separate one: the text and enabled state
  // set through it show up in the popup below.
  auto open = ok("plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "open"}});
  ok("plugin:menu|set_text", {{"rid", open[0]}, {"kind", "MenuItem"}, {"text", "Open window"}});
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", open[0]}, {"kind", "MenuItem"}}), "Open window");
  ok("plugin:menu|set_enabled", {{"rid", open[0]}, {"kind", "MenuItem"}, {"enabled", false}});
  EXPECT_EQ(ok("plugin:menu|is_enabled", {{"rid", open[0]}, {"kind", "MenuItem"}}), false);
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", check[0]}, {"kind", "Check"}}), true);
  ok("plugin:menu|set_checked", {{"rid", check[0]}, {"kind", "Check"}, {"checked", false}});
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", check[0]}, {"kind", "Check"}}), false);
  EXPECT_EQ(error("plugin:menu|is_checked", {{"rid", open[0]}, {"kind", "MenuItem"}}),
            "only a Check item has a checked state");
  // The kind in the request must match what the id holds, so a valid id under the wrong kind is
  // refused.
  EXPECT_NE(error("plugin:menu|text", {{"rid", open[0]}, {"kind", "Check"}}).find("is not a Check"), std::string::npos);

  ok("plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}});
  auto popups = backend().records("menu.popup");
  ASSERT_EQ(popups.size(), 1u);
  // Open, separator and mute, with the first already carrying its new text and disabled state.
  ASSERT_EQ(popups[0].detail["items"].size(), 3u);
  EXPECT_EQ(popups[0].detail["items"][0]["text"], "Open window");
  EXPECT_EQ(popups[0].detail["items"][0]["enabled"], false);
  EXPECT_EQ(popups[0].detail["items"][1]["kind"], "separator");

  EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", menu[0]}}), nullptr);
  EXPECT_TRUE(backend().window("main")->has_menu);
  // A change after the menu is shown reaches the window again.
  ok("plugin:menu|remove_at", {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 1}});
  auto shown = backend().records("window.set_menu");
  // At least two: one for setting the menu and one for the removal. Only the last record matters,
  // and it holds the three entries less the separator, so two.
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown.back().detail["items"].size(), 2u);

  EXPECT_NE(error("plugin:menu|set_as_help_menu_for_nsapp", {{"rid", menu[0]}}).find("does not apply on this platform"),
            std::string::npos);
  EXPECT_NE(error("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}}).find("macOS only"),
            std::string::npos);
  // A click on an item of the window menu reaches the handler of the page that made it.
  backend().menu_event(popups[0].detail["items"][0]["id"].get<std::string>());
  auto evals = backend().records("webview.eval");
  // Exactly one script in the whole test: building, changing and showing menus run nothing in the
  // page, only the click does. The item is still disabled here, and menu_event delivers its event
  // all the same.
  ASSERT_EQ(evals.size(), 1u);
  // The page gets its own item id, "open", although the event was raised with the id taken from
  // the popup's record.
  EXPECT_NE(evals[0].detail["script"].get<std::string>().find("runCallback(9,\"open\")"), std::string::npos);

  auto def = ok("plugin:menu|create_default");
  EXPECT_EQ(ok("plugin:menu|items", {{"rid", def[0]}, {"kind", "Menu"}}).size(), 4u);
}

// Follows one tray icon from creation to removal, reading the backend's state after the commands
// instead of trusting their answers.
TEST_F(Tray, IconsById) {
  // Four bytes a pixel, so a 2 x 2 image takes 2 * 2 * 4 = 16 bytes. The answer is then used as
  // the tray's `icon`.
  auto icon = ok("plugin:image|new", {{"rgba", json(std::vector<int>(16, 255))}, {"width", 2}, {"height", 2}});
  auto tray = ok("plugin:tray|new", {{"options", {{"id", "cams"}, {"icon", icon}, {"tooltip", "Cameras"}}}});
  ASSERT_EQ(tray[1], "cams");
  auto spec = backend().tray("cams");
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->tooltip, "Cameras");
  ASSERT_TRUE(spec->icon.has_value());
  EXPECT_EQ(spec->icon->width, 2u);

  // Looks the icon up by its id. The answer is used as it is for `rid`, with no pair to unpack as
  // there is for menus.
  auto rid = ok("plugin:tray|get_by_id", {{"id", "cams"}});
  ok("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Tarvex Didoza - 2 offline"}});
  EXPECT_EQ(backend().tray("cams")->tooltip, "Tarvex Didoza - 2 offline");
  ok("plugin:tray|set_title", {{"rid", rid}, {"title", "2"}});
  ok("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}});
  ok("plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}});
  ok("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}});
  // Read again, since the value above was taken before the setters ran. One read then covers the
  // four changes.
  spec = backend().tray("cams");
  EXPECT_EQ(spec->title, "2");
  EXPECT_FALSE(spec->visible);
  EXPECT_FALSE(spec->show_menu_on_left_click);
  EXPECT_TRUE(spec->icon_as_template);
  // Null takes the icon image away, while the tray entry itself stays.
  ok("plugin:tray|set_icon", {{"rid", rid}, {"icon", nullptr}});
  EXPECT_FALSE(backend().tray("cams")->icon.has_value());
  EXPECT_NE(error("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", "/tmp"}}).find("does not apply"),
            std::string::npos);

  // An id can be used once at a time; the second `new` is refused while the first tray exists.
  EXPECT_NE(error("plugin:tray|new", {{"options", {{"id", "cams"}}}}).find("already exists"), std::string::npos);
  ok("plugin:tray|remove_by_id", {{"id", "cams"}});
  EXPECT_FALSE(backend().tray("cams").has_value());
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "cams"}}), nullptr);
  // The handle outlives the icon: the resource id is still known, but the tray it names is gone. A
  // handle that was itself dropped answers "is not a tray icon" instead, as the page test below
  // shows.
  EXPECT_NE(error("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "x"}}).find("not found"), std::string::npos);
}

// A tray and its menu each have their own handler, 22 and 21, so the scripts show which callback
// each event was sent to.
TEST_F(Tray, EventsReachThePage) {
  auto menu = ok("plugin:menu|new", {{"kind", "Menu"},
                                     {"options", {{"items", json::array({{{"id", "site"}, {"text", "Website"}}})}}},
                                     {"handler", 21}});
  // The menu is passed as a [resource id, kind] pair, as for items in the menu commands.
  ok("plugin:tray|new", {{"options", {{"id", "t"}, {"menu", json::array({menu[0], "Menu"})}}}, {"handler", 22}});
  ASSERT_EQ(backend().tray("t")->menu->items.size(), 1u);

  // The id is read from the menu the backend holds for the tray, because that is what menu_event
  // takes; the page's id "site" appears only in the script.
  backend().menu_event(backend().tray("t")->menu->items[0]->id);
  shell::TrayIconEvent click;
  click.id = "t";
  // Only the id and the kind are set, so the "Left" button expected below comes from a default and
  // not from this test.
  click.kind = shell::TrayIconEvent::Kind::Click;
  backend().tray_icon_event(click);
  auto evals = backend().records("webview.eval");
  // One script for each event in the order they were raised: the menu item first, then the icon.
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_NE(evals[0].detail["script"].get<std::string>().find("runCallback(21,\"site\")"), std::string::npos);
  std::string icon_script = evals[1].detail["script"];
  EXPECT_NE(icon_script.find("runCallback(22,"), std::string::npos) << icon_script;
  EXPECT_NE(icon_script.find("\"type\":\"Click\""), std::string::npos) << icon_script;
  EXPECT_NE(icon_script.find("\"button\":\"Left\""), std::string::npos) << icon_script;
}

// Repeated lookups must answer one and the same resource id, or a page that polls would add a
// handle with each call.
TEST_F(Tray, HandlesByIdDoNotPileUp) {
  ok("plugin:tray|new", {{"options", {{"id", "cams"}}}});
  auto first = ok("plugin:tray|get_by_id", {{"id", "cams"}});
  for (int n = 0; n < 20; ++n) EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "cams"}}), first);
  ok("plugin:resources|close", {{"rid", first}});
  // Closing drops only the handle. The tray is still found, but under a different id, so a stale
  // copy of `first` does not come back to life here.
  EXPECT_NE(ok("plugin:tray|get_by_id", {{"id", "cams"}}), first);
}

// Sets up a listener, an image, a menu and a tray handle, proves that the callbacks work, then
// ends the page and repeats the same triggers.
TEST_F(Menu, WhatAPageMadeGoesWithThePage) {
  auto count_evals = [&] { return count("webview.eval"); };
  ok("plugin:event|listen", {{"event", "ping"}, {"handler", 3}});
  auto image = ok("plugin:image|new", {{"rgba", json(std::vector<int>(4, 255))}, {"width", 1}, {"height", 1}});
  auto menu = ok("plugin:menu|new", {{"kind", "Menu"},
                                     {"options", {{"items", json::array({{{"id", "a"}, {"text", "A"}}})}}},
                                     {"handler", 4}});
  ok("plugin:tray|new", {{"options", {{"id", "cams"}, {"menu", json::array({menu[0], "Menu"})}}}});
  auto tray = ok("plugin:tray|get_by_id", {{"id", "cams"}});
  // Saved while the page is alive, so the same event can be raised again after the page has gone.
  auto item_event = backend().tray("cams")->menu->items[0]->id;
  ok("plugin:event|emit", {{"event", "ping"}});
  backend().menu_event(item_event);
  // One script for the "ping" listener and one for the menu's handler.
  ASSERT_EQ(count_evals(), 2u);

  backend().page_gone("main");
  ok("plugin:event|emit", {{"event", "ping"}});
  backend().menu_event(item_event);
  // Still two. Had either callback survived the page, the repeated emit or click would have added
  // a script.
  EXPECT_EQ(count_evals(), 2u);
  // The old resource ids are no longer known for the image, the menu or the tray handle, though
  // the calls still come from the window "main".
  EXPECT_NE(error("plugin:image|size", {{"rid", image}}).find("is not an image"), std::string::npos);
  EXPECT_NE(error("plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}}).find("is not a Menu"), std::string::npos);
  EXPECT_NE(error("plugin:tray|set_tooltip", {{"rid", tray}, {"tooltip", "x"}}).find("is not a tray icon"),
            std::string::npos);
  // The icon itself stays, and the next page gets a handle of its own.
  EXPECT_TRUE(backend().tray("cams").has_value());
  EXPECT_TRUE(ok("plugin:tray|get_by_id", {{"id", "cams"}}).is_number());
}

}  // namespace
}  // namespace tarvex::testkit

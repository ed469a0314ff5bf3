// The notification, dialog, opener and process services' commands.
#include "fixture.hpp"

namespace tarvex::testkit {
namespace {

using Notification = CommandsTest;
using Dialog = CommandsTest;
using Opener = CommandsTest;

TEST_F(Notification, NotifyReachesTheDesktop) {
  ok("plugin:notification|notify", {{"options", {{"title", "Camera offline"}, {"body", "Gate 3"}, {"icon", "camera"}}}});
  auto sent = backend().records("notify");
  ASSERT_EQ(sent.size(), 1u);
  // Keys the page left out still arrive with their defaults: an empty tag, and requireInteraction
  // false.
  EXPECT_EQ(sent[0].detail, (json{{"title", "Camera offline"}, {"body", "Gate 3"}, {"icon", "camera"}, {"tag", ""},
                                  {"requireInteraction", false}}));
  // The batch sends one notification per entry: the first one plus these two make 3.
  ok("plugin:notification|batch", {{"notifications", json::array({{{"title", "a"}}, {{"title", "b"}}})}});
  EXPECT_EQ(count("notify"), 3u);
  EXPECT_NE(error("plugin:notification|notify", {{"options", {{"body", "no title"}}}}).find("title"), std::string::npos);
  // The backend's own error text reaches the page unchanged, with nothing put in front.
  backend().fail_next("notify", "no notification server");
  EXPECT_EQ(error("plugin:notification|notify", {{"options", {{"title", "x"}}}}), "no notification server");
}

TEST_F(Notification, TagAndRequireInteractionReachTheDesktop) {
  // As a browser converts them: a tag by String(), requireInteraction by truth; never refused.
  struct Case { json tag; json require; std::string tag_sent; bool require_sent; };
  // Number tags follow JavaScript: 18446744073709551615 has no exact double and comes out as
  // 18446744073709552000, digits are written in full below 1e21, and zero loses its sign. Objects
  // and arrays give an empty tag. For requireInteraction, the string "false" and empty objects and
  // arrays are true, while "", 0 and NaN are false.
  const Case cases[] = {
      {"gate-3", true, "gate-3", true},
      {nullptr, nullptr, "", false},
      {3, false, "3", false},
      {-12, 1, "-12", true},
      {3.5, 0, "3.5", false},
      {0.1, 0.5, "0.1", true},
      {0.000001, "yes", "0.000001", true},
      {1.5e-7, "", "1.5e-7", false},
      {1e21, json::object(), "1e+21", true},
      {123456789012345680000.0, json::array(), "123456789012345680000", true},
      {std::uint64_t{18446744073709551615u}, "false", "18446744073709552000", true},
      {-0.0, -0.0, "0", false},
      {std::nan(""), std::nan(""), "NaN", false},
      {-INFINITY, INFINITY, "-Infinity", true},
      {true, nullptr, "true", false},
      {false, nullptr, "false", false},
      {json{{"id", 7}}, nullptr, "", false},
      {json::array({1, 2}), nullptr, "", false},
  };
  for (const auto& c : cases) {
    // The extra `silent` key is there to show that it doesn't make the call fail.
    const json options{{"title", "a"}, {"tag", c.tag}, {"requireInteraction", c.require}, {"silent", true}};
    ok("plugin:notification|notify", {{"options", options}});
    // Records pile up over the loop, so the newest is the one this case sent.
    auto sent = backend().records("notify");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().detail["tag"], c.tag_sent) << options.dump();
    EXPECT_EQ(sent.back().detail["requireInteraction"], c.require_sent) << options.dump();
  }
  // Without either key: no tag, not kept.
  ok("plugin:notification|notify", {{"options", {{"title", "a"}}}});
  EXPECT_EQ(backend().records("notify").back().detail["tag"], "");
  EXPECT_EQ(backend().records("notify").back().detail["requireInteraction"], false);
  // A callback that isn't a number is refused, unlike the lenient tag, and the error names the
  // key.
  EXPECT_NE(error("plugin:notification|notify", {{"options", {{"title", "a"}}}, {"onEvent", "x"}}).find("onEvent"),
            std::string::npos);
}

class NotificationClicks : public CommandsTest {
 protected:
  // What the scripts run in the page of `main` passed to the page's callback `handler`.
  std::vector<std::string> callbacks_run(std::uint64_t handler) {
    std::vector<std::string> out;
    // The comma ends the number, so handler 77 doesn't also match a script for 778.
    const std::string call = "runCallback(" + std::to_string(handler) + ",";
    const auto window = backend().window("main");
    for (const auto& script : window->evaluated) {
      // What follows the comma is kept to the end of the script, which is why the expected texts
      // end in a closing parenthesis.
      if (script.find(call) != std::string::npos) out.push_back(script.substr(script.find(call) + call.size()));
    }
    return out;
  }
  std::vector<std::string> window_requests() {
    std::vector<std::string> out;
    for (const auto& r : backend().records()) {
      // Creating the window is left out because it belongs to starting the shell and not to what a
      // notification asked for.
      if (r.what.rfind("window.", 0) == 0 && r.what != "window.create") out.push_back(r.what);
    }
    return out;
  }
};

TEST_F(NotificationClicks, BringTheWindowForwardWithTheTokenAndReachThePage) {
  ok("plugin:notification|notify", {{"options", {{"title", "Camera offline"}}}, {"onEvent", 4242}});
  // The window starts hidden, so being visible later must come from the click.
  ASSERT_FALSE(backend().window("main")->state.visible);
  // Notifications are addressed by the order in which they were sent, counted from 0.
  ASSERT_TRUE(backend().notification_event(0, {shell::NotificationEvent::Kind::Click, "token-1"}));
  EXPECT_EQ(window_requests(), (std::vector<std::string>{"window.show", "window.unminimize", "window.set_focus"}));
  // The desktop's token is handed to the backend before the focus request that uses it.
  std::vector<std::string> order;
  for (const auto& r : backend().records()) {
    if (r.what == "activation_token") order.push_back(r.what + " " + r.detail["token"].get<std::string>());
    if (r.what == "window.set_focus") order.push_back(r.what);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"activation_token token-1", "window.set_focus"}));
  auto w = backend().window("main");
  EXPECT_TRUE(w->state.visible);
  EXPECT_TRUE(w->state.focused);
  EXPECT_EQ(callbacks_run(4242), (std::vector<std::string>{"{\"event\":\"click\"})"}));
  ASSERT_TRUE(backend().notification_event(0, {shell::NotificationEvent::Kind::Close, ""}));
  EXPECT_EQ(callbacks_run(4242),
            (std::vector<std::string>{"{\"event\":\"click\"})", "{\"event\":\"close\"})"}));
  EXPECT_EQ(window_requests().size(), 3u);  // a close brings nothing forward
}

TEST_F(NotificationClicks, ForAPageThatHasGoneOnlyShowTheWindow) {
  ok("plugin:notification|notify", {{"options", {{"title", "before the reload"}}}, {"onEvent", 77}});
  // Callback 77 belonged to the page that goes away here. In the next page that number could stand
  // for something else, so the click on the old notification must show the window and run no
  // script for it.
  backend().page_gone("main");
  ok("plugin:notification|notify", {{"options", {{"title", "after the reload"}}}, {"onEvent", 78}});
  ASSERT_TRUE(backend().notification_event(0, {shell::NotificationEvent::Kind::Click, ""}));
  EXPECT_TRUE(backend().window("main")->state.visible);
  EXPECT_TRUE(callbacks_run(77).empty());
  ASSERT_TRUE(backend().notification_event(0, {shell::NotificationEvent::Kind::Close, ""}));
  EXPECT_TRUE(callbacks_run(77).empty());
  // The new page's notification still reaches it; one without a callback only shows the window.
  ASSERT_TRUE(backend().notification_event(1, {shell::NotificationEvent::Kind::Click, ""}));
  EXPECT_EQ(callbacks_run(78).size(), 1u);
  ok("plugin:notification|notify", {{"options", {{"title", "no callback"}}}});
  // The earlier clicks left the window visible, so it is hidden first; otherwise the check below
  // would pass without the click doing anything.
  ASSERT_TRUE(app_->app().get_window("main")->hide());
  ASSERT_TRUE(backend().notification_event(2, {shell::NotificationEvent::Kind::Click, ""}));
  EXPECT_TRUE(backend().window("main")->state.visible);
}

TEST_F(Notification, PermissionIsGrantedAndMobileCommandsSaySo) {
  EXPECT_EQ(ok("plugin:notification|permission_state"), "granted");
  EXPECT_EQ(ok("plugin:notification|is_permission_granted"), true);
  EXPECT_EQ(ok("plugin:notification|request_permission"), "granted");
  EXPECT_EQ(ok("plugin:notification|check_permissions"), (json{{"display", "granted"}}));
  for (const char* lists : {"get_pending", "get_active", "list_channels"})
    EXPECT_EQ(ok(std::string("plugin:notification|") + lists), json::array());
  for (const char* mobile : {"cancel", "remove_active", "create_channel", "delete_channel", "register_action_types",
                             "register_listener", "remove_listener"}) {
    // These commands are admitted and reach the service, which answers with an error about the
    // platform and not with an ACL refusal.
    auto e = error(std::string("plugin:notification|") + mobile, {{"notifications", json::array({1})}});
    EXPECT_NE(e.find("does not apply on this platform"), std::string::npos) << e;
  }
  // Asking for permission or for the lists must not put a notification on the desktop.
  EXPECT_EQ(count("notify"), 0u);
}

TEST_F(Dialog, MessageAnswersTheChosenButton) {
  // The headless backend gives this answer in the user's place, so it is set before the call that
  // opens the dialog.
  backend().set_dialog_answer("Ok");
  EXPECT_EQ(ok("plugin:dialog|message", {{"message", "Saved"}}), "Ok");
  backend().set_dialog_answer("Cancel");
  EXPECT_EQ(ok("plugin:dialog|message",
               {{"message", "Delete the clip?"}, {"title", "Clips"}, {"kind", "warning"}, {"buttons", "OkCancel"}}),
            "Cancel");
  backend().set_dialog_answer("Keep");
  // With custom labels the answer is the label itself: Keep, not Cancel.
  EXPECT_EQ(ok("plugin:dialog|message", {{"message", "m"}, {"buttons", {{"ok", "Discard"}, {"cancel", "Keep"}}}}),
            "Keep");
  auto shown = backend().records("dialog.message");
  ASSERT_EQ(shown.size(), 3u);
  // The first call gave neither title nor buttons, so these are the defaults: the program's name
  // and a single Ok. The target is the window that made the call.
  EXPECT_EQ(shown[0].detail["title"], "Tarvex Didoza");
  EXPECT_EQ(shown[0].detail["buttons"], "Ok");
  EXPECT_EQ(shown[0].target, "main");
  EXPECT_EQ(shown[1].detail["kind"], "warning");
  EXPECT_EQ(shown[1].detail["buttons"], "OkCancel");
  EXPECT_EQ(shown[2].detail["buttons"], "Custom");
  // The labels are passed on with the ok label first, then the cancel label.
  EXPECT_EQ(shown[2].detail["custom"], json::array({"Discard", "Keep"}));
  ok("plugin:dialog|message", {{"message", "m"}, {"buttons", "YesNo"}, {"kind", "error"}});
  // An unknown kind or button set is refused before a dialog opens. The count below is therefore
  // 4: the three above and the YesNo one.
  EXPECT_NE(error("plugin:dialog|message", {{"message", "m"}, {"kind", "fatal"}}).find("unknown message kind"),
            std::string::npos);
  EXPECT_NE(error("plugin:dialog|message", {{"message", "m"}, {"buttons", "Maybe"}}).find("unknown message buttons"),
            std::string::npos);
  EXPECT_EQ(count("dialog.message"), 4u);
  // The file dialogs are not granted.
  EXPECT_EQ(error("plugin:dialog|open"), "Command plugin:dialog|open not allowed by ACL");
}

TEST_F(Opener, OpensWebMailAndPhoneAddressesOnly) {
  for (const char* url : {"https://www.tarvex.example/help", "http://example.test/", "mailto:support@tarvex.example",
                          "tel:+4930123456"})
    ok("plugin:opener|open_url", {{"url", url}});
  auto opened = backend().records("open");
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[2].detail["uri"], "mailto:support@tarvex.example");
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "/usr/bin/xterm",
                          "tarvex://localhost/", "https:///x", "https://a b", "data:text/html,x"}) {
    auto e = error("plugin:opener|open_url", {{"url", url}});
    // rfind from position 0 tests whether the text starts this way, so whatever follows the
    // address may vary.
    EXPECT_EQ(e.rfind(std::string("Not allowed to open url ") + url, 0), 0u) << e;
  }
  // The page may not choose the program that opens the address, even when the address itself is
  // acceptable.
  EXPECT_NE(error("plugin:opener|open_url", {{"url", "https://x.test/"}, {"with", "/usr/bin/firefox"}})
                .find("default handler"),
            std::string::npos);
  EXPECT_EQ(count("open"), 4u);
  // The program's own use.
  EXPECT_TRUE(opener_->open_url("https://www.tarvex.example/").ok());
  // The service applies the scheme rule itself, so calls from the program are refused like those
  // from a page. One of these two opens, hence 4 + 1 = 5.
  EXPECT_FALSE(opener_->open_url("file:///tmp/x").ok());
  EXPECT_EQ(count("open"), 5u);
}

TEST(Process, RestartReplacesTheProgram) {
  // In this style googletest runs the test binary again for the child process, which then doesn't
  // begin as a copy of a process with threads already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process. Passing takes exit code 0 and the hook's line on stderr; if
  // the restart call comes back, _Exit(3) ends the child with another code and the test fails.
  EXPECT_EXIT(
      {
        shell::Builder b;
        b.service(std::make_shared<shell::ProcessService>());
        auto config = test_config();
        config.security.capabilities.push_back(manifest::dashboard_access());
        auto app = start_headless(b, std::move(config), nullptr, [](shell::headless::HeadlessBackend& be) {
          be.set_restart_hook([] { std::fputs("restarting now\n", stderr); });
        });
        shell::InvokeRequest r;
        r.command = "plugin:process|restart";
        r.payload = json::object();
        r.window_label = r.webview_label = "main";
        r.origin = dashboard_origin();
        app->backend().invoke(std::move(r), std::chrono::seconds(5));
        std::fputs("restart returned\n", stderr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "restarting now");
}

}  // namespace
}  // namespace tarvex::testkit

// The notification, dialog, opener and process services' commands.
#include "fixture.hpp"

namespace tarvex::testkit {
namespace {

using Notification = CommandsTest;
using Dialog = CommandsTest;
using Opener = CommandsTest;

// Checks what the desktop receives from one notification and from a batch, and what the page hears
// when one fails.
TEST_F(Notification, NotifyReachesTheDesktop) {
  ok("plugin:notification|notify", {{"options", {{"title", "Camera offline"}, {"body", "Gate 3"}, {"icon", "camera"}}}});
  auto sent = backend().records("notify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].detail, (json{{"title", "Camera offline"}, {"body", "Gate 3"}, {"icon", "camera"}}));
  ok("plugin:notification|batch", {{"notifications", json::array({{{"title", "a"}}, {{"title", "b"}}})}});
  // The batch adds one record for each element: 1 + 2 = 3.
  EXPECT_EQ(count("notify"), 3u);
  EXPECT_NE(error("plugin:notification|notify", {{"options", {{"body", "no title"}}}}).find("title"), std::string::npos);
  // Set just before the call it should hit. The backend's own message must reach the page
  // unchanged.
  backend().fail_next("notify", "no notification server");
  EXPECT_EQ(error("plugin:notification|notify", {{"options", {{"title", "x"}}}}), "no notification server");
}

TEST_F(Notification, PermissionIsGrantedAndMobileCommandsSaySo) {
  EXPECT_EQ(ok("plugin:notification|permission_state"), "granted");
  EXPECT_EQ(ok("plugin:notification|is_permission_granted"), true);
  EXPECT_EQ(ok("plugin:notification|request_permission"), "granted");
  EXPECT_EQ(ok("plugin:notification|check_permissions"), (json{{"display", "granted"}}));
  // Queries answer an empty list and not an error, so a page can call them on the desktop without
  // handling a failure.
  for (const char* lists : {"get_pending", "get_active", "list_channels"})
    EXPECT_EQ(ok(std::string("plugin:notification|") + lists), json::array());
  for (const char* mobile : {"cancel", "remove_active", "create_channel", "delete_channel", "register_action_types",
                             "register_listener", "remove_listener"}) {
    // The same arguments go to each of these commands; the platform error is expected whatever the
    // command would need.
    auto e = error(std::string("plugin:notification|") + mobile, {{"notifications", json::array({1})}});
    EXPECT_NE(e.find("does not apply on this platform"), std::string::npos) << e;
  }
  // Neither the refused commands nor the permission queries posted anything.
  EXPECT_EQ(count("notify"), 0u);
}

// The answer is set before each call because call() waits for the response, which leaves no later
// moment to press a button.
TEST_F(Dialog, MessageAnswersTheChosenButton) {
  backend().set_dialog_answer("Ok");
  EXPECT_EQ(ok("plugin:dialog|message", {{"message", "Saved"}}), "Ok");
  backend().set_dialog_answer("Cancel");
  EXPECT_EQ(ok("plugin:dialog|message",
               {{"message", "Delete the clip?"}, {"title", "Clips"}, {"kind", "warning"}, {"buttons", "OkCancel"}}),
            "Cancel");
  backend().set_dialog_answer("Keep");
  // With custom buttons the page gets the label that was pressed, "Keep", and not the role
  // "cancel" under which it was given.
  EXPECT_EQ(ok("plugin:dialog|message", {{"message", "m"}, {"buttons", {{"ok", "Discard"}, {"cancel", "Keep"}}}}),
            "Keep");
  auto shown = backend().records("dialog.message");
  ASSERT_EQ(shown.size(), 3u);
  // The first call gave only a message, so its title, its single "Ok" button and its target window
  // are the defaults.
  EXPECT_EQ(shown[0].detail["title"], "Tarvex Didoza");
  EXPECT_EQ(shown[0].detail["buttons"], "Ok");
  EXPECT_EQ(shown[0].target, "main");
  EXPECT_EQ(shown[1].detail["kind"], "warning");
  EXPECT_EQ(shown[1].detail["buttons"], "OkCancel");
  EXPECT_EQ(shown[2].detail["buttons"], "Custom");
  // Labels keep a fixed order, ok then cancel.
  EXPECT_EQ(shown[2].detail["custom"], json::array({"Discard", "Keep"}));
  // Only checks that these names are accepted; the answer is not compared.
  ok("plugin:dialog|message", {{"message", "m"}, {"buttons", "YesNo"}, {"kind", "error"}});
  EXPECT_NE(error("plugin:dialog|message", {{"message", "m"}, {"kind", "fatal"}}).find("unknown message kind"),
            std::string::npos);
  EXPECT_NE(error("plugin:dialog|message", {{"message", "m"}, {"buttons", "Maybe"}}).find("unknown message buttons"),
            std::string::npos);
  // Three from above and the YesNo one. The unknown kind and unknown buttons were refused before
  // any dialog was shown.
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
  // Records keep the order of the calls, so index 2 is the third address.
  EXPECT_EQ(opened[2].detail["uri"], "mailto:support@tarvex.example");
  // Refused for different reasons: schemes outside the list, a bare path with no scheme, an empty
  // host and a space in the host.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "/usr/bin/xterm",
                          "tarvex://localhost/", "https:///x", "https://a b", "data:text/html,x"}) {
    auto e = error("plugin:opener|open_url", {{"url", url}});
    // rfind from position 0 tests for a prefix, so the error must begin with this text and the
    // address, and may go on after them.
    EXPECT_EQ(e.rfind(std::string("Not allowed to open url ") + url, 0), 0u) << e;
  }
  // The address itself is acceptable here; naming a program to open it with is what gets refused.
  EXPECT_NE(error("plugin:opener|open_url", {{"url", "https://x.test/"}, {"with", "/usr/bin/firefox"}})
                .find("default handler"),
            std::string::npos);
  // Unchanged, so no refused address got as far as the desktop.
  EXPECT_EQ(count("open"), 4u);
  // The program's own use.
  EXPECT_TRUE(opener_->open_url("https://www.tarvex.example/").ok());
  // A direct call passes through the same address check as the page's command. Only the https
  // address adds a record, making five.
  EXPECT_FALSE(opener_->open_url("file:///tmp/x").ok());
  EXPECT_EQ(count("open"), 5u);
}

TEST(Process, RestartReplacesTheProgram) {
  // This style runs the test program afresh for the child instead of only forking, which matters
  // because the shell uses threads. It also explains why the app is built inside the statement and
  // the fixture is not used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shell::Builder b;
        b.service(std::make_shared<shell::ProcessService>());
        auto config = test_config();
        config.security.capabilities.push_back(manifest::dashboard_access());
        auto app = start_headless(b, std::move(config), nullptr, [](shell::headless::HeadlessBackend& be) {
          // This line on standard error is what the test matches. Exit code 0 has to come from the
          // restart itself: if invoke returns, the block ends with code 3 and the test fails.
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

// The tray and the host commands on the headless backend: what is built, what the icon and
// menu events do to the window, and the answers page script gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "app/startup.hpp"
#include "manifest/manifest.hpp"
#include "shell/services/opener/opener.hpp"
#include "shell/services/window_state/window_state.hpp"
#include "support/headless_app.hpp"
#include "support/temp_env.hpp"
#include "tarvex/settings.hpp"
#include "tray/host_commands.hpp"
#include "tray/tray.hpp"

namespace tarvex::tray {
namespace {

using shell::headless::HeadlessBackend;
using shell::headless::Record;
using Kind = shell::TrayIconEvent::Kind;
using shell::MouseButton;
using shell::MouseButtonState;

// Sees the end of the loop before the window-state service's own save at exit does.
class ExitProbe : public shell::Service {
 public:
  explicit ExitProbe(std::filesystem::path file) : file_(std::move(file)) {}
  std::string_view name() const override { return "exit-probe"; }
  shell::Status start(const shell::AppHandle&) override { return {}; }
  // The file is looked for at the moment of exit. If it exists here, the quit handling wrote it,
  // and the later save by the service cannot hide a missing one.
  void on_exit(const shell::AppHandle&) override { state_saved_before_exit = std::filesystem::exists(file_); }
  // Written on the loop's thread. A test reads it after wait_exit has returned the exit code,
  // which the loop hands over after its last work.
  bool state_saved_before_exit = false;

 private:
  std::filesystem::path file_;
};

// Runs the real tray setup and command handler on a headless shell whose files go to a temporary
// environment. start() builds everything anew, so a test can first prepare the disk or call it
// more than once.
class TrayHeadlessTest : public ::testing::Test {
 protected:
  // Must name the same file as the window-state service uses, since both the probe and the
  // saved-state checks look here.
  std::filesystem::path state_file() const {
    return env.config() / manifest::kAppIdentifier / ".window-state.json";
  }

  void start(shell::AppConfig config, const std::function<void(HeadlessBackend&)>& prepare = {}) {
    // A new probe for each start, so its flag begins as false again.
    probe = std::make_shared<ExitProbe>(state_file());
    shell::Builder builder;
    // The probe is registered ahead of the window-state service, in keeping with its task of
    // looking before that service saves at exit.
    builder.service(probe)
        .service(std::make_shared<shell::WindowStateService>(shell::WindowStateSettings{}))
        .service(std::make_shared<shell::OpenerService>())
        .invoke_handler(dispatch_host_command)
        .setup([](const shell::AppHandle& app) { return build_tray(app); });
    std::string error;
    app = testkit::start_headless(builder, std::move(config), &error, prepare);
    ASSERT_TRUE(app) << error;
  }
  void start() { start(manifest::build_app_manifest().config); }

  HeadlessBackend& backend() { return app->backend(); }
  std::vector<Record> window_records() {
    std::vector<Record> out;
    for (auto& r : backend().records()) {
      // Leaves out the creation record that every start produces. What remains is what was done to
      // the window afterwards, so an untouched window gives an empty list.
      if (r.what.rfind("window.", 0) == 0 && r.what != "window.create") out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> names(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.what);
    return out;
  }

  // Member order matters: app is declared last and so destroyed first. Its destructor joins the
  // loop thread while the probe and the temporary environment still exist.
  testkit::TempEnv env;
  std::shared_ptr<ExitProbe> probe;
  std::unique_ptr<testkit::HeadlessApp> app;
};

TEST_F(TrayHeadlessTest, BuiltState) {
  auto config = manifest::build_app_manifest().config;
  ASSERT_TRUE(config.default_window_icon);
  // Copied now, because the config is moved into start() below and the tray's icon is compared
  // with it afterwards.
  const shell::Image icon = *config.default_window_icon;
  start(std::move(config));

  auto tray = backend().tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(backend().records("tray.create").size(), 1u);
  EXPECT_TRUE(app->app().tray_by_id("main"));
  EXPECT_EQ(tray->tooltip, std::optional<std::string>("Tarvex Didoza"));
  EXPECT_FALSE(tray->show_menu_on_left_click);
  ASSERT_TRUE(tray->icon);
  EXPECT_EQ(tray->icon->width, icon.width);
  EXPECT_EQ(tray->icon->rgba, icon.rgba);

  ASSERT_TRUE(tray->menu);
  const auto& items = tray->menu->items;
  ASSERT_EQ(items.size(), 4u);
  struct Expected { shell::MenuItemKind kind; std::string id, text; };
  const Expected expected[] = {{shell::MenuItemKind::Normal, "open", "Open Tarvex Didoza"},
                               {shell::MenuItemKind::Normal, "site", settings::kWebsiteHost},
                               {shell::MenuItemKind::Separator, "", ""},
                               {shell::MenuItemKind::Normal, "quit", "Quit"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i]->kind, expected[i].kind) << i;
    // The rest of the loop does not apply to a separator, which has no id or text of interest.
    if (expected[i].kind == shell::MenuItemKind::Separator) continue;
    EXPECT_EQ(items[i]->id, expected[i].id);
    EXPECT_EQ(items[i]->text, expected[i].text);
    EXPECT_TRUE(items[i]->enabled);
    EXPECT_FALSE(items[i]->accelerator);
    EXPECT_TRUE(items[i]->children.empty());
  }
  // Items are made in the order open, site, quit, then the separator.
  auto made = backend().records("menu.item");
  // The separator is counted as the fourth item made, though it stands third in the menu; its
  // target is not compared.
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0].target, "open");
  EXPECT_EQ(made[1].target, "site");
  EXPECT_EQ(made[2].target, "quit");
}

TEST_F(TrayHeadlessTest, FirstRefusalEndsTheBuild) {
  struct Case { std::string fail; bool with_icon; std::size_t items_made; };
  // The counts show how far the build gets. A refused first item leaves none, while a refused tray
  // or a missing icon comes after the four menu items have been made.
  const Case cases[] = {{"menu.item", true, 0}, {"tray.create", true, 4}, {"", false, 4}};
  for (const auto& c : cases) {
    auto config = manifest::build_app_manifest().config;
    if (!c.with_icon) config.default_window_icon.reset();
    shell::Builder builder;
    // This setup does nothing, so the shell comes up without a tray and build_tray can be called
    // by the test once the failure is armed.
    builder.setup([](const shell::AppHandle&) { return shell::ok_status(); });
    auto running = testkit::start_headless(builder, std::move(config));
    ASSERT_TRUE(running);
    // Arms a failure for the next operation of that name. The third case arms nothing: there the
    // missing icon is the cause, and its message is left open.
    if (!c.fail.empty()) running->backend().fail_next(c.fail, "refused by the test");
    auto st = build_tray(running->app());
    ASSERT_FALSE(st.ok()) << c.fail;
    if (!c.fail.empty()) {
      EXPECT_EQ(st.error().message, "refused by the test");
    }
    EXPECT_EQ(running->backend().records("menu.item").size(), c.items_made) << c.fail;
    // A refused creation leaves no record and no tray behind, so the handle must not find one
    // either.
    EXPECT_TRUE(running->backend().records("tray.create").empty()) << c.fail;
    EXPECT_FALSE(running->app().tray_by_id("main")) << c.fail;
  }
}

// The program's own setup with the real tray: a menu item the toolkit refuses ends the start,
// and neither the delayed show nor the update monitor is started.
TEST(TrayStartDeathTest, ARefusedMenuItemEndsTheStartBeforeTheUpdateMonitor) {
  // In this style the test program is started again for the death check, instead of going on from
  // a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process that must end with a failure. Its stderr has to hold the
  // refusal and neither of the two markers.
  EXPECT_DEATH(
      {
        shell::Builder builder;
        builder.setup([](const shell::AppHandle& app) {
          // Starts from the program's own steps and replaces two of them with markers on stderr.
          // The tray step stays real, so the refusal comes from the real build.
          auto steps = app::default_setup_steps();
          steps.spawn_show_main_window_later = [](const shell::AppHandle&) { std::fputs("SHOW STARTED\n", stderr); };
          steps.spawn_update_monitor = [](const shell::AppHandle&) { std::fputs("MONITOR STARTED\n", stderr); };
          return app::setup_app_with(app, steps);
        });
        auto backend = std::make_unique<HeadlessBackend>();
        backend->fail_next("menu.item", "menu item refused by the toolkit");
        app::start(builder, manifest::build_app_manifest().config, std::move(backend));
      },
      ::testing::AllOf(::testing::HasSubstr("menu item refused by the toolkit"),
                       ::testing::Not(::testing::HasSubstr("MONITOR STARTED")),
                       ::testing::Not(::testing::HasSubstr("SHOW STARTED"))));
}

TEST_F(TrayHeadlessTest, OnlyALeftReleaseBringsTheWindowForward) {
  start();
  auto event = [](Kind kind, MouseButton button, MouseButtonState state) {
    shell::TrayIconEvent e;
    e.kind = kind;
    e.id = "main";
    e.button = button;
    e.button_state = state;
    return e;
  };
  // Near misses of a left release: the press, the other buttons, and other kinds of event that
  // carry the same button and state. The double click differs from the accepted event by its kind
  // alone.
  const shell::TrayIconEvent nothing[] = {
      event(Kind::Click, MouseButton::Left, MouseButtonState::Down),
      event(Kind::Click, MouseButton::Right, MouseButtonState::Down),
      event(Kind::Click, MouseButton::Right, MouseButtonState::Up),
      event(Kind::Click, MouseButton::Middle, MouseButtonState::Down),
      event(Kind::Click, MouseButton::Middle, MouseButtonState::Up),
      event(Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up),
      event(Kind::Enter, MouseButton::Left, MouseButtonState::Up),
      event(Kind::Move, MouseButton::Left, MouseButtonState::Up),
      event(Kind::Leave, MouseButton::Left, MouseButtonState::Up),
  };
  for (const auto& e : nothing) backend().tray_icon_event(e);
  EXPECT_TRUE(window_records().empty()) << names(window_records()).size();
  EXPECT_FALSE(backend().window("main")->state.visible);

  backend().tray_icon_event(event(Kind::Click, MouseButton::Left, MouseButtonState::Up));
  // Focus is the last of the three window calls, so once it is recorded the whole sequence can be
  // compared.
  ASSERT_TRUE(backend().wait_for([](const std::vector<Record>& rs) {
    for (const auto& r : rs) {
      if (r.what == "window.set_focus") return true;
    }
    return false;
  }));
  // An exact comparison, so it also fails if one of the ignored events had touched the window in
  // the meantime. A minimized window has to be restored before focus is of use.
  EXPECT_EQ(names(window_records()),
            (std::vector<std::string>{"window.show", "window.unminimize", "window.set_focus"}));
  auto w = backend().window("main");
  EXPECT_TRUE(w->state.visible);
  EXPECT_TRUE(w->state.focused);
}

TEST_F(TrayHeadlessTest, OpenItemBringsTheWindowForwardAndOtherIdsDoNothing) {
  start();
  // Ids must match exactly: another case, a trailing space, a shorter or longer word and an empty
  // id are ignored.
  for (const char* id : {"Open", "open ", "ope", "", "quit2"}) backend().menu_event(id);
  EXPECT_TRUE(window_records().empty());
  backend().menu_event("open");
  ASSERT_TRUE(backend().wait_for([](const std::vector<Record>& rs) { return !rs.empty() && rs.back().what == "window.set_focus"; }));
  EXPECT_TRUE(backend().window("main")->state.visible);
  // A wait of zero only asks whether the loop has ended, and no value means that the program is
  // still running.
  EXPECT_FALSE(app->wait_exit(std::chrono::milliseconds(0)));
}

TEST_F(TrayHeadlessTest, SiteOpensTheWebsiteAndLeavesAHiddenWindowHidden) {
  start();
  backend().menu_event("site");
  ASSERT_TRUE(backend().wait_for([](const std::vector<Record>& rs) {
    for (const auto& r : rs) {
      if (r.what == "open") return true;
    }
    return false;
  }));
  auto opened = backend().records("open");
  ASSERT_EQ(opened.size(), 1u);
  // The address is made from the same host constant that serves as the menu item's text, so the
  // two cannot drift apart.
  EXPECT_EQ(opened[0].detail["uri"], std::string("https://") + settings::kWebsiteHost);
  EXPECT_TRUE(window_records().empty());
  EXPECT_FALSE(backend().window("main")->state.visible);

  // A link that cannot be opened changes nothing either.
  backend().fail_next("open", "no browser");
  backend().menu_event("site");
  // With the open refused there is no result to wait for, so an empty task is passed through the
  // loop before the checks.
  backend().run_on_loop([] {});
  EXPECT_TRUE(window_records().empty());
  EXPECT_FALSE(app->wait_exit(std::chrono::milliseconds(0)));
}

TEST_F(TrayHeadlessTest, QuitSavesTheStateThenExitsWithZero) {
  // Done for a hidden and a shown window, so that the saved flag is seen to follow the window and
  // not a fixed value.
  for (bool shown : {false, true}) {
    // Removes the file of the previous round, which would otherwise pass for one saved by this
    // quit.
    std::filesystem::remove(state_file());
    start();
    if (shown) backend().menu_event("open");
    EXPECT_EQ(backend().window("main")->state.visible, shown);
    backend().menu_event("quit");
    auto code = app->wait_exit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(probe->state_saved_before_exit) << shown;
    std::ifstream in(state_file());
    // Parsing without exceptions: a missing or broken file gives a discarded value, which is not
    // an object and fails the next check instead of throwing.
    auto saved = shell::json::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object() && saved.contains("main")) << saved.dump();
    EXPECT_EQ(saved["main"]["visible"], shown);
    // Ends this round's shell and joins its thread before the next round deletes the state file
    // and replaces the probe.
    app.reset();
  }
}

TEST_F(TrayHeadlessTest, QuitExitsWhenTheStateCannotBeSaved) {
  // A file where the state folder should be: the save fails, the exit still happens.
  std::filesystem::create_directories(env.config());
  // The temporary stream is closed at the end of the statement, so the file is in place before the
  // shell starts. Nothing can be created beneath a plain file, so saving .window-state.json has to
  // fail.
  std::ofstream(env.config() / manifest::kAppIdentifier) << "not a folder";
  start();
  backend().menu_event("quit");
  auto code = app->wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// ---- host commands

shell::InvokeRequest call(std::string command, std::variant<shell::json, std::vector<std::uint8_t>> payload,
                          std::string origin = "tarvex://localhost") {
  shell::InvokeRequest r;
  r.command = std::move(command);
  r.payload = std::move(payload);
  r.window_label = "main";
  r.webview_label = "main";
  // A request counts as local when it comes from the program's own origin. A test that passes a
  // page's address gets a remote request for the same window.
  r.local = origin == "tarvex://localhost";
  r.top_frame = true;
  r.origin = std::move(origin);
  return r;
}

TEST_F(TrayHeadlessTest, HostCommands) {
  start();
  const std::string prefix = "invalid args `text` for command `set_status`: ";
  // The tooltip set ahead of each case. A refused command must leave it standing, and so must
  // commands that do not concern the status.
  const std::string before = "Tarvex Didoza: Before";
  using json = shell::json;
  struct Case {
    std::string name;
    std::variant<json, std::vector<std::uint8_t>> payload;
    bool ok;
    json value;         // ok
    std::string error;  // !ok
    std::string tooltip;
  };
  // Text of nothing but white space, U+3000 included, gives the bare product name with no colon.
  // Other text is kept as it is: " Online " follows ": " untrimmed, hence the two spaces. Wrong
  // types are named in the error and not converted, unknown keys are ignored, and command names
  // must match to the letter, including case and trailing spaces.
  const Case cases[] = {
      {"set_status", json{{"text", "Online"}}, true, nullptr, "", "Tarvex Didoza: Online"},
      {"set_status", json{{"text", " Online "}}, true, nullptr, "", "Tarvex Didoza:  Online "},
      {"set_status", json{{"text", ""}}, true, nullptr, "", "Tarvex Didoza"},
      {"set_status", json{{"text", "  \t\n\r\n "}}, true, nullptr, "", "Tarvex Didoza"},
      {"set_status", json{{"text", "\u3000"}}, true, nullptr, "", "Tarvex Didoza"},
      {"set_status", json{{"text", 5}}, false, nullptr, prefix + "invalid type: integer `5`, expected a string", before},
      {"set_status", json{{"text", -1.5}}, false, nullptr,
       prefix + "invalid type: floating point `-1.5`, expected a string", before},
      {"set_status", json{{"text", true}}, false, nullptr, prefix + "invalid type: boolean `true`, expected a string", before},
      {"set_status", json{{"text", json{{"a", 1}}}}, false, nullptr, prefix + "invalid type: map, expected a string", before},
      {"set_status", json{{"text", json::array({1, 2})}}, false, nullptr,
       prefix + "invalid type: sequence, expected a string", before},
      {"set_status", json{{"text", nullptr}}, false, nullptr, prefix + "invalid type: null, expected a string", before},
      {"set_status", json::object(), false, nullptr, prefix + "command set_status missing required key text", before},
      {"set_status", std::vector<std::uint8_t>{'h', 'i'}, false, nullptr,
       prefix + "command set_status expected a value for key text but the IPC call used a bytes payload", before},
      {"set_status", json{{"text", "Online"}, {"level", 3}, {"extra", json::array()}}, true, nullptr, "",
       "Tarvex Didoza: Online"},
      {"Set_Status", json{{"text", "Online"}}, false, nullptr, "Command Set_Status not found", before},
      {"SET_STATUS", json{{"text", "Online"}}, false, nullptr, "Command SET_STATUS not found", before},
      {"set_status ", json{{"text", "Online"}}, false, nullptr, "Command set_status  not found", before},
      {"version", json::object(), true, "1.0.0", "", before},
      {"version", json{{"extra", 1}}, true, "1.0.0", "", before},
      {"Version", json::object(), false, nullptr, "Command Version not found", before},
      {"attention", json::object(), true, nullptr, "", before},
      // Routed to the update installation, which answers null while nothing is pending.
      {"install_update", json::object(), true, nullptr, "", before},
      {"install_update ", json::object(), false, nullptr, "Command install_update  not found", before},
  };
  for (const auto& c : cases) {
    // Puts the known tooltip back through the command itself, so the cases do not depend on their
    // order.
    auto reset = backend().invoke(call("set_status", json{{"text", "Before"}}));
    ASSERT_TRUE(reset && reset->ok);
    auto answer = backend().invoke(call(c.name, c.payload));
    ASSERT_TRUE(answer) << c.name;
    // Index 0 is the JSON form of the payload; the byte form has no dump and is just named in the
    // message.
    const std::string what = c.name + " " + (c.payload.index() == 0 ? std::get<0>(c.payload).dump() : "bytes");
    EXPECT_EQ(answer->ok, c.ok) << what << ": " << answer->error;
    if (c.ok) {
      EXPECT_EQ(answer->value, c.value) << what;
    } else {
      EXPECT_EQ(answer->error, c.error) << what;
    }
    // Checked for successes and refusals alike, so a command that reports an error but still
    // changes the tray is caught.
    EXPECT_EQ(backend().tray("main")->tooltip, std::optional<std::string>(c.tooltip)) << what;
  }
}

TEST_F(TrayHeadlessTest, AttentionIsCriticalAndNeitherShowsNorFocuses) {
  start();
  auto answer = backend().invoke(call("attention", shell::json::object()));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, nullptr);
  // The complete list of window calls: the request is there, and no show or focus beside it.
  EXPECT_EQ(names(window_records()), std::vector<std::string>{"window.request_user_attention"});
  EXPECT_EQ(backend().records("window.request_user_attention")[0].detail["kind"], "critical");
  auto w = backend().window("main");
  EXPECT_EQ(w->attention, shell::UserAttentionType::Critical);
  EXPECT_FALSE(w->state.visible);
  EXPECT_FALSE(w->state.focused);
}

// A hidden window has no taskbar button: its attention request marks the tray icon until the
// window is shown; a shown window's request leaves the icon alone.
TEST_F(TrayHeadlessTest, AttentionOfAHiddenWindowMarksTheTrayUntilShown) {
  start();
  auto attention = [&] {
    auto answer = backend().invoke(call("attention", shell::json::object()));
    ASSERT_TRUE(answer && answer->ok);
  };
  // Reads the tray's current state from the backend each time it is called, so it can be used
  // again after each step.
  auto marked = [&] { return backend().tray("main")->attention; };
  EXPECT_FALSE(marked());
  attention();
  EXPECT_TRUE(marked());
  EXPECT_FALSE(backend().window("main")->state.visible);
  auto updates = backend().records("tray.update");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().detail["attention"], true);

  // Asked again while marked: one mark, nothing new for the desktop.
  const std::size_t before = backend().records("tray.update").size();
  attention();
  // The number of tray updates has to stay the same. Comparing only the mark would not reveal a
  // second, needless update.
  EXPECT_EQ(backend().records("tray.update").size(), before);

  shell::TrayIconEvent click;
  click.id = "main";
  backend().tray_icon_event(click);  // a left release: the window comes forward
  EXPECT_TRUE(backend().window("main")->state.visible);
  // Nothing withdrew the request here; bringing the window forward is enough to clear the mark.
  EXPECT_FALSE(marked());

  attention();  // shown: the window's own request only
  EXPECT_FALSE(marked());
  // Three calls so far: the first, the repeated one and the one while shown. The repeat is held
  // back from the tray but still reaches the window.
  EXPECT_EQ(backend().records("window.request_user_attention").size(), 3u);

  // Hidden again and asked, then the request withdrawn: the mark goes with it.
  ASSERT_TRUE(app->app().get_window("main")->hide());
  attention();
  EXPECT_TRUE(marked());
  // No value means the request is withdrawn. The window is still hidden at this point, so the mark
  // goes because of the withdrawal and not because of a show.
  ASSERT_TRUE(app->app().get_window("main")->request_user_attention(std::nullopt));
  EXPECT_FALSE(marked());
}

TEST_F(TrayHeadlessTest, SetStatusWithoutTrayAnswersNull) {
  shell::Builder builder;
  // The command handler is installed but no tray is built, so set_status finds no tooltip to
  // change. It must still answer with success and null, and record no tray update.
  builder.invoke_handler(dispatch_host_command).setup([](const shell::AppHandle&) { return shell::ok_status(); });
  auto running = testkit::start_headless(builder, manifest::build_app_manifest().config);
  ASSERT_TRUE(running);
  auto answer = running->backend().invoke(call("set_status", shell::json{{"text", "Online"}}));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, nullptr);
  EXPECT_TRUE(running->backend().records("tray.update").empty());
}

TEST_F(TrayHeadlessTest, PageMenuItemsNamedLikeTheProgramsNeverDriveIt) {
  start();
  using json = shell::json;
  // With this origin the requests are not local: they come from a page on the dashboard host and
  // not from the program's own page.
  const std::string page = std::string("https://") + settings::kDashboardHost;
  // Sends a command as that page and gives back its value. A failure is reported and replaced by a
  // null value.
  auto ask = [&](const std::string& command, json args) {
    auto answer = backend().invoke(call(command, std::move(args), page));
    EXPECT_TRUE(answer && answer->ok) << command << ": " << (answer ? answer->error : "no answer");
    return answer ? answer->value : json();
  };
  json items = json::array();
  // The page picks the very ids that the program's own menu uses for its actions.
  for (const char* id : {"quit", "open", "site"}) items.push_back({{"id", id}, {"text", id}});
  // The first element of the answer identifies the new menu in the later calls. The handler number
  // 7 comes back in the scripts checked at the end.
  auto menu = ask("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", items}}}, {"handler", 7}});
  // Shown as a popup and as the menu of the program's own tray icon.
  ask("plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}});
  auto tray = ask("plugin:tray|get_by_id", {{"id", "main"}});
  ask("plugin:tray|set_menu", {{"rid", tray}, {"menu", json::array({menu[0], "Menu"})}});

  // Read back from the backend, because the ids it holds for these items need not be the ones the
  // page gave.
  auto shown = backend().tray("main")->menu->items;
  ASSERT_EQ(shown.size(), 3u);
  for (const auto& item : shown) backend().menu_event(item->id);  // what a click reports
  for (const char* id : {"quit", "open", "site"}) backend().menu_event(id);  // and the bare names
  backend().run_on_loop([] {});

  EXPECT_FALSE(app->wait_exit(std::chrono::milliseconds(0)));
  EXPECT_TRUE(window_records().empty());
  EXPECT_TRUE(backend().records("open").empty());
  std::vector<std::string> delivered;
  for (const auto& r : backend().records("webview.eval")) delivered.push_back(r.detail["script"]);
  // Six events went in and three scripts came out, so just one of the two loops reaches the page.
  // The ids held by the backend must therefore differ from the bare names.
  ASSERT_EQ(delivered.size(), 3u);
  // The page's handler is told the id that the page chose itself, in the order of the clicks.
  EXPECT_THAT(delivered[0], ::testing::HasSubstr("runCallback(7,\"quit\")"));
  EXPECT_THAT(delivered[2], ::testing::HasSubstr("runCallback(7,\"site\")"));
}

}  // namespace
}  // namespace tarvex::tray

// Bringing the main window forward, the delayed first show and close handling.
#include "app/window_control.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shell/services/window_state/window_state.hpp"
#include "support/headless_app.hpp"
#include "tray/tray.hpp"
#include "support/temp_env.hpp"

using namespace tarvex;
using shell::headless::Record;

namespace {

// Keeps the names of window requests in the order they were recorded. Creating the window is left
// out because the shell's start does that, not the code under test. A refused request stays in the
// list under its name with ".failed" added.
std::vector<std::string> window_requests(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (r.what.rfind("window.", 0) == 0 && r.what != "window.create") out.push_back(r.what);
  }
  return out;
}

std::unique_ptr<testkit::HeadlessApp> start(shell::Builder& b, shell::AppConfig config = testkit::test_config()) {
  std::string error;
  auto a = testkit::start_headless(b, std::move(config), &error);
  // Reports a failed start with its reason but does not end the test, since this helper has to
  // return a value.
  EXPECT_TRUE(a) << error;
  return a;
}

}  // namespace

TEST(WindowControl, ShowMainWindowShowsRestoresAndFocusesEachStepRegardless) {
  struct Case {
    const char* name;
    const char* failing;  // a request of this kind fails once
    std::vector<std::string> requests;
  };
  // A refused step must not stop the ones after it: when the show fails, the list still goes on to
  // unminimize and set_focus.
  const Case cases[] = {
      {"all succeed", nullptr, {"window.show", "window.unminimize", "window.set_focus"}},
      {"show fails", "window.show", {"window.show.failed", "window.unminimize", "window.set_focus"}},
      {"restore fails", "window.unminimize", {"window.show", "window.unminimize.failed", "window.set_focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempEnv env;
    shell::Builder b;
    auto a = start(b);
    auto w = a->app().get_window("main");
    // Gives the restore step something to undo. The records are counted only after this, so the
    // minimize itself is not compared.
    ASSERT_TRUE(w->minimize().ok());
    auto before = a->backend().records().size();
    if (c.failing) a->backend().fail_next(c.failing, "refused");
    // From a thread of its own, as the delayed show and the tray call it.
    std::thread([app = a->app()] { app::show_main_window(app); }).join();
    auto all = a->backend().records();
    // Copies only what was recorded since the count, which leaves out the start and the minimize.
    std::vector<Record> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(window_requests(after), c.requests);
    auto s = a->backend().window("main")->state;
    // After a refused step the window may rightly remain hidden or minimized, so the end state is
    // checked only when every step succeeded.
    if (!c.failing) {
      EXPECT_FALSE(s.minimized);
      EXPECT_TRUE(s.visible);
      EXPECT_TRUE(s.focused);
    }
  }
}

TEST(WindowControl, SecondInstanceBringsTheWindowForwardAndIgnoresItsArguments) {
  testkit::TempEnv env;
  shell::Builder b;
  auto a = start(b);
  ASSERT_TRUE(a->app().get_window("main")->minimize().ok());
  a->backend().run_on_loop([app = a->app()] {
    // The arguments hold a flag and a foreign address, and the folder does not match anything. The
    // checks on title and url below show that none of it reaches the window.
    app::handle_second_instance(app, {"tarvex-vision-desktop", "--anything", "https://elsewhere.example/"}, "/nowhere");
  });
  auto s = a->backend().window("main")->state;
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.minimized);
  EXPECT_TRUE(s.focused);
  EXPECT_EQ(s.title, "Tarvex Didoza");
  EXPECT_EQ(a->backend().window("main")->url, "https://app.tarvex.example/");
}

TEST(WindowControl, NothingHappensWithoutAMainWindow) {
  testkit::TempEnv env;
  shell::Builder b;
  auto config = testkit::test_config();
  // The lookup of "main" now finds no window, although the program does have one.
  config.windows[0].label = "other";
  auto a = start(b, config);
  app::show_main_window(a->app());
  a->backend().run_on_loop([app = a->app()] { app::handle_second_instance(app, {}, ""); });
  EXPECT_TRUE(window_requests(a->backend().records()).empty());
  // The other window must not be shown in place of the missing one.
  EXPECT_FALSE(a->backend().window("other")->state.visible);
}

TEST(WindowControl, DelayedShowComesAbout900MsAfterItStarts) {
  testkit::TempEnv env;
  shell::Builder b;
  b.setup([](const shell::AppHandle& app) -> shell::Status {
    // The delayed show runs as a task of its own, so that its wait does not hold up the setup.
    app.spawn([app] { app::show_main_window_later(app); });
    return {};
  });
  auto a = start(b);
  // Focus is the last of the three requests, so once it is recorded the show and the restore are
  // in the records too.
  ASSERT_TRUE(a->backend().wait_for([](const std::vector<Record>& r) {
    for (const auto& x : r) {
      if (x.what == "window.set_focus") return true;
    }
    return false;
  }));
  // -1 stands for "not seen", and the checks below catch it before the times are compared. For the
  // show, the first one counts.
  double created = -1, shown = -1;
  for (const auto& r : a->backend().records()) {
    if (r.what == "window.create") created = r.at_ms;
    if (r.what == "window.show" && shown < 0) shown = r.at_ms;
  }
  ASSERT_GE(created, 0);
  ASSERT_GE(shown, 0);
  // The task starts after the window exists, so the show cannot come earlier than 900 ms
  // after it; the upper bound only allows for a busy machine.
  EXPECT_GE(shown - created, 900.0);
  // Allows up to 2400 ms in total.
  EXPECT_LT(shown - created, 900.0 + 1500.0);
  // The exact list also proves that the window was shown once only, with no earlier show during
  // the start.
  EXPECT_EQ(window_requests(a->backend().records()),
            (std::vector<std::string>{"window.show", "window.unminimize", "window.set_focus"}));
  auto s = a->backend().window("main")->state;
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focused);
}

TEST(WindowControl, OnlyCloseRequestsAreHandled) {
  testkit::TempEnv env;
  shell::Builder b;
  // With the state service present, a close has a file to write; the checks on that file below
  // depend on it.
  b.service(std::make_shared<shell::WindowStateService>(shell::WindowStateSettings{}));
  b.setup([](const shell::AppHandle& app) { return tray::build_tray(app); });
  auto a = start(b);
  auto w = a->app().get_window("main");
  ASSERT_TRUE(w->show().ok());
  // None of these kinds may cancel anything, hide the window or save its state.
  for (auto kind : {shell::WindowEventKind::Moved, shell::WindowEventKind::Resized, shell::WindowEventKind::Focused,
                    shell::WindowEventKind::ThemeChanged, shell::WindowEventKind::ScaleFactorChanged}) {
    shell::WindowEvent ev(kind);
    a->backend().run_on_loop([&] { app::handle_window_event(*w, ev); });
    EXPECT_FALSE(ev.close_prevented());
  }
  EXPECT_TRUE(a->backend().window("main")->state.visible);
  EXPECT_TRUE(a->backend().records("window.hide").empty());
  // No file yet, which makes its existence after the close proof that the close wrote it.
  EXPECT_FALSE(std::filesystem::exists(env.config() / "com.tarvexcompany.vision" / ".window-state.json"));

  shell::WindowEvent close(shell::WindowEventKind::CloseRequested);
  // Only the next hide is refused. The close must still be cancelled and the state saved, as
  // neither may depend on the hide.
  a->backend().fail_next("window.hide", "refused");
  a->backend().run_on_loop([&] { app::handle_window_event(*w, close); });
  EXPECT_TRUE(close.close_prevented());  // cancelled even though the hide failed
  EXPECT_TRUE(std::filesystem::exists(env.config() / "com.tarvexcompany.vision" / ".window-state.json"));
}

// A hidden window is reached through the tray; where no tray shows the icon (or no icon
// exists) a close minimizes instead, and a tray that appears later makes it hide again.
TEST(WindowControl, CloseHidesOnlyWhileATrayShowsTheIcon) {
  // Both conditions are needed for a hide: the program has made an icon, and the desktop has a
  // tray to show it.
  struct Case {
    const char* name;
    bool with_tray_icon;
    bool hosted;
    const char* request;
  };
  const Case cases[] = {
      {"tray shows the icon", true, true, "window.hide"},
      {"desktop without a tray", true, false, "window.minimize"},
      {"no tray icon", false, true, "window.minimize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempEnv env;
    shell::Builder b;
    if (c.with_tray_icon) b.setup([](const shell::AppHandle& app) { return tray::build_tray(app); });
    auto a = start(b);
    // Set after the start, so the choice has to be made when the close arrives and cannot be a
    // value remembered from setup.
    a->backend().set_tray_hosted(c.hosted);
    auto w = a->app().get_window("main");
    ASSERT_TRUE(w->show().ok());
    // Counted after the show, so that only the requests caused by the close are compared.
    auto before = a->backend().records().size();
    shell::WindowEvent close(shell::WindowEventKind::CloseRequested);
    a->backend().run_on_loop([&] { app::handle_window_event(*w, close); });
    EXPECT_TRUE(close.close_prevented());
    auto all = a->backend().records();
    // Exactly one request is expected: a close either hides or minimizes, never both.
    EXPECT_EQ(window_requests({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}),
              std::vector<std::string>{c.request});
  }
}

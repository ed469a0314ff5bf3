// The shell's platform-neutral core on the headless backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "shell/impl/core.hpp"
#include "shell/runtime/runtime.hpp"
#include "support/headless_app.hpp"

namespace tarvex {
namespace {

using shell::json;
using ::testing::HasSubstr;

// Shared by the services of one test and held by them as a reference, so a test declares it before
// its builder and app. Adding takes the lock; the tests read the lines directly once the build has
// returned.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
};

class RecordingService : public shell::Service {
 public:
  RecordingService(std::string name, Journal& journal, bool fail = false)
      : name_(std::move(name)), journal_(journal), fail_(fail) {}
  std::string_view name() const override { return name_; }
  shell::Status start(const shell::AppHandle&) override {
    journal_.add("start " + name_);
    // The start is journaled before this check, so a service that fails still leaves its "start"
    // line. That tells a failed start from one that was never reached.
    if (fail_) return shell::make_error("boom");
    return {};
  }
  void on_window_created(const shell::Window& w) override { journal_.add(name_ + " window " + w.label()); }

 private:
  std::string name_;
  Journal& journal_;
  bool fail_;
};

TEST(ShellBuild, StartsServicesInRegistrationOrderBeforeWindowsAndSetup) {
  Journal j;
  shell::Builder b;
  for (const char* n : {"log", "single-instance", "window-state", "notification"}) {
    b.service(std::make_shared<RecordingService>(n, j));
  }
  b.setup([&](const shell::AppHandle&) {
    j.add("setup");
    return shell::Status{};
  });
  auto app = testkit::start_headless(b, testkit::test_config());
  ASSERT_TRUE(app);
  // ElementsAre compares order and count together: four starts, four window notices, then setup.
  // The window is announced only after the last service has started, and setup already finds it in
  // place.
  EXPECT_THAT(j.lines, ::testing::ElementsAre("start log", "start single-instance", "start window-state",
                                            "start notification", "log window main",
                                            "single-instance window main", "window-state window main",
                                            "notification window main", "setup"));
}

TEST(ShellBuild, AFailingServiceFailsTheBuildAndLaterServicesNeverStart) {
  Journal j;
  shell::Builder b;
  b.service(std::make_shared<RecordingService>("log", j, true));
  b.service(std::make_shared<RecordingService>("later", j));
  std::string error;
  auto app = testkit::start_headless(b, testkit::test_config(), &error);
  EXPECT_FALSE(app);
  // The build's error puts the service's name in front of its own message, so "boom" alone would
  // not match. The journal then shows that the failure stopped the start of "later".
  EXPECT_EQ(error, "service `log` failed to start: boom");
  EXPECT_THAT(j.lines, ::testing::ElementsAre("start log"));
}

// Records whether each window request ran on the loop thread.
class CheckingBackend : public shell::headless::HeadlessBackend {
 public:
  // Atomic because a request on the wrong thread would count itself there, while the test reads
  // the total from its own thread.
  std::atomic<int> off_loop{0};
  shell::Status window_apply(const std::string& label, const shell::WindowOp& op) override {
    if (!is_loop_thread()) ++off_loop;
    return HeadlessBackend::window_apply(label, op);
  }
};

TEST(ShellWindows, RequestsFromWorkerThreadsRunOnTheLoopThreadInOrder) {
  shell::Builder b;
  auto backend = std::make_unique<CheckingBackend>();
  // Taken before ownership moves into the build, since the test needs the derived type later to
  // read off_loop.
  auto* raw = backend.get();
  auto shell = b.build(testkit::test_config(), std::move(backend));
  ASSERT_TRUE(shell);
  testkit::HeadlessApp app(std::move(shell).value(), raw);
  raw->wait_ready();
  std::promise<void> done;
  // The worker borrows app and done by reference, so the test has to wait on the future before it
  // goes on.
  app.app().spawn([&] {
    auto w = app.app().get_window("main");
    for (int i = 0; i < 50; ++i) {
      (void)w->show();
      (void)w->unminimize();
      (void)w->set_focus();
    }
    done.set_value();
  });
  done.get_future().get();
  auto recs = raw->records();
  std::vector<std::string> kinds;
  for (const auto& r : recs) {
    // Keeps records that start with "window." but drops the creation made by the build. What
    // remains is the worker's 50 rounds of three requests, 150 in all.
    if (r.what.rfind("window.", 0) == 0 && r.what != "window.create") kinds.push_back(r.what);
  }
  // Must stop the test on a mismatch, because the loop below reads three entries per step. With
  // 150 entries the last step starts at 147 and ends at 149.
  ASSERT_EQ(kinds.size(), 150u);
  for (std::size_t i = 0; i < kinds.size(); i += 3) {
    EXPECT_EQ(kinds[i], "window.show");
    EXPECT_EQ(kinds[i + 1], "window.unminimize");
    EXPECT_EQ(kinds[i + 2], "window.set_focus");
  }
  EXPECT_EQ(raw->off_loop.load(), 0);
  auto w = raw->window("main");
  EXPECT_TRUE(w->state.visible);
  EXPECT_TRUE(w->state.focused);
}

TEST(ShellWindows, AMissingWindowIsNoneAndRequestsOnAClosedWindowFail) {
  shell::Builder b;
  auto app = testkit::start_headless(b, testkit::test_config());
  EXPECT_FALSE(app->app().get_window("other"));
  // Fetched while the window exists and kept past its destruction, to show that a stale handle
  // gets a failed status back.
  auto w = app->app().get_window("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(app->backend().request_close("main"));  // nobody prevents it: destroyed
  EXPECT_FALSE(app->app().get_window("main"));
  EXPECT_FALSE(w->show());
}

TEST(ShellState, FirstRegistrationPerTypeWinsAndLookupMayFindNone) {
  shell::Builder b;
  auto app = testkit::start_headless(b, testkit::test_config());
  // Local to this test, so nothing else can have registered a value of this type before the first
  // lookup.
  struct Pending {
    int n;
  };
  EXPECT_EQ(app->app().try_state<Pending>(), nullptr);
  EXPECT_TRUE(app->app().manage(std::make_shared<Pending>(Pending{1})));
  EXPECT_FALSE(app->app().manage(std::make_shared<Pending>(Pending{2})));
  EXPECT_EQ(app->app().try_state<Pending>()->n, 1);
}

TEST(ShellExit, ExitFromAWorkerEndsTheLoopWithItsCode) {
  shell::Builder b;
  auto app = testkit::start_headless(b, testkit::test_config());
  // The lambda holds its own copy of the handle, so the worker does not depend on the test's
  // pointer.
  app->app().spawn([h = app->app()] { h.exit(7); });
  EXPECT_EQ(app->wait_exit(), 7);
}

// ---- the command bridge's routing

// Local content of the window "main", admitted by a capability that grants no shell command:
// the program's own commands are its to call.
shell::AppConfig local_config() {
  auto c = testkit::test_config();
  shell::Capability cap;
  cap.identifier = "local";
  cap.windows = {"main"};
  c.security.capabilities.push_back(cap);
  return c;
}

shell::InvokeRequest local_call(std::string cmd, shell::json args) {
  shell::InvokeRequest r;
  r.command = std::move(cmd);
  r.payload = std::move(args);
  r.window_label = r.webview_label = "main";
  r.origin = "tarvex://localhost";
  r.local = true;
  r.top_frame = true;
  return r;
}

TEST(ShellBridge, HostCommandsReachTheHandlerAndUnhandledNamesAreNotFound) {
  shell::Builder b;
  b.invoke_handler([](shell::Invoke& inv) {
    // False says the name is not this handler's, which the bridge turns into "not found". True
    // says the call has been answered.
    if (inv.command() != "echo") return false;
    auto text = inv.arg<std::string>("text");
    if (!text) inv.reject(text.error().message);
    else inv.resolve(text.value());
    return true;
  });
  auto app = testkit::start_headless(b, local_config());
  // The argument "extra" is not asked for by the handler and must not make the call fail.
  auto ok = app->backend().invoke(local_call("echo", {{"text", "hi"}, {"extra", 1}}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->value, "hi");
  // Names match exactly: a capital letter or a trailing space makes a different command, and the
  // error repeats the name unchanged.
  for (const char* name : {"Echo", "echo "}) {
    auto r = app->backend().invoke(local_call(name, json::object()));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, std::string("Command ") + name + " not found");
  }
  // A shell command needs a grant even from local content; this capability grants none.
  auto r = app->backend().invoke(local_call("plugin:nothing|here", json::object()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "Command plugin:nothing|here not allowed by ACL");
}

TEST(ShellBridge, IntegerRangesAreChecked) {
  shell::Builder b;
  // This handler answers whatever name it gets, so only the argument conversion decides the
  // outcome. -1 is refused instead of wrapping to 4294967295, the largest 32-bit value, which
  // itself passes below.
  b.invoke_handler([](shell::Invoke& inv) {
    auto n = inv.arg<std::uint32_t>("n");
    if (!n) inv.reject(n.error().message);
    else inv.resolve(n.value());
    return true;
  });
  auto app = testkit::start_headless(b, local_config());
  auto r = app->backend().invoke(local_call("size", {{"n", -1}}));
  EXPECT_EQ(r->error, "invalid args `n` for command `size`: invalid value: integer `-1`, expected u32");
  r = app->backend().invoke(local_call("size", {{"n", 4294967295u}}));
  EXPECT_TRUE(r->ok);
}

TEST(ShellEvents, EmitReachesListeningPagesOnly) {
  shell::Builder b;
  auto app = testkit::start_headless(b, testkit::test_config());
  // Registers the listener directly on the core. The 42 is the callback id that must come back in
  // the script as runCallback(42,.
  app->app().core()->events.listen("update-ready", "main", "", 42);
  ASSERT_TRUE(app->app().emit("update-ready", "1.4.0"));
  // An event without a listener still succeeds; it just runs no script, which is why one
  // evaluation is expected below.
  ASSERT_TRUE(app->app().emit("other", "x"));
  auto evals = app->backend().records("webview.eval");
  ASSERT_EQ(evals.size(), 1u);
  const std::string script = evals[0].detail["script"];
  EXPECT_THAT(script, HasSubstr("runCallback(42,"));
  EXPECT_THAT(script, HasSubstr(R"("event":"update-ready")"));
  EXPECT_THAT(script, HasSubstr(R"("payload":"1.4.0")"));
}

}  // namespace
}  // namespace tarvex

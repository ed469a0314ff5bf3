// The update monitor and install_update on the headless backend, against a loopback update host.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/log_settings.hpp"
#include "shell/services/updater/updater.hpp"
#include "update/install_update.hpp"
#include "update/pending_update.hpp"
#include "update/update_monitor.hpp"
#include "updater/headless_shell.hpp"
#include "updater/update_host.hpp"

using namespace tarvex;
using namespace tarvex::test;
using shell::Level;

namespace {

// The headless backend, noting whether PendingUpdate was registered when each event reached the page.
class WatchingBackend : public shell::headless::HeadlessBackend {
 public:
  // Set during setup and cleared in stop(); while it is empty, a delivery is noted as false, the
  // same as "not registered".
  std::function<bool()> pending_registered;
  // Held while webview_eval reads the probe and appends, while events() reads the list, and while
  // stop() clears the probe.
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> deliveries;  // script, PendingUpdate registered then
  shell::Status webview_eval(const std::string& label, const std::string& script) override {
    {
      // The probe is asked before the script is passed on, so the flag shows the state just ahead
      // of delivery. The inner block releases mu before the base class runs.
      std::lock_guard lock(mu);
      deliveries.emplace_back(script, pending_registered && pending_registered());
    }
    return HeadlessBackend::webview_eval(label, script);
  }
};

constexpr std::uint64_t kAvailableHandler = 11, kReadyHandler = 12;

// One shell per start(). A test puts its release on the host first, then calls start(), lets
// wait_monitor_end() return, and only then looks at log lines, events and PendingUpdate.
class UpdateMonitor : public UpdateHostSuite {
 protected:
  void TearDown() override { stop(); }

  // May run twice: the table test calls it after each case and TearDown calls it again. backend_
  // keeps its old value afterwards, so the check of shell_ is what stops a second call from using
  // it.
  void stop() {
    // The backend's probe holds the app: let go of it, or the two keep each other alive.
    if (shell_ && backend_) {
      std::lock_guard lock(backend_->mu);
      backend_->pending_registered = nullptr;
    }
    app_.reset();
    shell_.reset();
  }

  // Starts the program's side on the headless backend: the service registered in setup, the
  // monitor spawned last with a short delay, install_update as the host command.
  void start(const json& updater_settings, std::uint64_t delay_ms = 1000) {
    auto backend = std::make_unique<WatchingBackend>();
    // The raw pointer is taken before the unique_ptr is moved into the shell, and is good only as
    // long as shell_ lives.
    backend_ = backend.get();
    auto setup = [this, delay_ms](const shell::AppHandle& app) -> shell::Status {
      // Assigned before the monitor is spawned, so that no event of the monitor can arrive without
      // a probe. The lambda holds its own copy of the handle.
      backend_->pending_registered = [app] { return app.try_state<update::PendingUpdate>() != nullptr; };
      if (auto st = update::register_update_service(app); !st) return st;
      app.spawn([app, delay_ms] { update::run_update_monitor(app, delay_ms); });
      return {};
    };
    auto host = [](shell::Invoke& call) {
      if (call.command() != "install_update") return false;
      update::install_update(call);
      return true;
    };
    shell_ = std::make_unique<HeadlessShell>(update_test_config(updater_settings),
                                             std::vector<std::shared_ptr<shell::Service>>{}, setup, host,
                                             std::move(backend));
    // A failing ASSERT returns from start() alone, which is why start() has to return void.
    ASSERT_TRUE(shell_->started());
    app_ = shell_->app();
    // The page listens to both events before the monitor's delay has passed.
    ASSERT_TRUE(invoke("plugin:event|listen", {{"event", "update-available"}, {"handler", kAvailableHandler}})->ok);
    ASSERT_TRUE(invoke("plugin:event|listen", {{"event", "update-ready"}, {"handler", kReadyHandler}})->ok);
  }

  std::optional<shell::InvokeResponse> invoke(const std::string& command, json args) {
    return shell_->invoke(command, std::move(args));
  }

  // The program's own lines, "LEVEL message".
  static std::vector<std::string> program_lines() {
    std::vector<std::string> out;
    // Taking only the lines under kLogTarget lets tests compare the whole list exactly, whatever
    // else is logged.
    for (auto& l : LogCapture::install().lines(app::kLogTarget))
      out.push_back(std::string(shell::level_name(l.level)) + " " + l.message);
    return out;
  }

  // Waits until the monitor has written a line that ends its run, or registered PendingUpdate.
  void wait_monitor_end() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      // A successful run writes no closing line, so the registered state is the only sign that it
      // is over.
      if (app_->try_state<update::PendingUpdate>()) return;
      // Every line but "update {} available" ends the run.
      for (auto& l : program_lines()) {
        // The prefix has 12 characters and the suffix 10, so more than 22 means there is a version
        // between them: "INFO update 1.4.0 available" has 27. "INFO update check failed: ..."
        // lacks the suffix, and "INFO updater not available: ..." already differs at the "r", so
        // both end the wait.
        bool announced = l.rfind("INFO update ", 0) == 0 && l.size() > 22 && l.ends_with(" available") &&
                         l.find(':') == std::string::npos;
        if (!announced) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the monitor did not end";
  }

  // Events the page received: (handler, payload, PendingUpdate registered at delivery).
  std::vector<std::tuple<std::uint64_t, json, bool>> events() {
    std::vector<std::tuple<std::uint64_t, json, bool>> out;
    std::lock_guard lock(backend_->mu);
    for (auto& [script, registered] : backend_->deliveries) {
      // Scripts that call no handler are passed over.
      auto pos = script.find("runCallback(");
      if (pos == std::string::npos) continue;
      auto comma = script.find(',', pos);
      // "runCallback(" is 12 characters long, so the handler number lies between it and the first
      // comma. In runCallback(11,{"payload":"1.4.0"}) the comma is at 14 and the size is 35:
      // characters 12 and 13 give 11, and the 19 characters from 15 on give the JSON without the
      // closing parenthesis. Later commas do not matter, but the script has to end with that
      // parenthesis.
      std::uint64_t handler = std::stoull(script.substr(pos + 12, comma - pos - 12));
      json data = json::parse(script.substr(comma + 1, script.size() - comma - 2));
      out.emplace_back(handler, data["payload"], registered);
    }
    return out;
  }

  // Both platform keys are offered, and the plain one leads to /wrong.zip, so picking the wrong
  // entry shows up in the target and in the requested path. The signature is written as given,
  // which lets a test serve one that does not fit.
  void serve_release(const std::string& version, const std::string& signature, const std::string& package_name) {
    write_file(peers->root + "/latest.json",
               json{{"version", version},
                    {"notes", "Faster camera grid"},
                    {"pub_date", "2026-12-01T09:00:00Z"},
                    {"platforms",
                     {{"linux-x86_64-msi", {{"url", peers->host->url("/" + package_name)}, {"signature", signature}}},
                      {"linux-x86_64", {{"url", peers->host->url("/wrong.zip")}, {"signature", signature}}}}}}
                   .dump());
  }

  std::unique_ptr<HeadlessShell> shell_;
  WatchingBackend* backend_ = nullptr;
  std::optional<shell::AppHandle> app_;
};

}  // namespace

TEST_F(UpdateMonitor, OneLineForEachWayTheRunEnds) {
  // The url and signature are mere fillers: with a version that is not newer, the run ends before
  // either is needed.
  write_file(peers->root + "/same.json", json{{"version", "1.0.0"}, {"url", "u"}, {"signature", "s"}}.dump());
  struct Case {
    const char* name;
    json settings;
    std::string line;  // the one line of the program, up to its detail
  };
  std::vector<Case> cases = {
      {"no network", peers->settings("https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json"),
       "INFO update check failed: Couldn't connect to server"},
      {"up to date", peers->settings(peers->host->url("/same.json")), "INFO up to date"},
      {"no endpoint configured", json(nullptr), "INFO updater not available: "},
  };
  for (const auto& c : cases) {
    // Lines left from the case before would end this wait at once and spoil the count of one.
    LogCapture::install().clear();
    // The short delay is fine here because no events are expected, so it does not matter whether
    // the page listens in time.
    start(c.settings, 50);
    wait_monitor_end();
    auto lines = program_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Only the beginning is compared; the reason that follows, for example after "INFO updater not
    // available: ", is left open.
    EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line) << c.name;
    EXPECT_TRUE(events().empty()) << c.name;
    EXPECT_EQ(app_->try_state<update::PendingUpdate>(), nullptr) << c.name;
    EXPECT_EQ(invoke("install_update", json::object())->value, nullptr);
    stop();
  }
}

TEST_F(UpdateMonitor, NewReleaseIsAnnouncedDownloadedAndKept) {
  std::string package = make_zip({{"Tarvex_1.4.0_x64_en-US.msi", fake_msi(1 << 20)}});
  std::string signature = peers->publish("tarvex-1.4.0.zip", package);
  serve_release("1.4.0", signature, "tarvex-1.4.0.zip");
  start(peers->settings(peers->host->url("/latest.json")));
  // Relies on the default delay of 1000 ms still running when start() returns.
  EXPECT_EQ(app_->try_state<update::PendingUpdate>(), nullptr) << "nothing before the delay has passed";
  wait_monitor_end();

  EXPECT_EQ(program_lines(), std::vector<std::string>{"INFO update 1.4.0 available"});
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<0>(got[0]), kAvailableHandler);
  EXPECT_EQ(std::get<1>(got[0]), json("1.4.0"));
  EXPECT_EQ(std::get<0>(got[1]), kReadyHandler);
  EXPECT_EQ(std::get<1>(got[1]), json("1.4.0"));
  EXPECT_FALSE(std::get<2>(got[1])) << "update-ready goes out before PendingUpdate is registered";

  auto pending = app_->try_state<update::PendingUpdate>();
  ASSERT_NE(pending, nullptr);
  // Held to the end of the test, as update is shared with install_update and may be read only
  // under this mutex.
  std::lock_guard lock(pending->mutex);
  ASSERT_TRUE(pending->update.has_value());
  EXPECT_EQ(pending->update->first.version, "1.4.0");
  EXPECT_EQ(pending->update->first.target, "linux-x86_64-msi");
  // What is kept is the whole zip as it was served, not the MSI unpacked from it.
  EXPECT_TRUE(pending->update->second == std::vector<std::uint8_t>(package.begin(), package.end()));
  auto requests = peers->host->requests();
  EXPECT_EQ(requests.back()["path"], "/tarvex-1.4.0.zip");
}

TEST_F(UpdateMonitor, RejectedSignatureLeavesNothingToInstall) {
  std::string package = make_zip({{"Tarvex_1.4.0_x64_en-US.msi", fake_msi()}});
  // Signed with the other key, so the package arrives intact and fails only at the signature
  // check. The announcement comes before the download, which is why update-available is still
  // expected below.
  std::string signature = peers->publish("foreign.zip", package, false, peers->other_key.get());
  serve_release("1.4.0", signature, "foreign.zip");
  start(peers->settings(peers->host->url("/latest.json")));
  wait_monitor_end();
  // Give a wrongly emitted update-ready time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto lines = program_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO update 1.4.0 available");
  EXPECT_EQ(lines[1], "WARN update download failed: the signature was made with a different key than the one "
                      "configured");
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<0>(got[0]), kAvailableHandler);
  EXPECT_EQ(app_->try_state<update::PendingUpdate>(), nullptr);
  auto answer = invoke("install_update", json::object());
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->value, nullptr);
}

TEST_F(UpdateMonitor, FailedInstallAnswersTheErrorOnceThenNull) {
  std::string package = make_zip({{"Tarvex_1.4.0_x64_en-US.msi", fake_msi()}});
  serve_release("1.4.0", peers->publish("tarvex-1.4.0.zip", package), "tarvex-1.4.0.zip");
  std::string empty_root = peers->dir / "no-windows";
  ::mkdir(empty_root.c_str(), 0755);
  // The folder exists but holds no System32/msiexec.exe, so the installer start fails with "No
  // such file or directory". The variable belongs to the whole test process and is removed at the
  // end for the tests that follow.
  setenv("SYSTEMROOT", empty_root.c_str(), 1);
  start(peers->settings(peers->host->url("/latest.json")));
  // Asked while the monitor is still in its delay: having nothing to install is answered with
  // null, not with an error.
  auto before = invoke("install_update", json::object());
  ASSERT_TRUE(before && before->ok);
  EXPECT_EQ(before->value, nullptr) << "before update-ready";
  wait_monitor_end();
  ASSERT_NE(app_->try_state<update::PendingUpdate>(), nullptr);

  auto first = invoke("install_update", json::object());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ok);
  EXPECT_EQ(first->error, "could not start " + empty_root + "/System32/msiexec.exe: No such file or directory");
  // The first call used up the pending update although the start failed, so a repeat finds nothing
  // and does not try the installer again.
  auto second = invoke("install_update", json::object());
  ASSERT_TRUE(second && second->ok);
  EXPECT_EQ(second->value, nullptr);
  EXPECT_TRUE(backend_->records("restart").empty());
  unsetenv("SYSTEMROOT");
}

TEST_F(UpdateMonitor, TwoInstallsInQuickSuccessionInstallOnce) {
  std::string package = make_zip({{"Tarvex_1.4.0_x64_en-US.msi", fake_msi(4 << 20)}});
  serve_release("1.4.0", peers->publish("tarvex-1.4.0.zip", package), "tarvex-1.4.0.zip");
  std::string empty_root = peers->dir / "no-windows";
  ::mkdir(empty_root.c_str(), 0755);
  setenv("SYSTEMROOT", empty_root.c_str(), 1);
  start(peers->settings(peers->host->url("/latest.json")));
  wait_monitor_end();
  ASSERT_NE(app_->try_state<update::PendingUpdate>(), nullptr);

  // Each call is handled by the program directly, on its own thread, as two requests would be.
  auto call = [this] {
    std::promise<shell::InvokeResponse> answer;
    auto fut = answer.get_future();
    shell::InvokeRequest req;
    req.command = "install_update";
    req.payload = json::object();
    req.window_label = req.webview_label = "main";
    req.origin = "tarvex://localhost";
    req.local = true;
    req.top_frame = true;
    // A promise can only be moved, so the shared pointer is what keeps the answering lambda
    // copyable. The future was taken earlier and stays tied to the same state after the move. A
    // second answer would make set_value throw.
    auto done = std::make_shared<std::promise<shell::InvokeResponse>>(std::move(answer));
    shell::Invoke invoke(app_->core(), req, [done](shell::InvokeResponse r) { done->set_value(std::move(r)); });
    update::install_update(invoke);
    return fut.get();
  };
  // launch::async forces a thread for each call; a deferred call would not run until its get(),
  // one after the other.
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  auto ra = a.get(), rb = b.get();
  // Whichever call takes the update gets the failed start as its error, and the other finds
  // nothing and gets null, so the sums are 1 and 1 in either order. Two errors would mean that
  // both had taken the same update.
  int errors = !ra.ok + !rb.ok, nulls = (ra.ok && ra.value.is_null()) + (rb.ok && rb.value.is_null());
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(nulls, 1);
  // The backend records the attempt even though the start fails, so one record means one try.
  EXPECT_EQ(backend_->records("spawn").size(), 1u) << "the installer start was tried once";
  unsetenv("SYSTEMROOT");
}

// The check in front of every call on a running shell: a refused call is answered with the
// ACL error and reaches no handler, logs nothing and changes nothing.
#include <atomic>
#include <mutex>

#include "fixture.hpp"
#include "shell/log.hpp"

namespace tarvex::testkit {
namespace {

// Every log record of the process, from the first test that installs it.
struct Recorder : shell::LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(shell::Level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(target) + ": " + std::string(message));
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

std::shared_ptr<Recorder> recorder() {
  static auto r = [] {
    auto rec = std::make_shared<Recorder>();
    shell::set_process_logger(rec, shell::Level::Trace);
    return rec;
  }();
  return r;
}

class Bridge : public CommandsTest {
 protected:
  void SetUp() override {
    start([this](shell::Builder& b) {
      b.invoke_handler([this](shell::Invoke& invoke) {
        host_calls++;
        invoke.resolve(invoke.command());
        return true;
      });
    });
  }
  std::atomic<int> host_calls{0};
};

TEST_F(Bridge, RefusedCallsReachNoHandlerAndChangeNothing) {
  auto log = recorder();
  auto before = backend().window("main")->state;
  auto records_before = backend().records().size();
  auto lines_before = log->size();
  struct Refused {
    std::string command;
    json args;
    std::string origin;
    std::string window = "main";
  };
  std::vector<Refused> refused = {
      {"plugin:window|set_size", {{"value", {{"width", 300}, {"height", 200}}}}, dashboard_origin()},
      {"plugin:window|set_position", {{"value", {{"x", 5}, {"y", 5}}}}, dashboard_origin()},
      {"plugin:window|hide", json::object(), dashboard_origin()},
      {"plugin:window|set_title", {{"value", "x"}}, dashboard_origin(), "other"},
      {"plugin:window|set_title", {{"value", "x"}}, "http://" + std::string(settings::kDashboardHost)},
      {"plugin:window|set_title", {{"value", "x"}}, "https://" + std::string(settings::kProductDomain)},
      {"plugin:window|set_size", {{"value", {{"width", 300}, {"height", 200}}}}, kLocalOrigin},
      {"plugin:log|log", {{"level", 3}, {"message", "x"}}, dashboard_origin()},
  };
  // The program's host commands, from the dashboard and from a subdomain of the product domain.
  for (const char* name : {"set_status", "attention", "version", "install_update"}) {
    for (const auto& origin : {dashboard_origin(), "https://cams." + std::string(settings::kProductDomain)})
      refused.push_back({name, {{"text", "From the dashboard"}}, origin});
  }
  for (const auto& c : refused) {
    auto r = call(c.command, c.args, c.origin, c.window);
    EXPECT_FALSE(r.ok) << c.command << " from " << c.origin;
    EXPECT_EQ(r.error, "Command " + c.command + " not allowed by ACL");
  }
  EXPECT_EQ(host_calls.load(), 0);
  EXPECT_EQ(backend().records().size(), records_before);
  EXPECT_EQ(log->size(), lines_before);
  auto after = backend().window("main")->state;
  EXPECT_EQ(after.title, before.title);
  EXPECT_EQ(after.inner_width, before.inner_width);
  EXPECT_EQ(after.visible, before.visible);
}

TEST_F(Bridge, AdmittedCallsReachTheirHandlers) {
  // The same change from local content reaches the window command (which exists, ungranted).
  EXPECT_EQ(error("plugin:window|set_size", {{"value", {{"width", 1000}, {"height", 700}}}}),
            "Command plugin:window|set_size not allowed by ACL");
  ok("plugin:window|set_title", {{"value", "From the dashboard"}});
  EXPECT_EQ(backend().window("main")->state.title, "From the dashboard");
  ok("plugin:window|set_title", {{"value", "From a subdomain"}},
     "https://cams." + std::string(settings::kProductDomain));
  EXPECT_EQ(backend().window("main")->state.title, "From a subdomain");
  // Host commands from local content reach the program's handler.
  for (const char* name : {"set_status", "attention", "version", "install_update"})
    EXPECT_EQ(ok(name, json::object(), kLocalOrigin), name);
  EXPECT_EQ(host_calls.load(), 4);
  // A granted identifier that nothing serves is the bridge's "not found".
  EXPECT_EQ(error("plugin:updater|check"), "Command plugin:updater|check not found");
}

TEST_F(Bridge, ArgumentErrorsAreTheBridgesTexts) {
  EXPECT_EQ(error("plugin:window|set_title"),
            "invalid args `value` for command `plugin:window|set_title`: command plugin:window|set_title missing "
            "required key value");
  EXPECT_EQ(error("plugin:window|set_title", {{"value", 5}}),
            "invalid args `value` for command `plugin:window|set_title`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace tarvex::testkit

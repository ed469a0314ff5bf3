// A shell on the headless backend with the program's capability and the command services,
// and calls as page script in `main` makes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "manifest/capability.hpp"
#include "shell/services/dialog/dialog.hpp"
#include "shell/services/notification/notification.hpp"
#include "shell/services/opener/opener.hpp"
#include "shell/services/process/process.hpp"
#include "support/headless_app.hpp"
#include "tarvex/settings.hpp"

namespace tarvex::testkit {

using shell::json;

// `call` compares a request's origin with this string to decide whether it counts as local
// content.
inline const std::string kLocalOrigin = "tarvex://localhost";
inline std::string dashboard_origin() { return std::string("https://") + settings::kDashboardHost; }

// googletest makes a new object for each test, so a test gets its own shell and its records start
// afresh. A subclass that needs its own handlers overrides SetUp and passes them to start().
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Builds the shell; `extra` may add services or handlers first.
  void start(const std::function<void(shell::Builder&)>& extra = {}) {
    // Kept as a member too, so a test can call the opener directly, past the bridge.
    opener_ = std::make_shared<shell::OpenerService>();
    builder_.service(std::make_shared<shell::NotificationService>())
        .service(std::make_shared<shell::ProcessService>())
        .service(opener_)
        .service(std::make_shared<shell::DialogService>());
    if (extra) extra(builder_);
    auto config = test_config();
    config.security.capabilities.push_back(manifest::dashboard_access());
    std::string error;
    app_ = start_headless(builder_, std::move(config), &error);
    // A fatal failure during SetUp makes googletest skip the test body, so tests may use app_
    // without checking it.
    ASSERT_TRUE(app_) << error;
  }

  shell::headless::HeadlessBackend& backend() { return app_->backend(); }

  shell::InvokeResponse call(const std::string& command, json args = json::object(),
                             const std::string& origin = dashboard_origin(), const std::string& window = "main") {
    shell::InvokeRequest r;
    r.command = command;
    r.payload = std::move(args);
    r.window_label = window;
    r.webview_label = window;
    r.origin = origin;
    // Derived from the origin alone: a test picks local or remote content by the origin it passes.
    r.local = origin == kLocalOrigin;
    r.top_frame = true;
    auto answer = backend().invoke(std::move(r));
    // ASSERT can't be used in a function that returns a value, so a missing answer is recorded as
    // a failure and replaced by an error response.
    EXPECT_TRUE(answer.has_value()) << command << " got no answer";
    return answer.value_or(shell::InvokeResponse::failure("no answer"));
  }

  // The answer's value; fails the test on an error.
  json ok(const std::string& command, json args = json::object(), const std::string& origin = dashboard_origin()) {
    auto r = call(command, std::move(args), origin);
    EXPECT_TRUE(r.ok) << command << ": " << r.error;
    return r.value;
  }

  std::string error(const std::string& command, json args = json::object(),
                    const std::string& origin = dashboard_origin()) {
    auto r = call(command, std::move(args), origin);
    EXPECT_FALSE(r.ok) << command << " answered " << r.value.dump();
    return r.error;
  }

  // Counts the records so far, so later checks in a test see running totals.
  std::size_t count(std::string_view what) { return backend().records(what).size(); }

  // Members are destroyed in reverse order: app_ goes before the opener and the builder.
  shell::Builder builder_;
  std::shared_ptr<shell::OpenerService> opener_;
  std::unique_ptr<HeadlessApp> app_;
};

}  // namespace tarvex::testkit

// The shell on the headless backend in a thread, and the log lines it wrote, for update tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/backend/headless/headless.hpp"
#include "shell/builder.hpp"
#include "shell/log.hpp"
#include "updater/update_host.hpp"

namespace tarvex::test {

struct LogLine {
  shell::Level level;
  std::string target, message;
};

// The process logger for the test process, at the program's Info threshold.
class LogCapture : public shell::LogSink {
 public:
  static LogCapture& install();
  void write(shell::Level level, std::string_view target, std::string_view message) override;
  std::vector<LogLine> lines() const;
  std::vector<LogLine> lines(std::string_view target) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

class HeadlessShell {
 public:
  // `backend`: a headless backend of the test's own making, or a plain one.
  HeadlessShell(shell::AppConfig config, std::vector<std::shared_ptr<shell::Service>> services,
                shell::SetupHandler setup = {}, shell::HostCommandHandler host = {},
                std::unique_ptr<shell::headless::HeadlessBackend> backend = nullptr);
  ~HeadlessShell();
  bool started() const { return app_.has_value(); }  // false: the build failed (a test failure is added)
  shell::headless::HeadlessBackend& backend() { return *backend_; }
  const shell::AppHandle& app() const { return *app_; }
  // A call from the program's local content in window `main`.
  std::optional<shell::InvokeResponse> invoke(const std::string& command, nlohmann::json args,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  shell::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::AppHandle> app_;
  std::thread loop_;
};

// A suite of tests sharing one update host; each test begins with no routes and no log lines.
class UpdateHostSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::install();
    peers = new UpdatePeers();
  }
  static void TearDownTestSuite() {
    delete peers;
    peers = nullptr;
  }
  void SetUp() override {
    LogCapture::install().clear();
    peers->host->set_routes(nlohmann::json::object());
  }

  static inline UpdatePeers* peers = nullptr;
};

// A config with the window `main` and the given updater settings.
shell::AppConfig update_test_config(const nlohmann::json& updater_settings, const std::string& version = "1.0.0");

}  // namespace tarvex::test

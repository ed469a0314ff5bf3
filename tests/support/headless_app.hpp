// Runs a shell on the headless backend in a thread of the test, as the program's main
// thread would, and gives the test the backend to drive it and read back its records.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "shell/backend/headless/headless.hpp"
#include "shell/builder.hpp"

namespace tarvex::testkit {

// One window `main` (hidden, 1280 x 820) and an identifier of the tests' own.
inline shell::AppConfig test_config() {
  shell::AppConfig c;
  c.product_name = "Tarvex Didoza";
  c.version = "1.0.0";
  c.identifier = "com.tarvexcompany.vision";
  c.package_name = "tarvex-vision-desktop";
  shell::WindowConfig w;
  w.label = "main";
  w.title = "Tarvex Didoza";
  w.url = "https://app.tarvex.example/";
  w.width = 1280;
  w.height = 820;
  w.min_width = 960;
  w.min_height = 600;
  w.visible = false;
  c.windows.push_back(w);
  c.default_window_icon = shell::Image{2, 2, std::vector<std::uint8_t>(16, 200)};
  return c;
}

class HeadlessApp {
 public:
  HeadlessApp(shell::Shell shell, shell::headless::HeadlessBackend* backend)
      : shell_(std::move(shell)), backend_(backend) {
    loop_ = std::thread([this] {
      int code = shell_.run_return();
      exit_code_.set_value(code);
    });
    exit_future_ = exit_code_.get_future().share();
  }
  ~HeadlessApp() {
    if (exit_future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) app().exit(0);
    loop_.join();
  }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  shell::headless::HeadlessBackend& backend() { return *backend_; }
  shell::AppHandle app() const { return shell_.handle(); }
  // The loop's exit code, once it has ended.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (exit_future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return exit_future_.get();
  }

 private:
  shell::Shell shell_;
  shell::headless::HeadlessBackend* backend_;
  std::promise<int> exit_code_;
  std::shared_future<int> exit_future_;
  std::thread loop_;
};

// Builds the shell on a new headless backend and starts its loop; by default waits until
// setup has run. A failed build gives null and the error in `error`.
inline std::unique_ptr<HeadlessApp> start_headless(shell::Builder& builder, shell::AppConfig config,
                                                   std::string* error = nullptr,
                                                   const std::function<void(shell::headless::HeadlessBackend&)>& prepare = {}) {
  auto backend = std::make_unique<shell::headless::HeadlessBackend>();
  auto* raw = backend.get();
  if (prepare) prepare(*raw);
  auto shell = builder.build(std::move(config), std::move(backend));
  if (!shell) {
    if (error) *error = shell.error().message;
    return nullptr;
  }
  auto app = std::make_unique<HeadlessApp>(std::move(shell).value(), raw);
  raw->wait_ready();
  return app;
}

}  // namespace tarvex::testkit

/*
 * Runs the shell on a headless backend in its own thread, so that a test can send it commands and
 * read the log lines it wrote. The constructor builds the app, starts the loop thread and waits
 * for the backend to be ready; invoke() then passes requests to that backend, and the destructor
 * tells the app to exit before joining the thread. The log sink is one object for the process,
 * written and read under one mutex.
 */
#include "updater/headless_shell.hpp"

#include <gtest/gtest.h>

namespace tarvex::test {

LogCapture& LogCapture::install() {
  // The static's initializer runs once, so later calls return the same sink without registering a
  // logger again.
  static std::shared_ptr<LogCapture> capture = [] {
    auto c = std::make_shared<LogCapture>();
    shell::set_process_logger(c, shell::Level::Info);
    return c;
  }();
  return *capture;
}

void LogCapture::write(shell::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.push_back({level, std::string(target), std::string(message)});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<LogLine> LogCapture::lines(std::string_view target) const {
  std::vector<LogLine> out;
  // lines() locks and returns a copy; holding mu_ here too would deadlock, since std::mutex is not
  // recursive.
  for (auto& l : lines())
    if (l.target == target) out.push_back(l);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

HeadlessShell::HeadlessShell(shell::AppConfig config, std::vector<std::shared_ptr<shell::Service>> services,
                             shell::SetupHandler setup, shell::HostCommandHandler host,
                             std::unique_ptr<shell::headless::HeadlessBackend> backend) {
  if (!backend) backend = std::make_unique<shell::headless::HeadlessBackend>();
  // Taken before build() receives the owning pointer; invoke() and backend() go through this one
  // afterwards.
  backend_ = backend.get();
  shell::Builder builder;
  for (auto& s : services) builder.service(s);
  if (setup) builder.setup(std::move(setup));
  if (host) builder.invoke_handler(std::move(host));
  auto built = builder.build(std::move(config), std::move(backend));
  if (!built) {
    ADD_FAILURE() << built.error().message;
    return;
  }
  app_ = built.value().handle();
  loop_ = std::thread([shell = built.value()]() mutable { (void)shell.run_return(); });
  if (!backend_->wait_ready()) ADD_FAILURE() << "the headless loop did not become ready";
}

HeadlessShell::~HeadlessShell() {
  // After a failed build app_ is empty and no thread was started, so both steps are skipped.
  if (app_) app_->exit(0);
  if (loop_.joinable()) loop_.join();
}

std::optional<shell::InvokeResponse> HeadlessShell::invoke(const std::string& command, nlohmann::json args,
                                                           std::chrono::milliseconds timeout) {
  shell::InvokeRequest req;
  req.command = command;
  req.payload = std::move(args);
  req.window_label = "main";
  req.webview_label = "main";
  req.origin = "tarvex://localhost";
  req.local = true;
  req.top_frame = true;
  return backend_->invoke(std::move(req), timeout);
}

shell::AppConfig update_test_config(const nlohmann::json& updater_settings, const std::string& version) {
  shell::AppConfig c;
  c.product_name = "Tarvex Didoza";
  c.version = version;
  c.identifier = "com.tarvexcompany.vision.test";
  c.package_name = "tarvex-vision-desktop";
  shell::WindowConfig w;
  w.label = "main";
  w.title = "Tarvex Didoza";
  w.url = "https://localhost/";
  w.visible = false;
  c.windows = {w};
  shell::Capability cap;
  cap.identifier = "update-tests";
  cap.windows = {"main"};
  cap.local = true;
  cap.permissions = {"core:default", "updater:default"};
  c.security.capabilities = {cap};
  // Null settings leave the plugin entry out, which differs from an entry with empty settings.
  if (!updater_settings.is_null()) c.plugins["updater"] = updater_settings;
  return c;
}

}  // namespace tarvex::test

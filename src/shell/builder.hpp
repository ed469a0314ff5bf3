// Composing the shell: services in order, the program's three handlers, then build and run.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/invoke.hpp"
#include "shell/result.hpp"
#include "shell/service.hpp"

namespace tarvex::shell {

class Backend;

// Returns whether it handled the call; a handled call is answered by the handler.
using HostCommandHandler = std::function<bool(Invoke&)>;
using SetupHandler = std::function<Status(const AppHandle&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

class Shell {
 public:
  explicit Shell(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on the calling thread; at ready creates the declared windows and
  // calls setup. Returns the exit code once an exit was requested (after the services'
  // exit hooks). A failed window creation or setup ends the process fail-fast.
  int run_return();
  // run_return(), then ends the process with its code.
  [[noreturn]] void run();

 private:
  std::shared_ptr<detail::Core> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& service(std::shared_ptr<Service> service);
  Builder& invoke_handler(HostCommandHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  // The backend chosen at build time, or one given (tests give the headless backend).
  Result<Shell> build(AppConfig config);
  Result<Shell> build(AppConfig config, std::unique_ptr<Backend> backend);

 private:
  std::vector<std::shared_ptr<Service>> services_;
  HostCommandHandler invoke_handler_;
  SetupHandler setup_;
  WindowEventHandler window_event_;
};

// The backend this build was made with (gtk, or headless when none other is built).
std::unique_ptr<Backend> make_default_backend();

}  // namespace tarvex::shell

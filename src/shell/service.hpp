// Shell services: started in registration order when the shell is built.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/result.hpp"
#include "shell/window.hpp"

namespace tarvex::shell {

using CommandHandler = std::function<void(Invoke&)>;

// Commands by full identifier ("plugin:window|set_title").
class CommandRegistry {
 public:
  void add(std::string identifier, CommandHandler handler) { commands_[std::move(identifier)] = std::move(handler); }
  const CommandHandler* find(std::string_view identifier) const {
    auto it = commands_.find(std::string(identifier));
    return it == commands_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, CommandHandler>& all() const { return commands_; }

 private:
  std::map<std::string, CommandHandler> commands_;
};

class Service {
 public:
  virtual ~Service() = default;
  // Used as the log target of the service and in start errors.
  virtual std::string_view name() const = 0;
  // Called once, in registration order, when the shell is built (before the loop runs),
  // or at registration for a service registered later. An error fails the build.
  virtual Status start(const AppHandle& app) = 0;
  // Commands the service answers for page script.
  virtual void register_commands(CommandRegistry& /*registry*/) {}
  // On the loop thread, after a window and its web view are created and before setup.
  virtual void on_window_created(const Window& /*window*/) {}
  // On the loop thread, for every window event, before the program's handler sees it.
  virtual void on_window_event(const Window& /*window*/, const WindowEvent& /*event*/) {}
  // On the loop thread, when the page of a web view went away (navigation, reload, crash).
  virtual void on_page_gone(const std::string& /*page*/) {}
  // On the loop thread, after the loop has ended, before the process ends.
  virtual void on_exit(const AppHandle& /*app*/) {}
};

}  // namespace tarvex::shell

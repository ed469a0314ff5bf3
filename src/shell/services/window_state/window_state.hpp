// Window state across runs: applied when a window is created, saved on request and at exit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/service.hpp"
#include "shell/window.hpp"

namespace tarvex::shell {

struct WindowStateSettings {
  std::uint32_t state_flags = kStateSize | kStatePosition | kStateMaximized;  // tracked and applied
  std::string filename = ".window-state.json";  // in <config>/<identifier>/
  std::vector<std::string> denylist;
};

class WindowStateService : public Service {
 public:
  explicit WindowStateService(WindowStateSettings settings);
  ~WindowStateService() override;
  std::string_view name() const override { return "window-state"; }
  Status start(const AppHandle& app) override;
  void register_commands(CommandRegistry& registry) override;
  void on_window_created(const Window& window) override;
  void on_window_event(const Window& window, const WindowEvent& event) override;
  void on_exit(const AppHandle& app) override;

  // Writes the file now with the given kinds of every window.
  Status save_window_state(std::uint32_t flags);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvex::shell

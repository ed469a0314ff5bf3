// The process service and its commands for page script.
#pragma once

#include "shell/service.hpp"

namespace tarvex::shell {

// Keeps no state: its commands are the whole service.
class ProcessService : public Service {
 public:
  std::string_view name() const override { return "process"; }
  Status start(const AppHandle& /*app*/) override { return {}; }
  void register_commands(CommandRegistry& registry) override;
};

}  // namespace tarvex::shell

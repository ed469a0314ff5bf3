// The dialog service and its commands for page script.
#pragma once

#include <memory>

#include "shell/service.hpp"

namespace tarvex::shell {

class DialogService : public Service {
 public:
  DialogService();
  ~DialogService() override;
  std::string_view name() const override { return "dialog"; }
  Status start(const AppHandle& app) override;
  void register_commands(CommandRegistry& registry) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvex::shell

// The notification service and its commands for page script.
#pragma once

#include <memory>

#include "shell/service.hpp"

namespace tarvex::shell {

class NotificationService : public Service {
 public:
  NotificationService();
  ~NotificationService() override;
  std::string_view name() const override { return "notification"; }
  Status start(const AppHandle& app) override;
  void register_commands(CommandRegistry& registry) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvex::shell

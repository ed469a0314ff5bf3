// The notification service and its commands for page script.
#pragma once

#include <memory>

#include "shell/service.hpp"

namespace tarvex::shell {

// A notification's click brings its window forward and reaches the page that made it, as long
// as that page is still there.
class NotificationService : public Service {
 public:
  NotificationService();
  std::string_view name() const override { return "notification"; }
  Status start(const AppHandle& /*app*/) override { return {}; }
  void register_commands(CommandRegistry& registry) override;
  void on_page_gone(const std::string& page) override;

  struct Pages;

 private:
  std::shared_ptr<Pages> pages_;
};

}  // namespace tarvex::shell

// The opener service: addresses opened with the system's default handler.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/service.hpp"

namespace tarvex::shell {

class OpenerService : public Service {
 public:
  OpenerService();
  ~OpenerService() override;
  std::string_view name() const override { return "opener"; }
  Status start(const AppHandle& app) override;
  void register_commands(CommandRegistry& registry) override;

  // For the program: opens `url` (http, https, mailto, tel) with the default handler.
  Status open_url(const std::string& url);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvex::shell

// One running instance per identifier and user: a second start hands over and ends with 0.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/service.hpp"

namespace tarvex::shell {

// Called on the loop thread of the running instance with the second start's arguments and
// working directory.
using SecondInstanceCallback =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

class SingleInstanceService : public Service {
 public:
  explicit SingleInstanceService(SecondInstanceCallback callback);
  ~SingleInstanceService() override;
  std::string_view name() const override { return "single-instance"; }
  // In a second start: hands over, waits at most 10000 ms, ends the process with 0.
  Status start(const AppHandle& app) override;
  void on_exit(const AppHandle& app) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvex::shell

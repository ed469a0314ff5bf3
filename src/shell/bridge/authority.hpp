// The command bridge's permission check, built from the capabilities of the config.
// Runs for every call before any command or the program's handler sees it.
#pragma once

#include <memory>
#include <string>

#include "shell/config.hpp"
#include "shell/invoke.hpp"

namespace tarvex::shell {

class Authority {
 public:
  explicit Authority(const SecurityConfig& security);
  ~Authority();
  Authority(Authority&&) noexcept;
  Authority& operator=(Authority&&) noexcept;

  // `host_command`: the name is not a shell command ("plugin:..."), so it is the program's.
  bool allowed(const InvokeRequest& request, bool host_command) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::shell

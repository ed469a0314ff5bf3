// PendingUpdate: a downloaded, verified release waiting for install_update. In memory only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shell/services/updater/updater.hpp"

namespace tarvex::update {

struct PendingUpdate {
  std::mutex mutex;
  // The release description as the check returned it, and the package bytes.
  std::optional<std::pair<shell::Release, std::vector<std::uint8_t>>> update;
};

}  // namespace tarvex::update

// The update service: release manifest, download with signature check, installer hand-off.
// Settings come from config().plugins["updater"]: {"endpoints": [url], "pubkey": base64,
// "windows": {"installMode": "passive"}}.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"
#include "shell/service.hpp"

namespace tarvex::shell {

struct Release {
  std::string version;  // the offered version's text
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file
  std::string target;     // the platform key that was used
  nlohmann::json raw;     // the release manifest as received
};

class Updater {
 public:
  virtual ~Updater() = default;
  // None: no newer release.
  virtual Result<std::optional<Release>> check() = 0;
  // The verified package bytes. `on_chunk(chunk_length, content_length)` and `on_finish()` may be empty.
  virtual Result<std::vector<std::uint8_t>> download(
      const Release& release,
      std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
      std::function<void()> on_finish) = 0;
  // Verifies again, writes and starts the installer; on this platform the process then ends with 0.
  virtual Status install(const Release& release, const std::vector<std::uint8_t>& bytes) = 0;
};

class UpdaterService : public Service {
 public:
  UpdaterService();
  ~UpdaterService() override;
  std::string_view name() const override { return "updater"; }
  Status start(const AppHandle& app) override;
  void register_commands(CommandRegistry& registry) override;

  // An updater from the settings and the current version, or the reason there is none.
  Result<std::shared_ptr<Updater>> updater();
  // Why this copy does not update itself (installed by the system's package manager, which
  // updates it), or none.
  static std::optional<std::string> updated_elsewhere();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvex::shell

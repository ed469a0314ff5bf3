// The log service: the process-wide logger writing to standard output and one bounded file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/log.hpp"
#include "shell/service.hpp"

namespace tarvex::shell {

struct LogSettings {
  Level threshold = Level::Info;                   // for every target
  bool to_stdout = true;
  std::optional<std::filesystem::path> folder;     // default: <local data>/<identifier>/logs
  std::optional<std::string> file_name;            // default: <product name>, extension ".log"
  std::uintmax_t max_file_size = 40000;            // a full file is deleted and begun afresh
};

// Opens the file as the service does (deleting a full one) and makes it the process logger.
// `identifier` and `product_name` stand in for the manifest's when the settings leave the
// folder or the file name open.
Status open_process_log(const LogSettings& settings, const std::string& identifier,
                        const std::string& product_name);

class LogService : public Service {
 public:
  explicit LogService(LogSettings settings);
  ~LogService() override;
  std::string_view name() const override { return "log"; }
  // Opens the file (deleting a full one) and becomes the process logger.
  Status start(const AppHandle& app) override;

 private:
  LogSettings settings_;
};

}  // namespace tarvex::shell

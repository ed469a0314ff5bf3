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

class LogService : public Service {
 public:
  explicit LogService(LogSettings settings);
  ~LogService() override;
  std::string_view name() const override { return "log"; }
  // Opens the file (deleting a full one) and becomes the process logger.
  Status start(const AppHandle& app) override;

 private:
  struct Impl;
  LogSettings settings_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvex::shell

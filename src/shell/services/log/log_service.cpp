#include "shell/services/log/log_service.hpp"

#include "shell/app.hpp"
#include "shell/paths.hpp"
#include "shell/services/log/log_writer.hpp"

namespace tarvex::shell {

struct LogService::Impl {
  std::shared_ptr<logfile::Writer> writer;
};

LogService::LogService(LogSettings settings) : settings_(std::move(settings)), impl_(std::make_shared<Impl>()) {}

LogService::~LogService() = default;

Status LogService::start(const AppHandle& app) {
  const AppConfig& config = app.config();

  std::filesystem::path folder;
  if (settings_.folder) {
    folder = *settings_.folder;
  } else {
    auto data = paths::local_data_dir();
    if (!data) return make_error("the log folder cannot be found: " + data.error().message);
    if (config.identifier.empty()) return make_error("the log folder cannot be found: the identifier is empty");
    folder = data.value() / config.identifier / "logs";
  }
  const std::string stem = settings_.file_name.value_or(config.product_name);
  if (stem.empty()) return make_error("the log file has no name: the product name is empty");

  logfile::WriterOptions options;
  options.file = folder / (stem + ".log");
  options.threshold = settings_.threshold;
  options.to_stdout = settings_.to_stdout;
  options.max_file_size = settings_.max_file_size;
  auto writer = logfile::Writer::open(std::move(options));
  if (!writer) return writer.error();

  if (!set_process_logger(writer.value(), settings_.threshold))
    return make_error("another logger is already the process logger");
  impl_->writer = std::move(writer.value());
  return ok_status();
}

}  // namespace tarvex::shell

// Kept apart from the service so that a program without the core can open the same log.
#include "shell/paths.hpp"
#include "shell/services/log/log_service.hpp"
#include "shell/services/log/log_writer.hpp"

namespace tarvex::shell {

Status open_process_log(const LogSettings& settings, const std::string& identifier,
                        const std::string& product_name) {
  std::filesystem::path folder;
  if (settings.folder) {
    folder = *settings.folder;
  } else {
    auto data = paths::local_data_dir();
    if (!data) return make_error("the log folder cannot be found: " + data.error().message);
    if (identifier.empty()) return make_error("the log folder cannot be found: the identifier is empty");
    folder = data.value() / identifier / "logs";
  }
  const std::string stem = settings.file_name.value_or(product_name);
  if (stem.empty()) return make_error("the log file has no name: the product name is empty");

  logfile::WriterOptions options;
  options.file = folder / (stem + ".log");
  options.threshold = settings.threshold;
  options.to_stdout = settings.to_stdout;
  options.max_file_size = settings.max_file_size;
  auto writer = logfile::Writer::open(std::move(options));
  if (!writer) return writer.error();

  // The process logger keeps the writer alive.
  if (!set_process_logger(writer.value(), settings.threshold))
    return make_error("another logger is already the process logger");
  return ok_status();
}

}  // namespace tarvex::shell

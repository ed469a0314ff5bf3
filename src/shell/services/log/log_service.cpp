/*
 * Binds the process log to the service's life: construction only stores the settings, and start
 * opens the log.
 */
#include "shell/services/log/log_service.hpp"

#include "shell/app.hpp"

namespace tarvex::shell {

LogService::LogService(LogSettings settings) : settings_(std::move(settings)) {}

LogService::~LogService() = default;

Status LogService::start(const AppHandle& app) {
  return open_process_log(settings_, app.config().identifier, app.config().product_name);
}

}  // namespace tarvex::shell

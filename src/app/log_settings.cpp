#include "app/log_settings.hpp"

namespace tarvex::app {

shell::LogSettings log_settings() {
  shell::LogSettings settings;
  settings.threshold = shell::Level::Info;
  settings.to_stdout = true;
  settings.folder.reset();     // <local data>/<identifier>/logs
  settings.file_name.reset();  // the product name
  settings.max_file_size = 40000;
  return settings;
}

}  // namespace tarvex::app

// The program's whole identity and configuration, compiled in.
#pragma once

#include <string>

#include "shell/config.hpp"
#include "shell/result.hpp"

namespace tarvex::manifest {

inline constexpr const char* kProductName = "Tarvex Didoza";
inline constexpr const char* kAppIdentifier = "com.tarvexcompany.vision";
inline constexpr const char* kPackageName = "tarvex-vision-desktop";
inline constexpr const char* kPackageDescription =
    "Tarvex Didoza for Windows and macOS: live cameras, link status and alerts for every location.";
inline constexpr const char* kCompanyName = "Tarvex Company";
inline constexpr const char* kMainLabel = "main";
// A desktop Chrome 124 on 64-bit Windows 10 and the product token; the token's version is
// written out, not derived from the product version.
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36 TarvexVisionDesktop/1.0.0";

struct AppManifest {
  std::string product_name;
  std::string product_version;
  std::string app_identifier;
  std::string dashboard_url;
  shell::WindowConfig window;
  shell::AppConfig config;  // the whole record handed to the shell
};

// Builds the manifest (reads the program's own icon set, nothing else).
AppManifest build_app_manifest();

// The default window icon from the embedded icon set at the system's large-icon size
// (32 for a size below 1).
shell::Result<shell::Image> load_default_window_icon(int large_icon_size);

}  // namespace tarvex::manifest

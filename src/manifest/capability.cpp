/*
 * Builds the capability record that build_app_manifest puts into the security configuration, tying
 * one window label, the local page and two https URL patterns to a list of permissions.
 */
#include "manifest/capability.hpp"

#include <string>

#include "tarvex/settings.hpp"

namespace tarvex::manifest {

shell::Capability dashboard_access() {
  shell::Capability cap;
  cap.identifier = "dashboard-access";
  cap.description = "What the dashboard and the program's own local page may call in the main window.";
  // Must equal kMainLabel, the label given to the configured window; otherwise that window would
  // get none of these permissions.
  cap.windows = {"main"};
  cap.local = true;
  cap.remote_urls = {
      std::string("https://") + settings::kDashboardHost + "/*",
      std::string("https://*.") + settings::kProductDomain + "/*",
  };
  // Window changes beyond the default set need their own entry here.
  cap.permissions = {
      // The core default set: path, event, window, webview, app, image, resources, menu, tray.
      "core:default",
      // Of the window's changes, only these.
      "core:window:allow-set-title",
      "core:window:allow-show",
      "core:window:allow-set-focus",
      "core:window:allow-minimize",
      "core:window:allow-unminimize",
      "core:window:allow-toggle-maximize",
      "core:window:allow-set-fullscreen",
      "core:window:allow-request-user-attention",
      "notification:default",
      "dialog:allow-message",
      "opener:allow-open-url",
      "process:allow-restart",
      "updater:default",
  };
  return cap;
}

}  // namespace tarvex::manifest

// What a program declares to the shell: identity, windows, security policy, service
// settings, embedded content and the default window icon. Constant once built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/image.hpp"

namespace tarvex::shell {

using json = nlohmann::json;

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;         // start address
  std::string user_agent;  // empty: the engine's own
  double width = 800;      // inner size, logical pixels
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;  // not declared: centred
  bool center = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool maximized = false, visible = true, focus = true, fullscreen = false;
  bool decorations = true, shadow = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true;  // native interception of dropped files
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool javascript_enabled = true;
  std::optional<std::string> proxy_url;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;  // local content scheme
  bool autofill = true;
  bool create = true;  // created when the event loop is ready
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;   // window label patterns
  std::vector<std::string> webviews;  // web view label patterns
  bool local = true;                  // local content admitted
  std::vector<std::string> remote_urls;  // URL patterns
  std::vector<std::string> permissions;  // permission identifiers ("core:window:default", "dialog:allow-message")
};

struct SecurityConfig {
  std::optional<std::string> csp;  // none: local content has no policy header
  bool freeze_prototype = false;
  bool asset_protocol = false;
  bool isolation = false;
  bool with_global_api = true;
  std::vector<Capability> capabilities;
};

// One file of local content, stored Brotli-compressed in the program.
struct EmbeddedAsset {
  std::string key;   // "/index.html"
  std::string mime;  // "text/html"
  std::span<const std::uint8_t> brotli;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::vector<std::string> authors;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  json plugins = json::object();  // per-service settings, e.g. plugins["updater"]
  std::vector<EmbeddedAsset> assets;
  std::optional<Image> default_window_icon;
  // The same icon as PNG files, one for each size the program carries, smallest first: a
  // backend decodes those it needs (the Linux tray's pixels, for panels of any size and scale).
  std::vector<std::span<const std::uint8_t>> default_icon_files;
};

}  // namespace tarvex::shell

#include "manifest/manifest.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "manifest/capability.hpp"
#include "tarvex/settings.hpp"

// Declared outside the namespace to match the global definitions. Without extern, a const at this
// scope would have internal linkage.
extern const std::span<const std::uint8_t> tarvex_icon_16_png;
extern const std::span<const std::uint8_t> tarvex_icon_24_png;
extern const std::span<const std::uint8_t> tarvex_icon_32_png;
extern const std::span<const std::uint8_t> tarvex_icon_48_png;
extern const std::span<const std::uint8_t> tarvex_icon_64_png;
extern const std::span<const std::uint8_t> tarvex_icon_256_png;
extern const std::span<const std::uint8_t> tarvex_fallback_page_br;

namespace tarvex::manifest {
namespace {

// Keeps the address of the span, not a copy: the spans are defined elsewhere, and their
// initialisation order relative to this table is not fixed. They are read only when an icon is
// loaded.
struct IconEntry {
  int size;
  const std::span<const std::uint8_t>* png;
};

// Sizes must ascend, because the lookup stops at the first entry that is large enough and falls
// back on the last as the largest.
const std::array<IconEntry, 6> kIcons = {{{16, &tarvex_icon_16_png},
                                          {24, &tarvex_icon_24_png},
                                          {32, &tarvex_icon_32_png},
                                          {48, &tarvex_icon_48_png},
                                          {64, &tarvex_icon_64_png},
                                          {256, &tarvex_icon_256_png}}};

// Box filter: every target pixel averages the source pixels it covers.
shell::Image scale(const shell::Image& src, std::uint32_t size) {
  if (src.width == size && src.height == size) return src;
  shell::Image out{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  for (std::uint32_t y = 0; y < size; ++y) {
    // Source rows y0 up to but excluding y1 feed target row y. From 48 to 32, row 1 takes rows 1
    // and 2 (48/32 = 1, 96/32 = 3). When enlarging, both bounds can coincide: from 256 to 512, row
    // 0 gives 0 and 0, and max raises the end to 1 so that at least one row is read.
    std::uint32_t y0 = y * src.height / size, y1 = std::max(y0 + 1, (y + 1) * src.height / size);
    for (std::uint32_t x = 0; x < size; ++x) {
      std::uint32_t x0 = x * src.width / size, x1 = std::max(x0 + 1, (x + 1) * src.width / size);
      std::uint64_t acc[4] = {0, 0, 0, 0};
      std::uint64_t n = 0;
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        for (std::uint32_t sx = x0; sx < x1; ++sx) {
          const auto* p = &src.rgba[(static_cast<std::size_t>(sy) * src.width + sx) * 4];
          for (int c = 0; c < 4; ++c) acc[c] += p[c];
          ++n;
        }
      }
      auto* q = &out.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      // n is at least 1 because both ranges hold at least one pixel. The division drops the
      // fraction, and an average of bytes fits a byte.
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>(acc[c] / n);
    }
  }
  return out;
}

}  // namespace

shell::Result<shell::Image> load_default_window_icon(int large_icon_size) {
  const int size = large_icon_size < 1 ? 32 : large_icon_size;
  // The exact size, else the smallest larger one scaled down, else the largest scaled up.
  const IconEntry* pick = &kIcons.back();
  for (const auto& e : kIcons) {
    // A request for 20 stops at 24 and is scaled down; 300 matches no entry, keeps 256 and is
    // scaled up.
    if (e.size >= size) {
      pick = &e;
      break;
    }
  }
  std::vector<std::uint8_t> bytes(pick->png->begin(), pick->png->end());
  auto decoded = shell::decode_image(bytes);
  if (!decoded) {
    return shell::make_error("failed to load the default window icon from the application icon resource: " +
                             decoded.error().message);
  }
  return scale(decoded.value(), static_cast<std::uint32_t>(size));
}

AppManifest build_app_manifest() {
  AppManifest m;
  m.product_name = kProductName;
  m.product_version = settings::kProductVersion;
  m.app_identifier = kAppIdentifier;
  m.dashboard_url = settings::kDashboardUrl;

  shell::WindowConfig& w = m.window;
  w.label = kMainLabel;
  w.title = kProductName;
  w.url = m.dashboard_url;
  w.user_agent = kUserAgent;
  w.width = 1280;
  w.height = 820;
  w.min_width = 960;
  w.min_height = 600;
  w.center = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.maximized = false;
  w.visible = false;  // shown shortly after start
  w.focus = true;
  w.fullscreen = false;
  w.decorations = true;
  w.shadow = true;
  w.transparent = false;
  w.always_on_top = w.always_on_bottom = false;
  w.content_protected = false;
  w.skip_taskbar = false;
  w.drag_drop_enabled = false;  // dropped files reach the page as HTML events
  w.zoom_hotkeys_enabled = true;
  w.incognito = false;
  w.proxy_url.reset();
  w.browser_extensions_enabled = false;
  w.javascript_enabled = true;
  w.use_https_scheme = false;
  w.autofill = true;
  w.create = true;

  shell::AppConfig& c = m.config;
  c.product_name = m.product_name;
  c.version = m.product_version;
  c.identifier = m.app_identifier;
  c.package_name = kPackageName;
  c.description = kPackageDescription;
  c.authors = {kCompanyName};
  c.windows = {w};
  c.security.csp.reset();
  c.security.freeze_prototype = false;
  c.security.asset_protocol = false;
  c.security.isolation = false;
  c.security.with_global_api = true;
  c.security.capabilities = {dashboard_access()};
  c.plugins["updater"] = {
      {"endpoints", {settings::kUpdateEndpoint}},
      {"pubkey", settings::kUpdatePubkey},
      {"windows", {{"installMode", "passive"}}},
  };
  c.assets.push_back(shell::EmbeddedAsset{"/index.html", "text/html", tarvex_fallback_page_br});
  // Linux has no system metric for it: the large icon is 32 px there.
  auto icon = load_default_window_icon(32);
  if (icon) c.default_window_icon = std::move(icon).value();
  for (const auto& e : kIcons) c.default_icon_files.push_back(*e.png);
  return m;
}

}  // namespace tarvex::manifest

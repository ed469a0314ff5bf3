// The compiled-in manifest: identity, window, security policy, update settings, icons.
#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "tarvex/settings.hpp"

namespace tarvex {
namespace {

TEST(Manifest, IdentityWindowAndPolicyValues) {
  const auto m = manifest::build_app_manifest();
  const auto& c = m.config;
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  struct Row {
    const char* field;
    std::string actual;
    std::string expected;
  };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  const std::vector<Row> rows = {
      {"product_name", m.product_name, "Tarvex Didoza"},
      {"config product_name", c.product_name, "Tarvex Didoza"},
      {"product_version", m.product_version, "1.0.0"},
      {"app_identifier", m.app_identifier, "com.tarvexcompany.vision"},
      {"package_name", c.package_name, "tarvex-vision-desktop"},
      {"package_description", c.description,
       "Tarvex Didoza for Windows and macOS: live cameras, link status and alerts for every location."},
      {"dashboard_url", m.dashboard_url, settings::kDashboardUrl},
      {"label", w.label, "main"},
      {"title", w.title, "Tarvex Didoza"},
      {"start address", w.url, settings::kDashboardUrl},
      {"user agent", w.user_agent,
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
       "Safari/537.36 TarvexVisionDesktop/1.0.0"},
      {"size", std::to_string(int(w.width)) + "x" + std::to_string(int(w.height)), "1280x820"},
      {"min size", std::to_string(int(*w.min_width)) + "x" + std::to_string(int(*w.min_height)), "960x600"},
      {"max size", b(w.max_width.has_value() || w.max_height.has_value()), "false"},
      {"position declared", b(w.x.has_value() || w.y.has_value()), "false"},
      {"centred", b(w.center), "true"},
      {"resizable/maximizable/minimizable/closable", b(w.resizable && w.maximizable && w.minimizable && w.closable), "true"},
      {"maximized", b(w.maximized), "false"},
      {"visible", b(w.visible), "false"},
      {"focus", b(w.focus), "true"},
      {"fullscreen", b(w.fullscreen), "false"},
      {"decorations", b(w.decorations), "true"},
      {"shadow", b(w.shadow), "true"},
      {"transparent", b(w.transparent), "false"},
      {"always on top/bottom", b(w.always_on_top || w.always_on_bottom), "false"},
      {"content protected", b(w.content_protected), "false"},
      {"skip taskbar", b(w.skip_taskbar), "false"},
      {"native drop interception", b(w.drag_drop_enabled), "false"},
      {"zoom hotkeys", b(w.zoom_hotkeys_enabled), "true"},
      {"incognito", b(w.incognito), "false"},
      {"proxy", b(w.proxy_url.has_value()), "false"},
      {"extensions", b(w.browser_extensions_enabled), "false"},
      {"script", b(w.javascript_enabled), "true"},
      {"https local scheme", b(w.use_https_scheme), "false"},
      {"autofill", b(w.autofill), "true"},
      {"created at start", b(w.create), "true"},
      {"csp", b(c.security.csp.has_value()), "false"},
      {"freeze prototype", b(c.security.freeze_prototype), "false"},
      {"asset protocol", b(c.security.asset_protocol), "false"},
      {"isolation", b(c.security.isolation), "false"},
      {"global api", b(c.security.with_global_api), "true"},
      {"capabilities", std::to_string(c.security.capabilities.size()), "1"},
      {"capability id", c.security.capabilities.at(0).identifier, "dashboard-access"},
      {"update endpoints", c.plugins["updater"]["endpoints"].dump(), nlohmann::json::array({settings::kUpdateEndpoint}).dump()},
      {"update pubkey", c.plugins["updater"]["pubkey"].get<std::string>(), settings::kUpdatePubkey},
      {"installer mode", c.plugins["updater"]["windows"]["installMode"].get<std::string>(), "passive"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.actual, r.expected) << r.field;
  EXPECT_EQ(std::string(manifest::kUserAgent).size(), 137u);
}

TEST(Manifest, DefaultWindowIconIsLoadedAtTheLargeIconSize) {
  struct Case {
    int metric;
    std::uint32_t size;
  };
  for (const auto& c : std::vector<Case>{{0, 32}, {-5, 32}, {32, 32}, {48, 48}, {40, 40}, {300, 300}}) {
    auto icon = manifest::load_default_window_icon(c.metric);
    ASSERT_TRUE(icon) << c.metric;
    EXPECT_EQ(icon.value().width, c.size);
    EXPECT_EQ(icon.value().height, c.size);
    EXPECT_EQ(icon.value().rgba.size(), std::size_t(c.size) * c.size * 4);
  }
  const auto m = manifest::build_app_manifest();
  ASSERT_TRUE(m.config.default_window_icon);
  EXPECT_EQ(m.config.default_window_icon->width, 32u);
  // Not blank: the icon has opaque and transparent pixels.
  const auto& px = m.config.default_window_icon->rgba;
  bool opaque = false, clear = false;
  for (std::size_t i = 3; i < px.size(); i += 4) {
    opaque |= px[i] == 255;
    clear |= px[i] == 0;
  }
  EXPECT_TRUE(opaque && clear);
}

}  // namespace
}  // namespace tarvex

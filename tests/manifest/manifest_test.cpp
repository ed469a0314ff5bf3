// The compiled-in manifest: identity, window, security policy, update settings, icons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <regex>

#include "manifest/manifest.hpp"
#include "shell/bridge/authority.hpp"
#include "shell/services/updater/endpoint.hpp"
#include "shell/services/updater/minisign.hpp"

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
      {"label", w.label, "main"},
      {"title", w.title, "Tarvex Didoza"},
      {"start address", w.url, m.dashboard_url},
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
      {"installer mode", c.plugins["updater"]["windows"]["installMode"].get<std::string>(), "passive"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.actual, r.expected) << r.field;
  EXPECT_EQ(w.user_agent.size(), 137u);
}

// The build chooses the addresses and the key; what they must be is checked, not restated.
TEST(Manifest, AddressesAndKeyHoldTogether) {
  const auto m = manifest::build_app_manifest();
  const auto& updater = m.config.plugins.at("updater");

  // The dashboard: an https address at the root of its host, and the program's own policy
  // admits calls from exactly that origin.
  std::smatch dashboard;
  ASSERT_TRUE(std::regex_match(m.dashboard_url, dashboard, std::regex("https://([^/?#@]+)/"))) << m.dashboard_url;
  const std::string host = dashboard[1];
  shell::Authority policy(m.config.security);
  auto from = [](const std::string& origin) {
    shell::InvokeRequest r;
    r.command = "plugin:window|set_title";
    r.window_label = r.webview_label = "main";
    r.origin = origin;
    return r;
  };
  EXPECT_TRUE(policy.allowed(from("https://" + host), false)) << host;
  EXPECT_FALSE(policy.allowed(from("http://" + host), false)) << host;

  // One update address: https, the release manifest's path, on a host other than the dashboard's.
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0];
  EXPECT_TRUE(shell::updater::require_https(endpoint).ok()) << endpoint;
  std::smatch update;
  ASSERT_TRUE(std::regex_match(endpoint, update, std::regex("https://([^/?#@]+)/downloads/latest\\.json"))) << endpoint;
  EXPECT_NE(update[1].str(), host);

  // The key: a minisign public-key file in base64 whose comment names its key id the way the
  // minisign tool writes it (hexadecimal without leading zeros: the test key is made afresh per
  // build, so one build in sixteen has a shorter id).
  const std::string pubkey = updater.at("pubkey");
  auto key = shell::updater::MinisignPublicKey::from_base64_file(pubkey);
  ASSERT_TRUE(key.ok()) << key.error().message;
  auto text = shell::updater::base64_decode(pubkey);
  ASSERT_TRUE(text.ok());
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | key.value().key_id[i];
  char comment[64];
  std::snprintf(comment, sizeof comment, "untrusted comment: minisign public key %" PRIX64 "\n", id);
  EXPECT_EQ(text.value().rfind(comment, 0), 0u) << text.value();
  EXPECT_EQ(std::count(text.value().begin(), text.value().end(), '\n'), 2);
  EXPECT_EQ(text.value().back(), '\n');
  // Then the key line: 42 bytes (algorithm, id, key) in 56 base64 characters.
  EXPECT_EQ(text.value().size() - std::strlen(comment), 57u) << text.value();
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

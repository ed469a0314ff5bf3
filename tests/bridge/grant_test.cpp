// The dashboard capability's grant, resolved through the shell's permission vocabulary,
// is exactly the table the dashboard's developers were promised.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "manifest/capability.hpp"
#include "bridge/grant_table.hpp"
#include "shell/bridge/authority.hpp"
#include "shell/bridge/permissions.hpp"
#include "tarvex/settings.hpp"

namespace {

// Resolves the declared capability's permissions into command identifiers and compares them, as a
// set, with the hand-written table. The next test takes the same declaration apart by window,
// local flag and remote pattern, putting each pattern through a real Authority. The last one
// probes the resolver itself, since the first comparison relies on it to reject names it does not
// know.
TEST(Grant, DashboardAccessGrantsExactlyTheTable) {
  auto cap = tarvex::manifest::dashboard_access();
  auto granted = tarvex::shell::permissions::resolve_all(cap.permissions);
  // Has to be an ASSERT: the next line calls value(), which needs a successful result.
  ASSERT_TRUE(granted.ok()) << granted.error().message;
  std::set<std::string> got(granted.value().begin(), granted.value().end());
  const auto table = tarvex::test::granted_commands();
  // The call to front() sits in the failure message, which gtest evaluates only when the check
  // fails, so it never runs on an empty list.
  EXPECT_TRUE(table.miscounted.empty()) << "rows whose count is wrong: " << table.miscounted.front();
  const std::set<std::string> want(table.ids.begin(), table.ids.end());
  // The set drops repeats, so a command listed twice makes it smaller than the vector.
  EXPECT_EQ(table.ids.size(), want.size()) << "the table names a command twice";
  EXPECT_EQ(want.size(), 124u);
  EXPECT_EQ(got.size(), 124u);
  // Equal sizes alone could hide one missing and one extra command. Checking both directions finds
  // either and names it.
  for (const auto& id : want) EXPECT_TRUE(got.count(id)) << "missing " << id;
  for (const auto& id : got) EXPECT_TRUE(want.count(id)) << "extra " << id;
}

TEST(Grant, DashboardAccessDeclaration) {
  auto cap = tarvex::manifest::dashboard_access();
  EXPECT_EQ(cap.identifier, "dashboard-access");
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(cap.webviews.empty());
  EXPECT_TRUE(cap.local);
  // Two remote patterns, in order: the dashboard's own host, then any subdomain of the product
  // domain. Each is judged by what it admits on its own.
  ASSERT_EQ(cap.remote_urls.size(), 2u);
  const std::string dashboard = std::string("https://") + tarvex::settings::kDashboardHost;
  const std::string product = tarvex::settings::kProductDomain;
  const std::string sub = "https://cams." + product, bare = "https://" + product;
  // The pattern field is a zero-based index into remote_urls; the failure message adds one for the
  // reader.
  struct Case {
    std::size_t pattern;
    std::string origin;
    bool admitted;
  };
  const Case cases[] = {
      {0, dashboard, true}, {0, "http://" + std::string(tarvex::settings::kDashboardHost), false}, {0, sub, false},
      {1, sub, true},       {1, "https://a.b." + product, true},                                  {1, bare, false},
      {1, "http://cams." + product, false},
  };
  for (const auto& c : cases) {
    auto one = cap;
    one.local = false;
    // The copy keeps just one pattern and has local content switched off. With both patterns
    // present, a subdomain would be admitted by the second and hide that the first must refuse it.
    one.remote_urls = {cap.remote_urls[c.pattern]};
    tarvex::shell::SecurityConfig security;
    security.capabilities = {one};
    tarvex::shell::InvokeRequest r;
    r.command = "plugin:window|set_title";
    r.window_label = r.webview_label = "main";
    r.origin = c.origin;
    EXPECT_EQ(tarvex::shell::Authority(security).allowed(r, false), c.admitted)
        << "pattern " << c.pattern + 1 << " (" << cap.remote_urls[c.pattern] << ") and " << c.origin;
  }
}

TEST(Grant, VocabularyRefusesUnknownPermissions) {
  using tarvex::shell::permissions::resolve;
  // Refused in turn: no command after "allow", an unknown service, a missing "core:" prefix,
  // capitals with underscores, and an empty name.
  EXPECT_FALSE(resolve("core:window:allow").ok());
  EXPECT_FALSE(resolve("core:nothing:default").ok());
  EXPECT_FALSE(resolve("window:allow-set-title").ok());
  EXPECT_FALSE(resolve("core:window:allow-Set_Title").ok());
  EXPECT_FALSE(resolve("").ok());
  auto one = resolve("core:window:allow-request-user-attention");
  ASSERT_TRUE(one.ok());
  // Hyphens in the command part become underscores. The service part keeps its own, as the
  // window-state result below shows.
  EXPECT_EQ(one.value(), std::vector<std::string>{"plugin:window|request_user_attention"});
  auto ws = resolve("window-state:allow-save-window-state");
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws.value(), std::vector<std::string>{"plugin:window-state|save_window_state"});
  auto dialog = resolve("dialog:default");
  ASSERT_TRUE(dialog.ok());
  // A default set expands to several commands, and comparing vectors fixes their order too. It
  // includes the file dialogs, which the dashboard's table leaves out.
  EXPECT_EQ(dialog.value(), (std::vector<std::string>{"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}));
}

}  // namespace

// The dashboard capability's grant, resolved through the shell's permission vocabulary,
// is exactly the table the dashboard's developers were promised.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "manifest/capability.hpp"
#include "shell/bridge/permissions.hpp"
#include "tarvex/settings.hpp"

namespace {

struct Row {
  const char* service;
  int count;
  const char* commands;
};

// Service, count, commands: as the capability's table reads.
const Row kGrant[] = {
    {"app", 8, "bundle_type, identifier, name, register_listener, remove_listener, supports_multiple_windows, version, shell_version"},
    {"dialog", 1, "message"},
    {"event", 4, "emit, emit_to, listen, unlisten"},
    {"image", 5, "from_bytes, from_path, new, rgba, size"},
    {"menu", 22, "append, create_default, get, insert, is_checked, is_enabled, items, new, popup, prepend, remove, "
                 "remove_at, set_accelerator, set_as_app_menu, set_as_help_menu_for_nsapp, set_as_window_menu, "
                 "set_as_windows_menu_for_nsapp, set_checked, set_enabled, set_icon, set_text, text"},
    {"notification", 17, "batch, cancel, check_permissions, create_channel, delete_channel, get_active, get_pending, "
                         "is_permission_granted, list_channels, notify, permission_state, register_action_types, "
                         "register_listener, remove_active, remove_listener, request_permission, show"},
    {"opener", 1, "open_url"},
    {"path", 8, "basename, dirname, extname, is_absolute, join, normalize, resolve, resolve_directory"},
    {"process", 1, "restart"},
    {"resources", 1, "close"},
    {"tray", 12, "get_by_id, new, remove_by_id, set_icon, set_icon_as_template, set_icon_with_as_template, set_menu, "
                 "set_show_menu_on_left_click, set_temp_dir_path, set_title, set_tooltip, set_visible"},
    {"updater", 4, "check, download, download_and_install, install"},
    {"webview", 4, "get_all_webviews, internal_toggle_devtools, webview_position, webview_size"},
    {"window", 36, "activity_name, available_monitors, current_monitor, cursor_position, get_all_windows, "
                   "inner_position, inner_size, internal_toggle_maximize, is_always_on_top, is_closable, is_decorated, "
                   "is_enabled, is_focused, is_fullscreen, is_maximizable, is_maximized, is_minimizable, is_minimized, "
                   "is_resizable, is_visible, minimize, monitor_from_point, outer_position, outer_size, "
                   "primary_monitor, request_user_attention, scale_factor, scene_identifier, set_focus, "
                   "set_fullscreen, set_title, show, theme, title, toggle_maximize, unminimize"},
};

std::set<std::string> expected_grant() {
  std::set<std::string> out;
  for (const auto& row : kGrant) {
    std::stringstream words(row.commands);
    std::string word;
    int n = 0;
    while (std::getline(words, word, ',')) {
      word.erase(0, word.find_first_not_of(' '));
      out.insert(std::string("plugin:") + row.service + "|" + word);
      ++n;
    }
    EXPECT_EQ(n, row.count) << row.service;
  }
  return out;
}

TEST(Grant, DashboardAccessGrantsExactlyTheTable) {
  auto cap = tarvex::manifest::dashboard_access();
  auto granted = tarvex::shell::permissions::resolve_all(cap.permissions);
  ASSERT_TRUE(granted.ok()) << granted.error().message;
  std::set<std::string> got(granted.value().begin(), granted.value().end());
  auto want = expected_grant();
  EXPECT_EQ(want.size(), 124u);
  EXPECT_EQ(got.size(), 124u);
  for (const auto& id : want) EXPECT_TRUE(got.count(id)) << "missing " << id;
  for (const auto& id : got) EXPECT_TRUE(want.count(id)) << "extra " << id;
}

TEST(Grant, DashboardAccessDeclaration) {
  auto cap = tarvex::manifest::dashboard_access();
  EXPECT_EQ(cap.identifier, "dashboard-access");
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(cap.webviews.empty());
  EXPECT_TRUE(cap.local);
  ASSERT_EQ(cap.remote_urls.size(), 2u);
  EXPECT_EQ(cap.remote_urls[0], std::string("https://") + tarvex::settings::kDashboardHost + "/*");
  EXPECT_EQ(cap.remote_urls[1], std::string("https://*.") + tarvex::settings::kProductDomain + "/*");
}

TEST(Grant, VocabularyRefusesUnknownPermissions) {
  using tarvex::shell::permissions::resolve;
  EXPECT_FALSE(resolve("core:window:allow").ok());
  EXPECT_FALSE(resolve("core:nothing:default").ok());
  EXPECT_FALSE(resolve("window:allow-set-title").ok());
  EXPECT_FALSE(resolve("core:window:allow-Set_Title").ok());
  EXPECT_FALSE(resolve("").ok());
  auto one = resolve("core:window:allow-request-user-attention");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value(), std::vector<std::string>{"plugin:window|request_user_attention"});
  auto ws = resolve("window-state:allow-save-window-state");
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws.value(), std::vector<std::string>{"plugin:window-state|save_window_state"});
  auto dialog = resolve("dialog:default");
  ASSERT_TRUE(dialog.ok());
  EXPECT_EQ(dialog.value(), (std::vector<std::string>{"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}));
}

}  // namespace

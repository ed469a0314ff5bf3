// The dashboard capability's grant as the table promised to the dashboard's developers reads:
// service, count, commands. Written out, never derived from the shell's permission sets.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::test {

struct GrantRow {
  const char* service;
  int count;
  const char* commands;
};

inline constexpr GrantRow kGrant[] = {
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

// The table's commands as "plugin:" identifiers, row by row, with how many each row named
// beside the count it claims (a row that does not add up is a fault of the table).
struct GrantedCommands {
  std::vector<std::string> ids;
  std::vector<std::string> miscounted;  // services whose row names another number of commands
};

inline GrantedCommands granted_commands() {
  GrantedCommands out;
  for (const auto& row : kGrant) {
    std::string_view rest = row.commands;
    int n = 0;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      auto word = rest.substr(0, comma);
      word.remove_prefix(std::min(word.find_first_not_of(' '), word.size()));
      out.ids.push_back(std::string("plugin:") + row.service + "|" + std::string(word));
      ++n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (n != row.count) out.miscounted.emplace_back(row.service);
  }
  return out;
}

}  // namespace tarvex::test

/*
 * Expands permission identifiers into command identifiers with the help of one constant table,
 * kDefaultSets. resolve cuts an identifier at its last colon, finds the table row through
 * find_set, and then emits either the whole row with append_words or one command built from the
 * name. resolve_all runs resolve over a list, gives up at the first error, and merges the results.
 * Nothing here changes shared state, so calls do not depend on each other.
 */
#include "shell/bridge/permissions.hpp"

#include <algorithm>
#include <array>

#include "shell/log.hpp"

namespace tarvex::shell::permissions {
namespace {

// The default set of each service: what "<prefix>:default" grants.
struct DefaultSet {
  std::string_view prefix;   // the permission prefix: "core:window", "notification"
  std::string_view service;  // the command prefix: "plugin:<service>|"
  std::string_view commands;  // space separated
};

// The rows are also the list of known services: without a row, even an "allow-" permission of that
// service is refused. Adjacent literals are joined as they stand, so a continued line must end in
// a space; without it "version" and "shell_version" would become one word.
constexpr std::array kDefaultSets{
    DefaultSet{"core:app", "app",
               "bundle_type identifier name register_listener remove_listener supports_multiple_windows version "
               "shell_version"},
    DefaultSet{"core:event", "event", "emit emit_to listen unlisten"},
    DefaultSet{"core:image", "image", "from_bytes from_path new rgba size"},
    DefaultSet{"core:menu", "menu",
               "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
               "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
               "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    DefaultSet{"core:path", "path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    DefaultSet{"core:resources", "resources", "close"},
    DefaultSet{"core:tray", "tray",
               "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
               "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    DefaultSet{"core:webview", "webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    // The window's default set reads its state and nothing more, except the maximize toggle of
    // a drag region; every other change is a permission of its own.
    DefaultSet{"core:window", "window",
               "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position "
               "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
               "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable "
               "is_visible monitor_from_point outer_position outer_size primary_monitor scale_factor "
               "scene_identifier theme title"},
    DefaultSet{"notification", "notification",
               "batch cancel check_permissions create_channel delete_channel get_active get_pending "
               "is_permission_granted list_channels notify permission_state register_action_types "
               "register_listener remove_active remove_listener request_permission show"},
    DefaultSet{"updater", "updater", "check download download_and_install install"},
    DefaultSet{"dialog", "dialog", "message open save"},
    DefaultSet{"opener", "opener", "open_url"},
    DefaultSet{"process", "process", "restart"},
    DefaultSet{"log", "log", "log"},
    DefaultSet{"window-state", "window-state", "filename restore_state save_window_state"},
};

// "core:default" is the default sets of the core services together.
constexpr std::string_view kCoreDefault = "core:default";

// The match is exact. The pointer refers to the static table, so callers may keep it and must not
// free it; null means no such prefix.
const DefaultSet* find_set(std::string_view prefix) {
  for (const auto& set : kDefaultSets)
    if (set.prefix == prefix) return &set;
  return nullptr;
}

// Appends to what `out` already holds, which lets "core:default" collect several rows. For "event"
// the first two words give "plugin:event|emit" and "plugin:event|emit_to".
void append_words(const DefaultSet& set, std::vector<std::string>& out) {
  std::string_view rest = set.commands;
  while (!rest.empty()) {
    auto end = rest.find(' ');
    // At the last word `end` is npos, and substr then takes all that remains.
    auto word = rest.substr(0, end);
    if (!word.empty()) out.push_back(command_id(set.service, word));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// Underscores are refused along with capitals and punctuation, so "allow-set_title" is an error
// and only "allow-set-title" is accepted. The empty name needs its own test because all_of is true
// for an empty range.
bool well_formed_command(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

std::string command_id(std::string_view service, std::string_view command) {
  std::string id;
  // 8 is the seven characters of "plugin:" plus the "|".
  id.reserve(8 + service.size() + command.size());
  id.append("plugin:").append(service).append("|").append(command);
  return id;
}

Result<std::vector<std::string>> resolve(std::string_view permission) {
  std::vector<std::string> out;
  // Must come before the split: cutting "core:default" at its colon gives the prefix "core", which
  // has no row.
  if (permission == kCoreDefault) {
    for (const auto& set : kDefaultSets)
      if (set.prefix.starts_with("core:")) append_words(set, out);
    return out;
  }
  // The last colon, since a prefix may contain one itself: "core:window:allow-set-title" splits
  // into "core:window" and "allow-set-title".
  auto colon = permission.rfind(':');
  if (colon == std::string_view::npos) return make_error(fill("unknown permission {}", {permission}));
  const DefaultSet* set = find_set(permission.substr(0, colon));
  if (!set) return make_error(fill("unknown permission {}: no such service", {permission}));
  auto name = permission.substr(colon + 1);
  if (name == "default") {
    append_words(*set, out);
    return out;
  }
  // Only the spelling is checked here, not whether the service has such a command. 6 is the length
  // of "allow-".
  if (name.starts_with("allow-") && well_formed_command(name.substr(6))) {
    std::string command(name.substr(6));
    // Permissions are spelled with hyphens and commands with underscores: "set-title" becomes
    // "set_title", then "plugin:window|set_title".
    std::replace(command.begin(), command.end(), '-', '_');
    out.push_back(command_id(set->service, command));
    return out;
  }
  return make_error(fill("unknown permission {}", {permission}));
}

Result<std::vector<std::string>> resolve_all(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& permission : list) {
    auto one = resolve(permission);
    if (!one) return one.error();
    out.insert(out.end(), one.value().begin(), one.value().end());
  }
  // unique removes only neighbouring duplicates, so the sort has to come first.
  // "core:window:default" and "core:window:allow-title" both grant "plugin:window|title", which is
  // kept once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tarvex::shell::permissions

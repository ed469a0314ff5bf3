// Menus from the shell's menu models: tray and popup menus, and window menu bars.
#include "shell/backend/win32/win32_internal.hpp"
#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::win32 {

namespace {

std::wstring menu_text(const std::string& text) {
  // An ampersand would mark the next letter as the mnemonic; the text shows it as written.
  std::wstring out;
  for (wchar_t c : widen(text)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

void append_items(HMENU menu, const std::vector<std::shared_ptr<MenuItemModel>>& items,
                  std::map<UINT, std::string>& commands) {
  for (const auto& item : items) {
    if (!item) continue;
    bool separator = item->kind == MenuItemKind::Separator ||
                     (item->kind == MenuItemKind::Predefined && item->predefined == "Separator");
    if (separator) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (item->enabled ? MF_ENABLED : MF_GRAYED);
    if (item->kind == MenuItemKind::Check && item->checked) flags |= MF_CHECKED;
    std::wstring text = menu_text(item->text);
    if (item->kind == MenuItemKind::Submenu) {
      HMENU sub = ::CreatePopupMenu();
      append_items(sub, item->children, commands);
      ::AppendMenuW(menu, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
      continue;
    }
    UINT id = static_cast<UINT>(commands.size() + 1);
    commands[id] = item->id;
    ::AppendMenuW(menu, flags, id, text.c_str());
  }
}

}  // namespace

HMENU build_menu(const MenuModel& model, bool popup, std::map<UINT, std::string>& commands) {
  HMENU menu = popup ? ::CreatePopupMenu() : ::CreateMenu();
  append_items(menu, model.items, commands);
  return menu;
}

std::optional<std::string> track_popup(HWND owner, const MenuModel& model, POINT at) {
  std::map<UINT, std::string> commands;
  HMENU menu = build_menu(model, true, commands);
  // The owner must be the foreground window, or the menu stays open when the user clicks away.
  ::SetForegroundWindow(owner);
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON;
  flags |= ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  UINT chosen = static_cast<UINT>(::TrackPopupMenuEx(menu, flags, at.x, at.y, owner, nullptr));
  ::PostMessageW(owner, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  auto it = commands.find(chosen);
  if (it == commands.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvex::shell::win32

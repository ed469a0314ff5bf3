// Notification area icons through Shell_NotifyIconW, version 4, owned by one hidden top-level
// window (a message-only window would not hear TaskbarCreated when Explorer restarts).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "shell/backend/win32/win32_internal.hpp"

#include <shellapi.h>

namespace tarvex::shell::win32 {

class Win32Tray {
 public:
  Win32Tray(Win32Backend& backend, std::function<void(const TrayIconEvent&)> on_event);
  ~Win32Tray();

  Status create(const TraySpec& spec);
  Status update(const TraySpec& spec);
  Status remove(const std::string& id);
  bool hosted(const std::string& id) const;
  // A balloon on the first icon, or on a hidden icon of its own when there is none. Windows
  // shows one balloon at a time and names none in its messages: the click and close of the
  // latest one reach `on_event`, a click even after the close (from the Action Center).
  Status balloon(const std::string& title, const std::string& body, HICON icon,
                 std::function<void(const NotificationEvent&)> on_event);

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

 private:
  struct Entry {
    UINT uid = 0;
    TraySpec spec;
    TrayIcons icons;  // the attention form shown while spec.attention
    bool added = false;
  };
  NOTIFYICONDATAW data_of(const Entry& e, UINT flags) const;
  bool add(Entry& e);
  Entry* by_uid(UINT uid);
  void make_icons(Entry& e);
  void on_callback(Entry& e, UINT event, POINT anchor);

  Win32Backend& backend_;
  std::function<void(const TrayIconEvent&)> on_event_;
  HWND hwnd_ = nullptr;
  UINT taskbar_created_ = 0;
  UINT next_uid_ = 1;
  std::map<std::string, Entry> entries_;
  std::function<void(const NotificationEvent&)> balloon_event_;
  BalloonRoute balloon_route_;
};

}  // namespace tarvex::shell::win32

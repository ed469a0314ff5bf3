// Windows as the program sees them: handles looked up by label. Requests may be made from
// any thread; the shell carries them out on the event-loop thread in the order sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/result.hpp"

namespace tarvex::shell {

class AppHandle;
namespace detail { struct Core; }

enum class UserAttentionType { Critical, Informational };

// Window-state kinds, as bit flags (all six: 63).
enum StateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

struct Monitor {
  std::string name;
  std::int32_t x = 0, y = 0;            // physical
  std::uint32_t width = 0, height = 0;  // physical
  double scale_factor = 1.0;
};

// Everything a getter can answer, read in one go on the loop thread.
struct WindowSnapshot {
  std::string title;
  std::int32_t outer_x = 0, outer_y = 0;  // physical pixels
  std::int32_t inner_x = 0, inner_y = 0;
  std::uint32_t inner_width = 0, inner_height = 0;
  std::uint32_t outer_width = 0, outer_height = 0;
  double scale_factor = 1.0;
  bool visible = false, minimized = false, maximized = false, focused = false, fullscreen = false;
  bool decorated = true, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool always_on_top = false, enabled = true;
  std::string theme = "light";  // "light" or "dark"
  bool position_known = true;   // false where the desktop tells no client its position (Wayland)
};

// A change the shell asks the backend to make.
struct WindowOp {
  enum class Kind {
    Show, Hide, Minimize, Unminimize, Maximize, Unmaximize, ToggleMaximize, SetFocus,
    SetTitle, SetFullscreen, RequestUserAttention, SetSize, SetPosition, Center, Destroy,
  };
  Kind kind;
  std::string text;                                // SetTitle
  bool flag = false;                               // SetFullscreen
  std::optional<UserAttentionType> attention;      // RequestUserAttention; none clears it
  std::int32_t x = 0, y = 0;                       // SetPosition, physical
  std::uint32_t width = 0, height = 0;             // SetSize, physical inner
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged, ThemeChanged };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Close requests only: keep the window.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

  bool focused = false;                      // Focused
  std::int32_t x = 0, y = 0;                 // Moved
  std::uint32_t width = 0, height = 0;       // Resized

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

class Window {
 public:
  Window(std::shared_ptr<detail::Core> core, std::string label);

  const std::string& label() const { return label_; }
  AppHandle app_handle() const;

  Status show() const;
  Status hide() const;
  Status minimize() const;
  Status unminimize() const;
  Status maximize() const;
  Status unmaximize() const;
  Status toggle_maximize() const;
  Status set_focus() const;
  Status set_title(std::string title) const;
  Status set_fullscreen(bool on) const;
  Status request_user_attention(std::optional<UserAttentionType> kind) const;
  Status set_size(std::uint32_t width, std::uint32_t height) const;
  Status set_position(std::int32_t x, std::int32_t y) const;
  Status center() const;
  Status apply(WindowOp op) const;

  Result<WindowSnapshot> snapshot() const;

  // Runs script in the window's page (events to page script use this).
  Status eval(std::string script) const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

}  // namespace tarvex::shell

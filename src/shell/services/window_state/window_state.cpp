/*
 * Keeps window geometry across runs. start loads the file into saved, on_window_created applies a
 * saved record, and window events fold fresh snapshots into live; save then merges live into saved
 * and writes the result, on request or at exit. One mutex guards both maps and must be free while
 * a record is applied, because apply takes it again through track. A second one keeps file writes
 * in order.
 */
#include "shell/services/window_state/window_state.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "shell/impl/core.hpp"
#include "shell/log.hpp"
#include "shell/paths.hpp"
#include "shell/services/window_state/state_file.hpp"

namespace tarvex::shell {

using window_state::StateMap;
using window_state::WindowStateRecord;

struct WindowStateService::Impl {
  explicit Impl(WindowStateSettings s) : settings(std::move(s)) {}

  WindowStateSettings settings;
  // Weak, so the service does not keep the core alive; each use locks it and handles its being
  // gone.
  std::weak_ptr<detail::Core> core;
  std::optional<std::filesystem::path> file;  // none when the configuration folder is unknown

  std::mutex write_mu;  // one writer of the file at a time, in call order
  // Guards saved and live. save takes write_mu before mu; the opposite order elsewhere could
  // deadlock.
  std::mutex mu;
  StateMap saved;  // what the file holds, or is about to
  StateMap live;   // what was last seen of each window

  bool denied(std::string_view label) const {
    const auto& d = settings.denylist;
    return std::find(d.begin(), d.end(), label) != d.end();
  }

  // What is tracked of a window starts from its saved record, so that a position the backend
  // cannot read (Wayland) is saved back as it was, not as 0,0. Under `mu`.
  std::pair<StateMap::iterator, bool> live_entry(const std::string& label) {
    // try_emplace leaves an existing entry alone. The bool is true when live had no entry, even if
    // a saved record seeds it, and callers pass it to observe as first.
    auto known = saved.find(label);
    return known == saved.end() ? live.try_emplace(label) : live.try_emplace(label, known->second);
  }

  void track(const std::string& label, const WindowSnapshot& snap) {
    std::lock_guard lock(mu);
    auto [it, fresh] = live_entry(label);
    window_state::observe(it->second, snap, fresh);
  }

  std::vector<Monitor> monitors() const {
    auto c = core.lock();
    if (!c) return {};
    return c->on_loop([c] { return c->backend->monitors(); });
  }

  // Size, then position (centred when it would be off every monitor), then maximized.
  void apply(const Window& window, const WindowStateRecord& rec, std::uint32_t flags) {
    auto before = window.snapshot();
    // Size for the monitor check when no saved size is applied; 0 if the snapshot failed, which
    // the check treats as one pixel.
    std::uint32_t w = before ? before.value().outer_width : 0;
    std::uint32_t h = before ? before.value().outer_height : 0;
    if ((flags & kStateSize) && rec.width > 0 && rec.height > 0) {
      (void)window.set_size(rec.width, rec.height);
      w = rec.width;
      h = rec.height;
    }
    if (flags & kStatePosition) {
      // A maximized or full-screen record has that state's own corner in x and y. With x,y 0,0 and
      // prev 100,50 the window is placed at 100,50.
      const bool restored_from_elsewhere = rec.maximized || rec.fullscreen;
      const std::int32_t x = restored_from_elsewhere ? rec.prev_x : rec.x;
      const std::int32_t y = restored_from_elsewhere ? rec.prev_y : rec.y;
      if (window_state::visible_on_some_monitor(x, y, w, h, monitors())) {
        (void)window.set_position(x, y);
      } else {
        log_info("window-state", fill("saved position {},{} of {} is off every monitor; centring",
                                      {std::to_string(x), std::to_string(y), window.label()}));
        (void)window.center();
      }
    }
    // This look comes before maximize so that live can take the normal size and position; the look
    // after it then leaves width, height and prev alone if the window is maximized.
    if (auto snap = window.snapshot()) track(window.label(), snap.value());
    if (flags & kStateMaximized) {
      if (rec.maximized) {
        (void)window.maximize();
      } else if (auto snap = window.snapshot(); snap && snap.value().maximized) {
        (void)window.unmaximize();
      }
      if (auto snap = window.snapshot()) track(window.label(), snap.value());
    }
  }

  Status save(std::uint32_t flags) {
    auto c = core.lock();
    if (!c) return make_error("window state: not started");
    // Snapshots marshal to the loop thread: take them before locking anything of ours.
    std::vector<std::pair<std::string, WindowSnapshot>> seen;
    for (const auto& window : AppHandle(c).windows()) {
      if (denied(window.label())) continue;
      if (auto snap = window.snapshot()) seen.emplace_back(window.label(), snap.value());
    }
    // Held until the file is written, so that two saves cannot put older text over newer; mu is
    // released before the disk work.
    std::lock_guard write_lock(write_mu);
    std::string text;
    {
      std::lock_guard lock(mu);
      for (const auto& [label, snap] : seen) {
        auto [it, fresh] = live_entry(label);
        window_state::observe(it->second, snap, fresh);
      }
      // live keeps closed windows too, so their last state is saved. A label new to saved gets
      // every kind; a known one changes only by flags: with kStateSize alone, its old position
      // stays.
      for (const auto& [label, current] : live) {
        auto [it, fresh] = saved.try_emplace(label, current);
        if (!fresh) window_state::copy_kinds(it->second, current, flags);
      }
      text = window_state::serialize_state(saved);
    }
    if (!file) return make_error("window state: no configuration folder");
    return window_state::write_file_atomic(*file, text);
  }
};

WindowStateService::WindowStateService(WindowStateSettings settings)
    : impl_(std::make_shared<Impl>(std::move(settings))) {}

WindowStateService::~WindowStateService() = default;

Status WindowStateService::start(const AppHandle& app) {
  impl_->core = app.core();
  auto dir = paths::config_dir();
  if (!dir) {
    // Not fatal: windows open at their declared defaults and saves report the error.
    log_warn("window-state", fill("no configuration folder: {}", {dir.error().message}));
    return ok_status();
  }
  impl_->file = dir.value() / app.config().identifier / impl_->settings.filename;
  auto loaded = window_state::read_state_file(*impl_->file);
  std::lock_guard lock(impl_->mu);
  impl_->saved = std::move(loaded);
  return ok_status();
}

void WindowStateService::register_commands(CommandRegistry& registry) {
  // The handlers hold the state weakly, so the registry does not keep it alive, and a call after
  // it is gone is rejected.
  std::weak_ptr<Impl> weak = impl_;
  registry.add("plugin:window-state|save_window_state", [weak](Invoke& inv) {
    auto impl = weak.lock();
    if (!impl) return inv.reject("window state: not started");
    auto flags = inv.arg<std::uint32_t>("flags");
    if (!flags) return inv.reject(flags.error().message);
    auto st = impl->save(flags.value());
    if (!st) return inv.reject(st.error().message);
    inv.resolve(nullptr);
  });
  registry.add("plugin:window-state|restore_state", [weak](Invoke& inv) {
    auto impl = weak.lock();
    if (!impl) return inv.reject("window state: not started");
    auto label = inv.arg<std::string>("label");
    if (!label) return inv.reject(label.error().message);
    auto flags = inv.arg<std::uint32_t>("flags");
    if (!flags) return inv.reject(flags.error().message);
    auto window = inv.app_handle().get_window(label.value());
    if (!window) return inv.reject("window not found");
    // Copied out so that mu is free before apply, which locks it again in track; std::mutex is not
    // recursive.
    std::optional<WindowStateRecord> rec;
    {
      std::lock_guard lock(impl->mu);
      if (auto it = impl->saved.find(label.value()); it != impl->saved.end()) rec = it->second;
    }
    // A missing record is not an error: the window stays as it is and the call still resolves. The
    // kinds come from the caller, not the settings.
    if (rec) impl->apply(*window, *rec, flags.value());
    inv.resolve(nullptr);
  });
  registry.add("plugin:window-state|filename", [weak](Invoke& inv) {
    auto impl = weak.lock();
    if (!impl) return inv.reject("window state: not started");
    inv.resolve(impl->settings.filename);
  });
}

void WindowStateService::on_window_created(const Window& window) {
  if (impl_->denied(window.label())) return;
  std::optional<WindowStateRecord> rec;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->saved.find(window.label()); it != impl_->saved.end()) rec = it->second;
  }
  // Without a record the first look only starts tracking, so a later save has an entry even for a
  // window that never moves.
  if (rec) {
    impl_->apply(window, *rec, impl_->settings.state_flags);
  } else if (auto snap = window.snapshot()) {
    impl_->track(window.label(), snap.value());
  }
}

void WindowStateService::on_window_event(const Window& window, const WindowEvent& event) {
  if (impl_->denied(window.label())) return;
  switch (event.kind()) {
    case WindowEventKind::Moved:
    case WindowEventKind::Resized:
    case WindowEventKind::ScaleFactorChanged:
    case WindowEventKind::Focused:
    // The look taken here stays in live after the window is gone, so a later save can still write
    // it.
    case WindowEventKind::CloseRequested:
      if (auto snap = window.snapshot()) impl_->track(window.label(), snap.value());
      break;
    default:
      break;
  }
}

void WindowStateService::on_exit(const AppHandle& /*app*/) {
  // A failed save is only logged, as there is no caller to report it to.
  auto st = impl_->save(impl_->settings.state_flags);
  if (!st) log_warn("window-state", fill("saving at exit failed: {}", {st.error().message}));
}

Status WindowStateService::save_window_state(std::uint32_t flags) { return impl_->save(flags); }

}  // namespace tarvex::shell

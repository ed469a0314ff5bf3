// What a window does when its page process dies: the start page comes back, unless the page
// keeps dying; then the local page stands in (with its own retry) so that a crash loop cannot
// spin. Both desktop backends count the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace tarvex::shell {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReloads = 3;
  static constexpr std::chrono::seconds kWindow{60};

  enum class Step { ReloadStartPage, ShowLocalPage };

  // The page process ended (not by the program's own doing).
  Step on_process_gone(Clock::time_point now);
  // A load finished; once a page of the site loads after the local page stood in, crashes are
  // counted afresh.
  void on_load_finished(bool local_page);
  bool showing_local_page() const { return fallback_; }

 private:
  std::deque<Clock::time_point> reloads_;  // within the last kWindow
  bool fallback_ = false;
};

}  // namespace tarvex::shell

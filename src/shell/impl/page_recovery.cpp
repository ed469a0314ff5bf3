/*
 * Remembers when recent reloads were granted and answers each crash from that count.
 */
#include "shell/impl/page_recovery.hpp"

namespace tarvex::shell {

PageRecovery::Step PageRecovery::on_process_gone(Clock::time_point now) {
  while (!reloads_.empty() && now - reloads_.front() > kWindow) reloads_.pop_front();
  // After crashes at 0, 10 and 20 s, one at 30 s gets the local page.
  if (reloads_.size() < kReloads) {
    reloads_.push_back(now);
    return Step::ReloadStartPage;
  }
  fallback_ = true;
  return Step::ShowLocalPage;
}

void PageRecovery::on_load_finished(bool local_page) {
  // The local page's own load must not reset the count.
  if (!fallback_ || local_page) return;
  fallback_ = false;
  reloads_.clear();
}

}  // namespace tarvex::shell

#include "shell/impl/page_recovery.hpp"

#include <gtest/gtest.h>

using tarvex::shell::PageRecovery;
using namespace std::chrono_literals;

TEST(PageRecovery, ThreeReloadsAMinuteThenTheLocalPageUntilTheSiteLoadsAgain) {
  PageRecovery r;
  const auto t0 = PageRecovery::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.on_process_gone(t0 + i * 10s), PageRecovery::Step::ReloadStartPage) << i;
  EXPECT_EQ(r.on_process_gone(t0 + 30s), PageRecovery::Step::ShowLocalPage);
  EXPECT_TRUE(r.showing_local_page());
  // The local page itself loading changes nothing; another death within the minute: local page again.
  r.on_load_finished(true);
  EXPECT_EQ(r.on_process_gone(t0 + 40s), PageRecovery::Step::ShowLocalPage);
  // Its retry reached the site: the count starts again.
  r.on_load_finished(false);
  EXPECT_FALSE(r.showing_local_page());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.on_process_gone(t0 + 41s + i * 1s), PageRecovery::Step::ReloadStartPage) << i;
  EXPECT_EQ(r.on_process_gone(t0 + 44s), PageRecovery::Step::ShowLocalPage);
}

TEST(PageRecovery, DeathsFurtherApartThanTheWindowAlwaysReload) {
  PageRecovery r;
  const auto t0 = PageRecovery::Clock::time_point{} + 1h;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.on_process_gone(t0 + i * 25s), PageRecovery::Step::ReloadStartPage) << i;
  // Loads of the site while nothing stood in keep the count as it is.
  r.on_load_finished(false);
  EXPECT_EQ(r.on_process_gone(t0 + 250s), PageRecovery::Step::ReloadStartPage);
  EXPECT_EQ(r.on_process_gone(t0 + 251s), PageRecovery::Step::ShowLocalPage);
}

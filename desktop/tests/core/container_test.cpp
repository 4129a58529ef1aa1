#include "container.h"

#include <gtest/gtest.h>

namespace {

TEST(AppState, InitialFlagsAndTheAskPanelRule) {
  auto s = app_lib::AppState::create();
  EXPECT_FALSE(s->authenticated->load());
  EXPECT_TRUE(s->ask_pellix_panel_restricted->load());
  EXPECT_FALSE(s->version_check_deferred->load());
  EXPECT_TRUE(s->ask_pellix_panel_blocked());
  s->authenticated->store(true);
  EXPECT_TRUE(s->ask_pellix_panel_blocked());  // still restricted until the pages clear it
  s->ask_pellix_panel_restricted->store(false);
  EXPECT_FALSE(s->ask_pellix_panel_blocked());

  // Two takers after one deferral: only the first sees it.
  s->version_check_deferred->store(true);
  EXPECT_TRUE(s->take_version_check_deferred());
  EXPECT_FALSE(s->take_version_check_deferred());
}

}  // namespace

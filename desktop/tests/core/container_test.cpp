#include "container.h"

#include <gtest/gtest.h>

namespace {

TEST(Container, OneInstanceOfEachServiceSharedByItsHolders) {
  auto c = app_lib::Container::create();
  EXPECT_EQ(c->recording_service->app_state(), c->app_state);
  EXPECT_EQ(c->recording_service->transcription_service(), c->transcription_service);
  EXPECT_EQ(c->transcription_service->auth_service(), c->auth_service);
  EXPECT_EQ(c->auth_service_ref->auth_service, c->auth_service);
  ASSERT_TRUE(c->auth_service->client());
  EXPECT_EQ(c->auth_service->client()->options().connect_timeout, std::chrono::seconds(10));

  // A change through the recording service's state is seen through the container's at once.
  c->recording_service->app_state()->recording_state->write()->is_recording = true;
  EXPECT_TRUE(c->app_state->recording_state->read()->is_recording);
}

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

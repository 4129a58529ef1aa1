#include "container.h"

#include <gtest/gtest.h>

#include "key_value_store.h"
#include "platform/http_client.h"
#include "services/app_state.h"
#include "services/auth_service.h"
#include "services/transcription_service.h"
#include "utils/api_urls.h"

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

// The transcription client reads the Container's current API base URL and, once the sign-in
// store is bound, the stored token; before that a session fails on the token, with nothing sent.
TEST(Container, TranscriptionFollowsTheUrlsAndTheBoundSignInStore) {
  auto c = app_lib::Container::create(platform::HttpClient::create_default());
  EXPECT_EQ(c->transcription_service->base_url(), "https://api.pellix.io");
  c->api_urls->set_api("http://127.0.0.1:9");
  EXPECT_EQ(c->transcription_service->base_url(), "http://127.0.0.1:9");

  auto unbound = c->transcription_service->start_transcription_session("http://127.0.0.1:9");
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().message(),
            "Failed to load auth data: Authentication error: Failed to get store: the sign-in "
            "store is not bound yet");

  auto store = std::make_shared<app_lib::MemoryKeyValueStore>();
  c->user_token->bind(app_lib::open_always(store));
  auto none = c->user_token->load();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  auto signed_out = c->transcription_service->start_transcription_session("http://127.0.0.1:9");
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().message(), "No user token available");

  app_lib::StoredAuthData record;
  record.user_token = "t0k3n";
  ASSERT_TRUE(c->auth_service->save_auth_data(app_lib::open_always(store), record).ok());
  auto token = c->user_token->load();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "t0k3n");
}

}  // namespace

// The authentication service by itself, over an in-memory store: no application, no files.
// The record's reading and writing, failing and unopenable stores, and the sign-in against the
// development back end on 127.0.0.1, a sign-in cancelled during its status check included.
#include "services/auth_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "dev_backend/dev_backend.h"
#include "key_value_store.h"
#include "platform/http_client.h"
#include "support/back_end.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace {

using app_lib::AuthService;
using app_lib::MemoryKeyValueStore;
using app_lib::StoredAuthData;
using nlohmann::json;

// Runs AuthService against a store held in memory, so a test can compare what the service answers
// with what the store holds and what was last saved. The opener passed to the service and the test
// body share one store object: the test seeds records or makes saves fail there, then inspects the
// result. Record tests need no server. The derived fixture starts a development back end first,
// and a sign-in then runs as request, approval and status check, with the store changing at the
// first and last of these.
class AuthServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryKeyValueStore> memory_ = std::make_shared<MemoryKeyValueStore>();
  // Must stay declared after memory_: members are initialised in declaration order, and the opener
  // is built from that pointer.
  app_lib::StoreOpener store_ = app_lib::open_always(memory_);
  AuthService auth_{platform::HttpClient::create_default()};
};

TEST_F(AuthServiceTest, ReadsTheRecordFromTheStore) {
  struct Case {
    const char* name;
    json value;         // of `auth_data`; null: the key is absent
    const char* error;  // substring of the load error; null: the load succeeds
    bool signed_in;
    bool autostart;
  };
  // A record may also be stored as an array, read by position: ["c", "t", "me", false] has "t" as
  // its user token, so it counts as signed in, with autostart false. A token of the wrong type
  // fails the load, and the yes/no queries then answer false.
  const std::vector<Case> cases = {
      {"absent", nullptr, nullptr, false, false},
      {"pending code only", {{"auth_token", "c"}}, nullptr, false, false},
      {"signed in",
       {{"user_token", "t"}, {"user_data", {{"id", 1}}}, {"autostart_enabled_for_user", true}},
       nullptr,
       true,
       true},
      {"array of four", json::array({"c", "t", "me", false}), nullptr, true, false},
      {"wrong type",
       {{"user_token", 5}},
       "invalid type: integer `5`, expected a string",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one store, so the absent case has to remove the key explicitly; otherwise it
    // would depend on which row ran before it.
    if (c.value.is_null()) {
      memory_->remove(app_lib::kAuthDataKey);
    } else {
      memory_->set(app_lib::kAuthDataKey, c.value);
    }
    auto loaded = auth_.load_auth_data(store_);
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_NE(loaded.error().to_string().find(c.error), std::string::npos)
          << loaded.error().to_string();
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful load.
      EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
    }
    EXPECT_EQ(auth_.is_authenticated(store_), c.signed_in);
    EXPECT_EQ(auth_.has_autostart_been_enabled_for_user(store_), c.autostart);
    EXPECT_EQ(auth_.get_stored_auth(store_).has_value(), c.signed_in);
  }
}

TEST_F(AuthServiceTest, WritesTheWholeRecordAndKeepsMemoryWhenASaveFails) {
  StoredAuthData record;
  record.user_token = "tok";
  record.user_data = json{{"name", "Dev"}};
  ASSERT_TRUE(auth_.save_auth_data(store_, record).ok());
  // Fields that were never set are written as explicit nulls, so a saved record has all four keys.
  EXPECT_EQ(memory_->saved(), (json{{"auth_data",
                                     {{"auth_token", nullptr},
                                      {"user_token", "tok"},
                                      {"user_data", {{"name", "Dev"}}},
                                      {"autostart_enabled_for_user", nullptr}}}}));

  memory_->fail_saves("disk full");
  // Snapshot of the live contents. Each of the three failing writes below must leave them as they
  // are, or the running process and the next start would disagree about who is signed in.
  const json before = memory_->contents();
  StoredAuthData other;
  other.auth_token = "new";
  auto saved = auth_.save_auth_data(store_, other);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "Authentication error: Failed to save store: disk full");
  auto cleared = auth_.clear_auth(store_);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().to_string(),
            "Authentication error: Failed to save store after clear: disk full");
  EXPECT_FALSE(auth_.mark_autostart_enabled(store_).ok());
  EXPECT_EQ(memory_->contents(), before);  // still signed in, as the next start would read it

  // Lifts the failure. Marking now works on the record that survived, and the clear is checked in
  // the saved copy, not just the live one.
  memory_->fail_saves(std::nullopt);
  ASSERT_TRUE(auth_.mark_autostart_enabled(store_).ok());
  EXPECT_EQ(auth_.load_auth_data(store_)->autostart_enabled_for_user, true);
  ASSERT_TRUE(auth_.clear_auth(store_).ok());
  EXPECT_FALSE(memory_->saved().contains("auth_data"));
}

TEST_F(AuthServiceTest, StoreThatCannotBeOpened) {
  const auto closed = app_lib::open_never("no data folder");
  const std::string error = "Authentication error: Failed to get store: no data folder";
  auto loaded = auth_.load_auth_data(closed);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().to_string(), error);
  EXPECT_EQ(auth_.save_auth_data(closed, {}).error().to_string(), error);
  EXPECT_EQ(auth_.clear_auth(closed).error().to_string(), error);
  // Nothing here depends on a server answering: the store's error is the one reported, not a
  // connection error.
  EXPECT_EQ(auth_.check_auth_status(closed, "http://127.0.0.1:9").error().to_string(), error);
  // These two have no way to return an error, so a store that cannot be opened reads as signed
  // out.
  EXPECT_FALSE(auth_.is_authenticated(closed));
  EXPECT_FALSE(auth_.get_stored_auth(closed).has_value());
}

class AuthServiceBackEndTest : public AuthServiceTest {
 protected:
  void SetUp() override { backend_ = pellix_test::start_back_end(dir_.path() / "backend"); }

  // The browser half: the signed-in user approves the code.
  void approve(const std::string& code) { pellix_test::approve_sign_in(*backend_, code); }

  // Declared before backend_ and therefore destroyed after it, so the server never outlives the
  // folder it was given.
  pellix_test::TempDir dir_;
  std::unique_ptr<dev_backend::DevBackend> backend_;
};

TEST_F(AuthServiceBackEndTest, SignInStoresTheCompletedRecord) {
  auto request = auth_.request_desktop_auth(store_, backend_->base_url());
  ASSERT_TRUE(request.ok()) << request.error().to_string();
  StoredAuthData pending;
  pending.auth_token = request->desktop_auth_token;
  // Comparing whole records shows that a request stores the code and nothing else, so a pending
  // sign-in does not count as authenticated.
  EXPECT_EQ(auth_.load_auth_data(store_).value(), pending);

  approve(request->desktop_auth_token);
  // The call takes no code, only the store and the address; the pending record written by the
  // request identifies the sign-in.
  auto status = auth_.check_auth_status(store_, backend_->base_url());
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->status, "completed");
  EXPECT_TRUE(auth_.is_authenticated(store_));
  EXPECT_EQ(auth_.get_stored_auth(store_)->first, backend_->options().dev_token);
  EXPECT_TRUE(memory_->saved().contains("auth_data"));  // written, not only in memory
}

TEST_F(AuthServiceBackEndTest, ClearingDuringTheStatusCheckWins) {
  auto request = auth_.request_desktop_auth(store_, backend_->base_url());
  ASSERT_TRUE(request.ok()) << request.error().to_string();
  approve(request->desktop_auth_token);
  // Forgets the sign-in's earlier requests, so that the first one seen below can only be the
  // status check.
  backend_->clear_requests();
  backend_->script("/api/auth/desktop-status/", dev_backend::ScriptedResponse::held());
  // Needs its own thread, because the call blocks until the held response is released.
  auto check = std::async(std::launch::async,
                          [&] { return auth_.check_auth_status(store_, backend_->base_url()); });
  ASSERT_TRUE(pellix_test::eventually([&] { return !backend_->requests().empty(); }));
  // The request has reached the server but has no answer yet, so this clear falls between the
  // check's start and its result.
  ASSERT_TRUE(auth_.clear_auth(store_).ok());
  backend_->release_hangs();

  auto status = check.get();
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->status, "completed");  // the caller still learns the answer
  // The late "completed" answer must not write the record back; otherwise a cancelled sign-in
  // would return by itself.
  EXPECT_FALSE(auth_.is_authenticated(store_));
  EXPECT_FALSE(memory_->contents().contains("auth_data"));
}

}  // namespace

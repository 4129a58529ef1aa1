// The stored sign-in record in "pellix_auth.json": the reading rules over real files, the
// written form, the private file mode, and failing stores.
#include <sys/stat.h>

#include "auth_fixture.h"
#include "services/app_state.h"

namespace auth_test {
namespace {

using app_lib::StoredAuthData;
using nlohmann::json;

// One row of the table below: the text put in the store file before the program starts, and what
// the load and the three commands must answer afterwards. A null error says only that the load
// succeeds; the user may still count as signed out, as with no file at all.
struct ReadCase {
  const char* name;
  const char* file;   // null: no file at all
  const char* error;  // substring of the load error; null: the load succeeds
  bool signed_in;
  bool autostart;
  // A two-element array of token and profile when both are present, otherwise JSON null, so it is
  // non-null exactly in the rows where signed_in is true.
  json stored_auth;  // answer of get_stored_auth
};

// Being signed in takes both a user_token and a user_data that is not null. The values themselves
// are not judged: an empty token, a string, a number or an empty array as the profile all count as
// present.
TEST_F(AuthTest, ReadingRulesOverRealFiles) {
  // The array rows give the record by position: auth_token, user_token, user_data, autostart flag.
  // So ["c","t",{"id":1},true] reads as token "t", profile {"id":1} and autostart on, while three
  // or five elements are refused rather than filled up or cut short.
  const std::vector<ReadCase> cases = {
      {"no file", nullptr, nullptr, false, false, nullptr},
      {"not JSON (opens empty)", "{not json", nullptr, false, false, nullptr},
      {"top level not an object", "[1,2]", nullptr, false, false, nullptr},
      {"no auth_data key", R"({"other":1})", nullptr, false, false, nullptr},
      {"empty token, {} data", R"({"auth_data":{"user_token":"","user_data":{}}})", nullptr, true,
       false, json::array({"", json::object()})},
      {"null data is absent", R"({"auth_data":{"user_token":"t","user_data":null}})", nullptr,
       false, false, nullptr},
      {"pending only", R"({"auth_data":{"auth_token":"code","user_token":null}})", nullptr, false,
       false, nullptr},
      {"profile is a string",
       R"({"auth_data":{"user_token":"t","user_data":"me","autostart_enabled_for_user":true}})",
       nullptr, true, true, json::array({"t", "me"})},
      {"autostart false",
       R"({"auth_data":{"user_token":"t","user_data":1,"autostart_enabled_for_user":false}})",
       nullptr, true, false, json::array({"t", 1})},
      {"extra member ignored", R"({"auth_data":{"user_token":"t","user_data":[],"x":5}})", nullptr,
       true, false, json::array({"t", json::array()})},
      {"autostart as the string true",
       R"({"auth_data":{"user_token":"t","user_data":{},"autostart_enabled_for_user":"true"}})",
       "Failed to deserialize auth data: invalid type: string \"true\", expected a boolean", false,
       false, nullptr},
      {"token of the wrong type", R"({"auth_data":{"user_token":5,"user_data":{}}})",
       "Failed to deserialize auth data: invalid type: integer `5`, expected a string", false,
       false, nullptr},
      {"array of four", R"({"auth_data":["c","t",{"id":1},true]})", nullptr, true, true,
       json::array({"t", {{"id", 1}}})},
      {"array of three", R"({"auth_data":["c","t",{}]})",
       "Failed to deserialize auth data: invalid length 3, expected struct StoredAuthData with 4 "
       "elements",
       false, false, nullptr},
      {"array of five", R"({"auth_data":["c","t",{},true,1]})",
       "Failed to deserialize auth data: invalid length 5, expected fewer elements in array", false,
       false, nullptr},
      {"a string", R"({"auth_data":"t"})", "expected struct StoredAuthData", false, false, nullptr},
      {"null", R"({"auth_data":null})", "expected struct StoredAuthData", false, false, nullptr},
  };

  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder: a store's file is read at its first opening only.
    const fs::path root = dir_.path() / std::to_string(i++);
    if (c.file) write_text(root / "data" / "com.pellix.io" / "pellix_auth.json", c.file);
    // Built here and not through start(), because each round needs its own root. It is destroyed
    // at the end of the round, whereas the log is checked once after the loop, for all rounds
    // together.
    AuthApp app(root, recording_hooks());
    ASSERT_TRUE(app.app->ok()) << app.app->error();

    // The direct load comes first because it alone tells an unreadable record from an absent one;
    // the commands below answer the same for both.
    auto loaded = app.auth().load_auth_data(app.store());
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().kind(), app_lib::AppError::Kind::Authentication);
      EXPECT_NE(loaded.error().to_string().find(c.error), std::string::npos)
          << loaded.error().to_string();
    } else {
      EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
    }
    // After a failed load both questions are answered with false, not with an error.
    EXPECT_EQ(app.invoke("is_authenticated").value, json(c.signed_in));
    EXPECT_EQ(app.invoke("has_autostart_been_enabled_for_user").value, json(c.autostart));
    auto stored = app.invoke("get_stored_auth");
    // Holds for the error rows too: the page gets a successful null, and the reason goes only to
    // the log.
    EXPECT_TRUE(stored.ok);
    EXPECT_EQ(stored.value, c.stored_auth);
  }
  // The unreadable record is reported by get_stored_auth, at Error level.
  EXPECT_TRUE(logged(
      "Failed to load stored auth data: Authentication error: Failed to deserialize auth data: "));
}

// The old record carries a member the program does not know, so the test shows that a save
// replaces auth_data as a whole instead of merging into it.
TEST_F(AuthTest, SavedRecordIsTheFourMembersInAPrivateFile) {
  write_auth_file(R"({"auth_data":{"user_token":"old","user_data":{},"extra":true}})");
  auto& app = start();
  StoredAuthData record;
  record.user_token = "tok";
  record.user_data = json{{"name", "Dev"}};
  ASSERT_TRUE(app.auth().save_auth_data(app.store(), record).ok());

  // Written whole: absent fields as null, the extra member gone.
  auto file = json::parse(read_text(app.auth_file()));
  EXPECT_EQ(file, (json{{"auth_data",
                         {{"auth_token", nullptr},
                          {"user_token", "tok"},
                          {"user_data", {{"name", "Dev"}}},
                          {"autostart_enabled_for_user", nullptr}}}}));
  // The nulls in the file must read back as absent fields, or this record would differ from the
  // one saved.
  auto loaded = app.auth().load_auth_data(app.store());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), record);

  struct stat st {};
  ASSERT_EQ(::stat(app.auth_file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(app.auth_file().parent_path().c_str(), &st), 0);
  // The folder also needs the owner's execute bit, without which the file in it could not be
  // reached.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A save that fails on disk must not leave the new record in memory, or the running program and
// its next start would disagree about who is signed in.
TEST_F(AuthTest, FailedSaveLeavesTheRecordInMemoryAsItWas) {
  write_auth_file(R"({"auth_data":{"user_token":"old","user_data":{}}})");
  auto& app = start();
  // Taken while the file is still readable; the later loads can match it only from memory, since a
  // folder then stands in the file's place.
  const StoredAuthData before = app.auth().load_auth_data(app.store()).value();
  // A folder in the file's place: the file cannot be replaced any more (even as root).
  fs::remove(app.auth_file());
  fs::create_directory(app.auth_file());

  StoredAuthData record;
  record.auth_token = "new";
  auto saved = app.auth().save_auth_data(app.store(), record);
  ASSERT_FALSE(saved.ok());
  // rfind with position 0 can match only at the very start, so this is a prefix test; the rest of
  // the text, the system's reason, is left open.
  EXPECT_EQ(saved.error().to_string().rfind("Authentication error: Failed to save store: ", 0), 0u)
      << saved.error().to_string();
  EXPECT_EQ(app.auth().load_auth_data(app.store()).value(), before);

  // clear_auth: the sign-in stays, as the next start would read it.
  auto cleared = app.invoke("clear_auth");
  EXPECT_FALSE(cleared.ok);
  EXPECT_EQ(cleared.error.rfind("Authentication error: Failed to save store after clear: ", 0), 0u)
      << cleared.error;
  EXPECT_EQ(app.auth().load_auth_data(app.store()).value(), before);
  // The single entry comes from clear_auth; the direct save_auth_data above adds none.
  EXPECT_EQ(calls_.calls(), std::vector<std::string>{"tray"});  // refreshed all the same
}

// Without a store the two queries answer as if signed out, while clear_auth and check_auth_status
// pass the store's error on to the page.
TEST_F(AuthTest, StoreThatCannotBeOpened) {
  // The data folder would lie below a plain file.
  write_text(dir_.path() / "data", "a file");
  auto& app = start();
  auto loaded = app.auth().load_auth_data(app.store());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().to_string().rfind("Authentication error: Failed to get store: ", 0), 0u);
  EXPECT_EQ(app.invoke("is_authenticated").value, json(false));
  EXPECT_EQ(app.invoke("get_stored_auth").value, json(nullptr));
  auto cleared = app.invoke("clear_auth");
  EXPECT_EQ(cleared.error.rfind("Authentication error: Failed to get store: ", 0), 0u)
      << cleared.error;
  EXPECT_EQ(calls_.calls(), std::vector<std::string>{"tray"});
  // The error is the store's, not one from the network: the check needs the code from the record
  // before it can ask the back end.
  auto check = app.invoke("check_auth_status");
  EXPECT_EQ(check.error.rfind("Authentication error: Failed to get store: ", 0), 0u) << check.error;
}

// Only the exact key auth_data may go; auth_data_other shares its beginning and must survive. The
// flag in memory is separate from the record, and clear_auth must leave it alone.
TEST_F(AuthTest, ClearAuthRemovesTheRecordAndLeavesTheFlag) {
  write_auth_file(R"({"auth_data":{"user_token":"t","user_data":{}},"auth_data_other":1})");
  auto& app = start();
  // Set by hand, with no sign-in, so that a clear_auth that reset the flag would show in the check
  // further down.
  app.container->app_state->authenticated->store(true);
  EXPECT_EQ(app.invoke("clear_auth").value, json(nullptr));
  EXPECT_EQ(app.invoke("clear_auth").value, json(nullptr));  // twice: no error
  auto file = json::parse(read_text(app.auth_file()));
  EXPECT_FALSE(file.contains("auth_data"));
  EXPECT_TRUE(file.contains("auth_data_other"));
  EXPECT_TRUE(app.container->app_state->authenticated->load());
  // The second call finds no record to remove and still refreshes the tray, hence two entries.
  EXPECT_EQ(calls_.calls(), (std::vector<std::string>{"tray", "tray"}));
  EXPECT_TRUE(logged("[app_lib::commands::auth][INFO] Clearing authentication data..."));
}

}  // namespace
}  // namespace auth_test

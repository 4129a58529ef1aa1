// The base URLs: the choice at start and the four commands.
#include "utils/api_urls.h"

#include <gtest/gtest.h>

#include <optional>

#include "commands/settings.h"

namespace app_lib {
namespace {

using utils::Environment;

// An API and a web app address belong together as a pair for production, staging and local
// development. They are spelled out here, so a changed address in the program makes these tests
// fail.
constexpr const char* kProdApi = "https://api.pellix.io";
constexpr const char* kProdWeb = "https://app.pellix.io";
constexpr const char* kStagingApi = "https://api.staging.pellix.io";
constexpr const char* kStagingWeb = "https://app.staging.pellix.io";
constexpr const char* kLocalApi = "http://127.0.0.1:8000";
constexpr const char* kLocalWeb = "http://127.0.0.1:3118";
constexpr const char* kRegular = "com.pellix.io";
constexpr const char* kStaging = "com.pellix.staging";

TEST(ApiUrls, ResolutionMatrix) {
  struct Row {
    const char* name;
    // An empty optional leaves the key out, whereas json(nullptr) stores the key with a null
    // value. Both must be treated as no stored address.
    std::optional<nlohmann::json> stored;  // api_base_url; nothing: key absent
    bool store_opens;
    const char* bundle;
    std::optional<std::string> app_env;  // nothing: unset
    const char* api;
    const char* web;
  };
  const std::vector<Row> rows = {
      {"defaults", {}, true, kRegular, {}, kProdApi, kProdWeb},
      {"APP_ENV development", {}, true, kRegular, "development", kLocalApi, kLocalWeb},
      {"APP_ENV staging", {}, true, kRegular, "staging", kStagingApi, kStagingWeb},
      {"APP_ENV compared exactly", {}, true, kRegular, "Development", kProdApi, kProdWeb},
      {"APP_ENV with a blank", {}, true, kRegular, "staging ", kProdApi, kProdWeb},
      {"APP_ENV empty", {}, true, kRegular, "", kProdApi, kProdWeb},
      {"APP_ENV production", {}, true, kRegular, "production", kProdApi, kProdWeb},
      {"staging build ignores APP_ENV",
       {},
       true,
       kStaging,
       "development",
       kStagingApi,
       kStagingWeb},
      {"staging build", {}, true, kStaging, {}, kStagingApi, kStagingWeb},
      {"stored local URL moves the API only",
       nlohmann::json(kLocalApi),
       true,
       kRegular,
       {},
       kLocalApi,
       kProdWeb},
      {"stored staging URL in a production build",
       nlohmann::json(kStagingApi),
       true,
       kRegular,
       {},
       kStagingApi,
       kProdWeb},
      {"stored URL wins over APP_ENV", nlohmann::json("https://x.test"), true, kRegular,
       "development", "https://x.test", kLocalWeb},
      {"stored URL in the staging build",
       nlohmann::json(kProdApi),
       true,
       kStaging,
       {},
       kProdApi,
       kStagingWeb},
      {"stored empty string counts", nlohmann::json(""), true, kRegular, {}, "", kProdWeb},
      {"stored number ignored", nlohmann::json(42), true, kRegular, {}, kProdApi, kProdWeb},
      {"stored null ignored", nlohmann::json(nullptr), true, kRegular, "staging", kStagingApi,
       kStagingWeb},
      {"store does not open", {}, false, kRegular, "development", kLocalApi, kLocalWeb},
  };
  // One object serves all the rows, as a second resolution has to replace both values completely.
  utils::ApiUrls urls;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto store = std::make_shared<MemoryKeyValueStore>();
    // Set without a save, so saved() stays empty unless the resolution itself writes to the store.
    if (row.stored) store->set("api_base_url", *row.stored);
    std::map<std::string, std::string, std::less<>> vars;
    // The key is added only if the row gives a value, which keeps an unset APP_ENV apart from an
    // empty one.
    if (row.app_env) vars["APP_ENV"] = *row.app_env;
    // Leftovers of the previous row must not matter.
    urls.set_api("stale");
    urls.set_web_app("stale");
    // open_never gives an opener that fails; the resolution then has to go on with the bundle and
    // APP_ENV as if nothing were stored.
    utils::resolve_api_urls(urls, row.store_opens ? open_always(store) : open_never("broken"),
                            row.bundle, Environment::from_map(vars));
    EXPECT_EQ(urls.api(), row.api);
    EXPECT_EQ(urls.web_app(), row.web);
    // The commands must report the same values as the object they read from.
    EXPECT_EQ(*settings::get_current_api_url(urls), row.api);
    EXPECT_EQ(*settings::get_web_app_base_url(urls), row.web);
    // Resolution never writes to the store.
    EXPECT_EQ(store->saved(), nlohmann::json::object());
  }
}

// Before the resolution has run, both values are the production pair.
TEST(ApiUrls, ProductionPairBeforeResolution) {
  const utils::ApiUrls urls;
  EXPECT_EQ(*settings::get_current_api_url(urls), kProdApi);
  EXPECT_EQ(*settings::get_web_app_base_url(urls), kProdWeb);
}

TEST(ApiUrls, AvailableUrlsInOrder) {
  // JSON arrays compare in order, so the sequence of the three entries counts as well as their
  // names and addresses.
  EXPECT_EQ(*settings::get_available_api_urls(),
            nlohmann::json::parse(R"([["Production","https://api.pellix.io"],
              ["Staging","https://api.staging.pellix.io"],
              ["Local Development","http://127.0.0.1:8000"]])"));
}

// Unlike the resolution at start, this command moves the web address too, choosing it from the API
// address. The match is exact: the staging address with a slash added is stored and used as given,
// but gets the production web app.
TEST(ApiUrls, SetApiUrlStoresThenSwitchesBothValues) {
  struct Row {
    std::string url;
    const char* web;
  };
  const std::vector<Row> rows = {
      {kStagingApi, kStagingWeb},
      {kLocalApi, kLocalWeb},
      {kProdApi, kProdWeb},
      {std::string(kStagingApi) + "/", kProdWeb},  // not one of the three: production web app
      {"", kProdWeb},
  };
  utils::ApiUrls urls;
  auto store = std::make_shared<MemoryKeyValueStore>();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto r = settings::set_api_url(urls, open_always(store), row.url);
    ASSERT_TRUE(r.ok()) << r.error();
    // Success carries no data, so the page receives a JSON null.
    EXPECT_EQ(*r, nullptr);
    // saved() holds what the last successful save wrote, so this shows that the command saved and
    // did not only set the value.
    EXPECT_EQ(store->saved()["api_base_url"], row.url);
    EXPECT_EQ(*settings::get_current_api_url(urls), row.url);
    EXPECT_EQ(*settings::get_web_app_base_url(urls), row.web);
  }
  // What was stored applies at the next start.
  ASSERT_TRUE(settings::set_api_url(urls, open_always(store), kLocalApi).ok());
  // A fresh object plays the part of the next start. Only the API address was stored, so the local
  // API comes back with the production web app, although both were local before the restart.
  utils::ApiUrls restarted;
  utils::resolve_api_urls(restarted, open_always(store), kRegular, Environment::from_map({}));
  EXPECT_EQ(restarted.api(), kLocalApi);
  EXPECT_EQ(restarted.web_app(), kProdWeb);
}

TEST(ApiUrls, SetApiUrlFailuresKeepTheRunningBackEnd) {
  utils::ApiUrls urls;
  auto store = std::make_shared<MemoryKeyValueStore>();
  // Setting a value still works from here on; it is the save that reports this text.
  store->fail_saves("read-only file system");
  auto r = settings::set_api_url(urls, open_always(store), kStagingApi);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Store error: Failed to save API URL: read-only file system");
  // The running addresses change only after a successful save, so the program goes on with the
  // back end it had.
  EXPECT_EQ(urls.api(), kProdApi);
  EXPECT_EQ(urls.web_app(), kProdWeb);
  // The value stays in memory and reaches the file with the next successful save.
  EXPECT_EQ(store->contents()["api_base_url"], kStagingApi);
  // Passing no text lets saves succeed again.
  store->fail_saves(std::nullopt);
  ASSERT_TRUE(store->save().ok());
  EXPECT_EQ(store->saved()["api_base_url"], kStagingApi);

  // A store that cannot be opened is an error too, and changes nothing.
  r = settings::set_api_url(urls, open_never("no data dir"), kLocalApi);
  ASSERT_FALSE(r.ok());
  // The prefix is the same as for a failed save, and only the reason at the end tells the two
  // apart.
  EXPECT_EQ(r.error(), "Store error: Failed to save API URL: no data dir");
  EXPECT_EQ(urls.api(), kProdApi);
}

}  // namespace
}  // namespace app_lib

// The settings store's reading rule and the settings commands, over an in-memory store and
// over the store plug-in's JSON file in a temporary directory.
#include "commands/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "shell/plugins/store.h"
#include "support/fake_window_services.h"
#include "testing/temp_dir.h"

namespace app_lib::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The store plug-in's "settings.json" behind the settings code's interface.
class PluginStore final : public KeyValueStore {
 public:
  explicit PluginStore(std::shared_ptr<shell::plugins::Store> store) : store_(std::move(store)) {}
  std::optional<json> get(std::string_view key) const override { return store_->get(key); }
  void set(std::string_view key, json value) override {
    store_->set(std::string(key), std::move(value));
  }
  void remove(std::string_view key) override { store_->remove(key); }
  base::Status<std::string> save() override { return store_->save(); }

 private:
  std::shared_ptr<shell::plugins::Store> store_;
};

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  // Opens "settings.json" in the directory afresh on every call, as the commands do.
  StoreOpener opener() const {
    return [dir = dir_]() -> base::Result<std::shared_ptr<KeyValueStore>, std::string> {
      auto store = shell::plugins::open_store(dir, kSettingsStoreName);
      if (!store.ok()) return base::Err(store.error());
      return std::shared_ptr<KeyValueStore>(std::make_shared<PluginStore>(*store));
    };
  }
  // Writes the file before the store is first opened in this process.
  void write_file(const std::string& text) const { std::ofstream(dir_ / "settings.json") << text; }
  json file() const { return json::parse(std::ifstream(dir_ / "settings.json")); }

  pellix_test::TempDir temp_;
  fs::path dir_;
};

TEST_F(SettingsFile, FreshInstallationAnswersTheDefaults) {
  auto open = opener();
  EXPECT_EQ(*get_color_theme(open), "system");
  EXPECT_EQ(*get_overlay_enabled(open), true);
  EXPECT_TRUE(read_mic_monitoring_enabled(open));
  EXPECT_FALSE(read_autostart_enabled(open).has_value());
  // Readers write nothing back.
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
}

TEST_F(SettingsFile, ReadingRuleOverAStoredFile) {
  write_file(R"({"color_theme": 7, "overlay_enabled": "false", "mic_monitoring_enabled": null,
                 "autostart_enabled": false, "user_locale": ["sv"], "api_base_url": {}})");
  auto open = opener();
  EXPECT_EQ(*get_color_theme(open), "system");
  EXPECT_EQ(*get_overlay_enabled(open), true);
  EXPECT_TRUE(read_mic_monitoring_enabled(open));
  EXPECT_EQ(read_autostart_enabled(open), false);
  EXPECT_FALSE(read_string(open, kUserLocale).has_value());
  EXPECT_FALSE(read_string(open, kApiBaseUrl).has_value());

  // The writers replace one key each and save the whole store.
  UnwiredWindowServices unwired;
  ASSERT_TRUE(set_color_theme(open, "midnight-unicorn").ok());
  ASSERT_TRUE(set_overlay_enabled(open, unwired, false).ok());
  EXPECT_EQ(*get_color_theme(open), "midnight-unicorn");
  EXPECT_EQ(*get_overlay_enabled(open), false);
  json saved = file();
  EXPECT_EQ(saved["color_theme"], "midnight-unicorn");
  EXPECT_EQ(saved["overlay_enabled"], false);
  EXPECT_EQ(saved["autostart_enabled"], false);  // untouched keys survive
  EXPECT_EQ(saved["mic_monitoring_enabled"], nullptr);
}

TEST(SettingsReadingRule, TypesPerKey) {
  struct Row {
    json stored;
    json theme, overlay;
    bool mic;
    std::optional<bool> autostart;
  };
  // Each row stores one value under every key and reads all of them back.
  const std::vector<Row> rows = {
      {json("dark"), "dark", true, true, std::nullopt},
      {json(""), "", true, true, std::nullopt},
      {json(false), "system", false, false, false},
      {json(true), "system", true, true, true},
      {json(0), "system", true, true, std::nullopt},
      {json(nullptr), "system", true, true, std::nullopt},
      {json::object(), "system", true, true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored.dump());
    auto store = std::make_shared<MemoryKeyValueStore>();
    for (auto key : {kColorTheme, kOverlayEnabled, kMicMonitoringEnabled, kAutostartEnabled}) {
      store->set(key, row.stored);
    }
    auto open = open_always(store);
    EXPECT_EQ(*get_color_theme(open), row.theme);
    EXPECT_EQ(*get_overlay_enabled(open), row.overlay);
    EXPECT_EQ(read_mic_monitoring_enabled(open), row.mic);
    EXPECT_EQ(read_autostart_enabled(open), row.autostart);
  }
  // A store that cannot be opened: the defaults.
  auto broken = open_never("locked");
  EXPECT_EQ(*get_color_theme(broken), "system");
  EXPECT_EQ(*get_overlay_enabled(broken), true);
  EXPECT_TRUE(read_mic_monitoring_enabled(broken));
  EXPECT_FALSE(read_autostart_enabled(broken).has_value());
}

TEST(SettingsCommands, SettingsThatCannotBeStoredAnswerAnErrorAndChangeNothing) {
  EXPECT_EQ(set_color_theme(open_never("locked"), "dark").error(),
            "Store error: Failed to save color theme: locked");
  int refreshes = 0;
  pellix_test::FakeWindowServices effects;
  effects.on_refresh_overlay_visibility = [&] {
    ++refreshes;
    return base::Status<std::string>();
  };
  EXPECT_EQ(set_overlay_enabled(open_never("locked"), effects, false).error(),
            "Store error: Failed to save overlay setting: locked");
  EXPECT_EQ(refreshes, 0);

  // A failed save leaves memory as it was: neither the new value nor a later save of another
  // key carries it.
  auto store = std::make_shared<MemoryKeyValueStore>();
  ASSERT_TRUE(write(open_always(store), kOverlayEnabled, true).ok());
  store->fail_saves("disk full");
  EXPECT_EQ(set_color_theme(open_always(store), "light").error(),
            "Store error: Failed to save color theme: disk full");
  EXPECT_EQ(*get_color_theme(open_always(store)), "system");
  EXPECT_EQ(set_overlay_enabled(open_always(store), effects, false).error(),
            "Store error: Failed to save overlay setting: disk full");
  EXPECT_EQ(*get_overlay_enabled(open_always(store)), true);
  EXPECT_EQ(refreshes, 0);
  store->fail_saves(std::nullopt);
  ASSERT_TRUE(write(open_always(store), kMicMonitoringEnabled, false).ok());
  EXPECT_EQ(store->saved(), (json{{"mic_monitoring_enabled", false}, {"overlay_enabled", true}}));
  EXPECT_EQ(write(open_never("gone"), kOverlayEnabled, true).error(), "gone");
}

TEST(SettingsCommands, SetOverlayEnabledStoresBeforeTheRefreshAndAnswersItsError) {
  auto store = std::make_shared<MemoryKeyValueStore>();
  auto open = open_always(store);
  pellix_test::FakeWindowServices effects;
  std::optional<bool> seen_by_refresh;
  effects.on_refresh_overlay_visibility = [&]() -> base::Status<std::string> {
    seen_by_refresh = read_overlay_enabled(open);
    return base::Err(std::string("Overlay window not found"));
  };
  auto r = set_overlay_enabled(open, effects, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Overlay window not found");
  EXPECT_EQ(seen_by_refresh, false);
  EXPECT_EQ(store->saved()["overlay_enabled"], false);
}

TEST(SettingsCommands, AskPanelRestriction) {
  std::atomic<bool> flag{true};  // restricted from the start
  int hides = 0;
  pellix_test::FakeWindowServices effects;
  effects.on_hide_ask_panel = [&]() -> base::Status<std::string> {
    ++hides;
    return base::Err(std::string("Ask Pellix panel window not found"));
  };
  // Unrestricting only clears the flag; the panel is not shown or hidden.
  EXPECT_EQ(*set_ask_pellix_panel_restriction(flag, effects, false), nullptr);
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(hides, 0);
  // Restricting hides the panel; a failure to hide is only logged.
  EXPECT_EQ(*set_ask_pellix_panel_restriction(flag, effects, true), nullptr);
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(hides, 1);
  UnwiredWindowServices unwired;
  EXPECT_EQ(*set_ask_pellix_panel_restriction(flag, unwired, true), nullptr);
}

}  // namespace
}  // namespace app_lib::settings

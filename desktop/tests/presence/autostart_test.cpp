// The autostart preference against a real XDG autostart entry in a temporary config folder.
#include "commands/autostart.h"

#include "key_value_store.h"
#include "presence_fixture.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/desktop_entry.h"
#include "utils/build_tree.h"

namespace presence_test {
namespace {

using app_lib::MemoryKeyValueStore;
using nlohmann::json;
namespace window = app_lib::window;

class AutostartTest : public LoggedTest {
 protected:
  AutostartTest() : config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()) {}

  void set_key(const json& value) {
    store_->set("autostart_enabled", value);
    ASSERT_TRUE(store_->save());
  }

  TempDir dir_;
  pellix_test::ScopedEnv config_;
  std::shared_ptr<MemoryKeyValueStore> store_ = std::make_shared<MemoryKeyValueStore>();
  app_lib::StoreOpener open_ = app_lib::open_always(store_);
  shell::plugins::Autostart entry_{"Pellix", {"--hidden"}, "/usr/bin/pellix"};
};

TEST_F(AutostartTest, StartUpCheckRecreatesOnlyAMissingEntryThatIsWanted) {
  struct Case {
    const char* name;
    std::optional<json> key;
    bool entry_before;
    bool entry_after;
    const char* verification;
  };
  const Case cases[] = {
      {"fresh install, entry missing", std::nullopt, false, false,
       "preference: None, OS enabled: false"},
      {"fresh install, entry present", std::nullopt, true, true,
       "preference: None, OS enabled: true"},
      {"wanted, entry removed", json(true), false, true,
       "preference: Some(true), OS enabled: false"},
      {"wanted, entry present", json(true), true, true, "preference: Some(true), OS enabled: true"},
      {"unwanted, entry present", json(false), true, true,
       "preference: Some(false), OS enabled: true"},
      {"text instead of a boolean", json("true"), false, false,
       "preference: None, OS enabled: false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<MemoryKeyValueStore>();
    open_ = app_lib::open_always(store_);
    if (c.key) set_key(*c.key);
    if (c.entry_before)
      ASSERT_TRUE(entry_.enable());
    else
      ASSERT_TRUE(entry_.disable());
    forget_log();

    window::verify_autostart(open_, &entry_);

    EXPECT_EQ(*entry_.is_enabled(), c.entry_after);
    EXPECT_TRUE(logged(std::string("Autostart verification \u2014 ") + c.verification))
        << log_text();
    const bool repaired = c.entry_after && !c.entry_before;
    EXPECT_EQ(logged("Autostart preference is enabled but OS entry is missing \u2014 re-enabling"),
              repaired);
    EXPECT_EQ(logged("Autostart re-enabled successfully after verification"), repaired);
    // The check never writes the preference.
    EXPECT_EQ(store_->get("autostart_enabled"), c.key);
  }
}

// An entry another copy of the program wrote (a build tree's, before the package was installed)
// starts the running one after the next start; an entry the user switched off stays as it is.
TEST_F(AutostartTest, StartUpCheckPointsAnEntryOfAnotherCopyAtTheRunningProgram) {
  const fs::path path = entry_.entry_path();
  shell::plugins::Autostart build_tree{"Pellix", {"--hidden"}, "/home/u/pellix/build/pellix"};
  ASSERT_TRUE(build_tree.enable());
  window::verify_autostart(open_, &entry_);
  EXPECT_EQ(shell::plugins::desktop_entry_value(read_file(path), "Exec"),
            "/usr/bin/pellix --hidden");
  EXPECT_TRUE(logged("Autostart entry " + path.string() + " now starts the running program"))
      << log_text();

  forget_log();
  window::verify_autostart(open_, &entry_);  // now the same: left alone
  EXPECT_FALSE(logged("now starts the running program")) << log_text();

  const std::string off = "[Desktop Entry]\nType=Application\nExec=/elsewhere\nHidden=true\n";
  write_file(path, off);
  window::verify_autostart(open_, &entry_);
  EXPECT_EQ(read_file(path), off);
}

// A development build, started from its build tree, leaves the login entry as it finds it: it
// neither writes a wanted entry that is missing nor points an installed copy's entry at itself.
TEST_F(AutostartTest, ADevelopmentBuildWritesNoEntryAtStart) {
  set_key(json(true));
  shell::plugins::Autostart dev{"Pellix", {"--hidden"}, "/home/u/pellix/build/debug/pellix"};
  window::verify_autostart(open_, &dev, true);
  EXPECT_FALSE(*dev.is_enabled());
  EXPECT_TRUE(
      logged("Development build (run from its build tree): the login autostart entry is "
             "neither written nor changed at start"))
      << log_text();

  ASSERT_TRUE(entry_.enable());
  const std::string installed = read_file(entry_.entry_path());
  window::verify_autostart(open_, &dev, true);
  EXPECT_EQ(read_file(entry_.entry_path()), installed);
}

TEST(BuildTree, FoundAboveTheExecutableOnly) {
  TempDir dir;
  const fs::path tree = dir.path() / "clone" / "build" / "debug";
  write_file(tree / "CMakeCache.txt", "# cache\n");
  write_file(tree / "desktop" / "src" / "pellix", "");
  EXPECT_EQ(app_lib::utils::build_tree_of(tree / "desktop" / "src" / "pellix"), tree);
  EXPECT_EQ(app_lib::utils::build_tree_of(tree / "pellix"), tree);
  EXPECT_EQ(app_lib::utils::build_tree_of(dir.path() / "clone" / "pellix"), std::nullopt);
  EXPECT_EQ(app_lib::utils::build_tree_of("/usr/bin/pellix"), std::nullopt);
  // These tests run from the build tree.
  app_lib::utils::set_development_build_for_testing(std::nullopt);
  EXPECT_TRUE(app_lib::utils::is_development_build());
}

TEST_F(AutostartTest, FailedRecreationIsLoggedAndTheCheckGoesOn) {
  set_key(true);
  // A file where the autostart folder should be makes every write of the entry fail.
  write_file(dir_.path() / "config" / "autostart", "not a folder");
  window::verify_autostart(open_, &entry_);
  EXPECT_TRUE(logged("[ERROR] Failed to re-enable autostart: ")) << log_text();
  EXPECT_EQ(store_->get("autostart_enabled"), json(true));
}

TEST_F(AutostartTest, CommandsChangeTheEntryFirstAndRecordTheWishAfter) {
  set_key(false);
  // Enable fails: the page gets the plug-in's text behind the fixed phrase, the key stays.
  write_file(dir_.path() / "config" / "autostart", "not a folder");
  auto failed = window::enable_auto_start(open_, &entry_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Failed to enable auto start: ", 0), 0u) << failed.error();
  EXPECT_GT(failed.error().size(), std::string("Failed to enable auto start: ").size());
  EXPECT_EQ(store_->get("autostart_enabled"), json(false));
  fs::remove(dir_.path() / "config" / "autostart");

  ASSERT_TRUE(window::enable_auto_start(open_, &entry_).ok());
  EXPECT_TRUE(*entry_.is_enabled());
  EXPECT_EQ(store_->saved()["autostart_enabled"], json(true));
  EXPECT_TRUE(logged("Auto start enabled successfully"));
  EXPECT_TRUE(logged("Saved autostart preference: true"));

  // The query reports the entry only.
  ASSERT_TRUE(entry_.disable());
  EXPECT_EQ(window::is_auto_start_enabled(&entry_).value(), json(false));
  EXPECT_TRUE(logged("Auto start status: false"));

  ASSERT_TRUE(entry_.enable());
  forget_log();
  ASSERT_TRUE(window::disable_auto_start(open_, &entry_).ok());
  EXPECT_FALSE(*entry_.is_enabled());
  EXPECT_EQ(store_->saved()["autostart_enabled"], json(false));
  EXPECT_TRUE(logged("Disabling auto start"));
  EXPECT_TRUE(logged("Auto start disabled successfully"));
  EXPECT_TRUE(logged("Saved autostart preference: false"));

  // Without the plug-in every entry operation fails with a clear text.
  EXPECT_EQ(window::is_auto_start_enabled(nullptr).error(),
            "Failed to check auto start status: autostart plug-in not available");
}

TEST_F(AutostartTest, AFailedSaveIsAnErrorAndNotReportedAsSaved) {
  store_->fail_saves("disk full");
  window::save_autostart_preference(open_, true);
  EXPECT_TRUE(logged("[ERROR] Failed to save autostart preference: disk full")) << log_text();
  EXPECT_FALSE(logged("Saved autostart preference"));

  window::save_autostart_preference(app_lib::open_never("locked"), true);
  EXPECT_TRUE(logged("[ERROR] Failed to open settings store to save autostart preference"));
  EXPECT_EQ(window::read_autostart_preference(app_lib::open_never("locked")), std::nullopt);
}

// Through the program's dispatcher and the application's own store and plug-in.
TEST_F(AutostartTest, PagesReachTheCommands) {
  PresenceApp app(dir_.path());
  ASSERT_TRUE(app.app->ok()) << app.app->error();
  EXPECT_EQ(app.invoke("is_auto_start_enabled").value, json(false));
  EXPECT_EQ(app.invoke("enable_auto_start").value, json(nullptr));
  EXPECT_EQ(app.invoke("is_auto_start_enabled").value, json(true));
  const auto settings = json::parse(read_file(app.handle().paths().data / "settings.json"));
  EXPECT_EQ(settings["autostart_enabled"], json(true));
  const std::string entry = read_file(dir_.path() / "config" / "autostart" / "Pellix.desktop");
  EXPECT_NE(entry.find("--hidden"), std::string::npos) << entry;
}

}  // namespace
}  // namespace presence_test

// The system language, the effective locale, the current translation locale and the four
// locale commands.
#include "commands/locale.h"

#include <gtest/gtest.h>

#include <map>

#include "i18n/i18n.h"
#include "support/fake_window_services.h"
#include "utils/system_locale.h"

namespace app_lib {
namespace {

using utils::Environment;
using Vars = std::map<std::string, std::string, std::less<>>;

TEST(SystemLanguage, FromLanguageLcAllLcMessagesLang) {
  struct Case {
    Vars vars;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"LANG", "da_DK.UTF-8"}}, "da-DK"},
      {{{"LANG", "sv_SE@euro"}}, "sv-SE"},
      {{{"LANG", "sk"}}, "sk"},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{{"LANG", ""}}, std::nullopt},
      // Earlier variables win; empty ones are passed over.
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "es_ES.UTF-8"}}, "es-ES"},
      {{{"LANG", "de_DE"}, {"LC_MESSAGES", "es_ES"}, {"LC_ALL", "sk_SK"}}, "sk-SK"},
      {{{"LANG", "de_DE"}, {"LC_ALL", ""}}, "de-DE"},
      {{{"LANG", "de_DE"}, {"LANGUAGE", "da:en_US"}}, "da"},
      {{{"LANG", "de_DE"}, {"LANGUAGE", "::sv_SE:en"}}, "sv-SE"},
      {{{"LANG", "de_DE"}, {"LANGUAGE", ""}}, "de-DE"},
      {{{"LANG", "de_DE"}, {"LANGUAGE", ":"}}, "de-DE"},
      // The first variable that gives a value decides, even when it names no language.
      {{{"LANG", "da_DK"}, {"LC_ALL", "C"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.vars) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    Environment env = Environment::from_map(c.vars);
    EXPECT_EQ(utils::system_ui_language(env), c.expected);
    EXPECT_EQ(utils::os_locale(env), c.expected.value_or("en-US"));
  }
}

TEST(Locale, NormalizeTakesTwoLetterCodesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"da", "da-DK"}, {"DA", "da-DK"}, {"sv", "sv-SE"},    {"Sk", "sk-SK"}, {"es", "es-ES"},
      {"en", "en-US"}, {"de", "en-US"}, {"da-DK", "en-US"}, {"", "en-US"},   {"d", "en-US"}};
  for (const auto& [code, full] : cases) EXPECT_EQ(i18n::normalize_locale(code), full) << code;
}

TEST(Locale, SystemLocaleCode) {
  const std::vector<std::pair<Vars, std::string>> cases = {
      {{{"LANG", "da_DK.UTF-8"}}, "da"}, {{{"LANG", "sv_FI.UTF-8"}}, "sv"},
      {{{"LANG", "SK_sk"}}, "sk"},       {{{"LANG", "es_MX"}}, "es"},
      {{{"LANG", "de_DE.UTF-8"}}, "en"}, {{{"LANG", "en_GB"}}, "en"},
      {{{"LANG", "C"}}, "en"},           {{}, "en"},
  };
  for (const auto& [vars, code] : cases) {
    EXPECT_EQ(locale::system_locale_code(Environment::from_map(vars)), code);
    EXPECT_EQ(*locale::get_system_locale(Environment::from_map(vars)), code);
  }
}

// The current translation locale before it is created: reading gives "en-US", setting does
// nothing, and only the first init counts. Runs in a fresh process of its own.
TEST(LocaleDeathTest, CurrentLocaleIsCreatedOnceByInit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = i18n::current_locale() == "en-US";
        i18n::set_locale("da");
        ok = ok && i18n::current_locale() == "en-US";
        i18n::init_from_system(Environment::from_map({{"LANG", "sv_SE.UTF-8"}}));
        ok = ok && i18n::current_locale() == "sv-SE";
        i18n::init_from_system(Environment::from_map({{"LANG", "da_DK.UTF-8"}}));
        ok = ok && i18n::current_locale() == "sv-SE";
        i18n::set_locale("DA");
        ok = ok && i18n::current_locale() == "da-DK" &&
             i18n::translate("system_tray.open_pellix") == "Åbn Pellix";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class LocaleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::init_from_system(Environment::from_map({}));
    i18n::set_locale("en");
    store_ = std::make_shared<MemoryKeyValueStore>();
    open_ = open_always(store_);
  }
  std::shared_ptr<MemoryKeyValueStore> store_;
  StoreOpener open_;
  Environment english_ = Environment::from_map({{"LANG", "en_US.UTF-8"}});
  Environment german_ = Environment::from_map({{"LANG", "de_DE.UTF-8"}});
  Environment danish_ = Environment::from_map({{"LANG", "da_DK.UTF-8"}});
};

TEST_F(LocaleCommands, EffectiveLocaleFromStoreThenSystem) {
  // Nothing stored: the system language, "en" outside the five.
  EXPECT_EQ(*locale::get_effective_locale(open_, german_), "en");
  EXPECT_EQ(*locale::get_effective_locale(open_, danish_), "da");
  EXPECT_EQ(*locale::get_user_locale(open_), nullptr);
  // A stored string is answered unchanged and unchecked.
  store_->set("user_locale", "sv");
  EXPECT_EQ(*locale::get_effective_locale(open_, english_), "sv");
  store_->set("user_locale", "da-DK");
  EXPECT_EQ(*locale::get_effective_locale(open_, english_), "da-DK");
  EXPECT_EQ(*locale::get_user_locale(open_), "da-DK");
  // ... while the translation side only takes two-letter codes.
  i18n::set_locale(locale::effective_locale(open_, english_));
  EXPECT_EQ(i18n::current_locale(), "en-US");
  // Another JSON type counts as absent.
  for (const nlohmann::json& v :
       {nlohmann::json(5), nlohmann::json(nullptr), nlohmann::json::array()}) {
    store_->set("user_locale", v);
    EXPECT_EQ(*locale::get_effective_locale(open_, danish_), "da");
    EXPECT_EQ(*locale::get_user_locale(open_), nullptr);
  }
  // A store that cannot be opened: the system language, and get_user_locale reports it.
  auto broken = open_never("disk gone");
  EXPECT_EQ(*locale::get_effective_locale(broken, danish_), "da");
  auto user = locale::get_user_locale(broken);
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error(), "Failed to get store: disk gone");
  EXPECT_EQ(locale::read_user_locale(broken).error(), "Failed to get store: disk gone");
}

TEST_F(LocaleCommands, SetUserLocaleStoresAppliesAndRebuildsTray) {
  int tray_updates = 0;
  int retitles = 0;
  pellix_test::FakeWindowServices effects;
  effects.on_update_window_titles = [&] {
    ++retitles;
    EXPECT_EQ(i18n::current_locale(), "sv-SE");
  };
  effects.on_update_tray_menu = [&]() -> base::Status<AppError> {
    ++tray_updates;
    // The tray is rebuilt after the locale has changed.
    EXPECT_EQ(i18n::current_locale(), "sv-SE");
    return base::ok();
  };
  auto r = locale::set_user_locale(open_, effects, "SV");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(store_->saved()["user_locale"], "sv");
  EXPECT_EQ(tray_updates, 1);
  EXPECT_EQ(retitles, 1);
  EXPECT_EQ(i18n::translate("dialogs.quit_title"), "Avsluta Pellix?");
  EXPECT_EQ(*locale::get_effective_locale(open_, english_), "sv");

  effects.on_update_tray_menu = nullptr;
  effects.on_update_window_titles = nullptr;
  ASSERT_TRUE(locale::set_user_locale(open_, effects, "en").ok());
  EXPECT_EQ(store_->saved()["user_locale"], "en");
  EXPECT_EQ(i18n::current_locale(), "en-US");
}

TEST_F(LocaleCommands, SetUserLocaleFailures) {
  pellix_test::FakeWindowServices effects;
  for (const char* bad : {"sv-SE", "de", "", " en", "en-US"}) {
    auto r = locale::set_user_locale(open_, effects, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Unsupported locale");
  }
  EXPECT_FALSE(store_->get("user_locale").has_value());

  auto r = locale::set_user_locale(open_never("no dir"), effects, "da");
  EXPECT_EQ(r.error(), "Failed to get store: no dir");
  EXPECT_EQ(i18n::current_locale(), "en-US");

  // A failed save keeps the value in memory only and leaves the native texts as they were.
  store_->fail_saves("disk full");
  r = locale::set_user_locale(open_, effects, "da");
  EXPECT_EQ(r.error(), "Failed to save store: disk full");
  EXPECT_EQ(store_->contents()["user_locale"], "da");
  EXPECT_FALSE(store_->saved().contains("user_locale"));
  EXPECT_EQ(i18n::current_locale(), "en-US");

  // A failed tray rebuild is reported; the language is stored and applied all the same.
  store_->fail_saves(std::nullopt);
  effects.on_update_tray_menu = [] {
    return base::Status<AppError>(
        base::Err(AppError::system_tray("Failed to create quit menu item: x")));
  };
  r = locale::set_user_locale(open_, effects, "es");
  EXPECT_EQ(
      r.error(),
      "Failed to update system tray menu: System tray error: Failed to create quit menu item: x");
  EXPECT_EQ(store_->saved()["user_locale"], "es");
  EXPECT_EQ(i18n::current_locale(), "es-ES");
}

}  // namespace
}  // namespace app_lib

// The real program under Xvfb: build_app on the GTK backend with the compiled front end.
// Its four windows come up from the configuration, each page is served from the asset table
// under its policy, and a page talks to the native commands through the bridge.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "e2e/program_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using ProgramWindows = e2e_test::ProgramFixture;

TEST_F(ProgramWindows, FourWindowsFromTheConfigurationOnlyMainShown) {
  with_program([&] {
    struct Expect {
      const char* label;
      bool visible;
      const char* path;
    } windows[] = {{"main", true, "/"},
                   {"overlay", false, "/overlay"},
                   {"notification", false, "/notification"},
                   {"ask-pellix-panel", false, "/ask-pellix-panel"}};
    ASSERT_EQ(handle_->windows().size(), 4u);
    for (const auto& w : windows) {
      auto window = handle_->window(w.label);
      ASSERT_TRUE(window.has_value()) << w.label;
      EXPECT_EQ(window->is_visible().value_or(!w.visible), w.visible) << w.label;
      // Each window shows its own page of the compiled front end, from the program's origin.
      EXPECT_EQ(
          page(w.label, "return location.protocol + '//' + location.host + '|' + document.title;"),
          "pellix-app://localhost|Pellix")
          << w.label;
      std::string path = page(w.label, "return location.pathname;").get<std::string>();
      EXPECT_EQ(path.rfind(w.path, 0), 0u) << w.label << " shows " << path;
    }
  });
}

TEST_F(ProgramWindows, EachPageIsServedUnderItsPolicyWithItsScriptHashes) {
  with_program([&] {
    json policy = page("overlay",
                       "const r = await fetch(location.href);"
                       "return r.headers.get('content-security-policy');");
    ASSERT_TRUE(policy.is_string()) << policy.dump();
    std::string text = policy.get<std::string>();
    EXPECT_NE(text.find("default-src 'self'"), std::string::npos) << text;
    EXPECT_NE(text.find("script-src 'self' 'sha256-"), std::string::npos) << text;
    // The page shell's first inline script (the stored theme) carries one of those hashes and
    // ran before render.
    EXPECT_EQ(page("overlay",
                   "return ['light', 'dark'].includes("
                   "document.documentElement.style.colorScheme);"),
              true);
  });
}

TEST_F(ProgramWindows, PagesReachTheProgramsCommandsAndPlugins) {
  with_program([&] {
    EXPECT_EQ(page("ask-pellix-panel",
                   "return await window.__PELLIX_INTERNALS__.invoke('get_web_app_base_url', {});"),
              "http://127.0.0.1:3118");
    EXPECT_EQ(
        page("main", "return await window.__PELLIX_INTERNALS__.invoke('plugin:app|version', {});"),
        "1.1.0");
    EXPECT_EQ(page("overlay",
                   "try { await window.__PELLIX_INTERNALS__.invoke('plugin:window|set_focus', {}); "
                   "return 'allowed'; } catch (e) { return String(e.message || e); }"),
              "Command plugin:window|set_focus not allowed by ACL");
    EXPECT_EQ(page("main",
                   "try { await window.__PELLIX_INTERNALS__.invoke('Start_recording', {}); "
                   "return 'found'; } catch (e) { return String(e.message || e); }"),
              "Command Start_recording not found");
  });
}

// A home of its own: the program's stores are kept per file for the whole process.
class ProgramWindowsInDanish : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-e2e-danish"; }
};

// The small windows' titles as their GTK windows carry them: in the stored language from the
// start, and in each language the user then picks ("main" keeps the program's name).
TEST_F(ProgramWindowsInDanish, SmallWindowsTitledInTheUsersLanguageAndAfterEachChange) {
  const fs::path data = home_ / "data" / "com.pellix.io";
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"user_locale": "da"})";
  const std::array<const char*, 3> labels = {"overlay", "notification", "ask-pellix-panel"};
  const struct {
    const char* locale;
    std::array<const char*, 3> titles;
  } rows[] = {
      {"da", {"Pellix-overlejring", "Pellix-notifikation", "Spørg Pellix"}},
      {"sv", {"Pellix-överlägg", "Pellix-notifikation", "Fråga Pellix"}},
      {"sk", {"Prekrytie Pellix", "Notifikácia Pellix", "Opýtajte sa Pellixu"}},
      {"es", {"Superposición de Pellix", "Notificación de Pellix", "Pregunta a Pellix"}},
      {"en", {"Pellix Overlay", "Pellix Notification", "Ask Pellix"}},
  };
  with_program([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.locale);
      if (std::string_view(row.locale) != "da") {
        EXPECT_EQ(page("main",
                       "return await window.__PELLIX_INTERNALS__.invoke("
                       "'set_user_locale', {locale: '" +
                           std::string(row.locale) + "'});"),
                  nullptr);
      }
      for (std::size_t i = 0; i < labels.size(); ++i) {
        auto window = handle_->window(labels[i]);
        ASSERT_TRUE(window.has_value()) << labels[i];
        EXPECT_TRUE(e2e_test::eventually([&] {
          return window->title().value_or("") == row.titles[i];
        })) << labels[i]
            << " is titled " << window->title().value_or("<none>");
      }
      EXPECT_EQ(handle_->window("main")->title().value_or(""), "Pellix");
    }
  });
}

}  // namespace

namespace {

// A second launch of the real binary with a deep link is handed to the running program, which
// brings "main" forward; the second process ends.
TEST_F(ProgramWindows, SecondLaunchWithADeepLinkBringsMainForward) {
  with_program([&] {
    auto main = handle_->window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(main->hide().ok());
    ASSERT_TRUE(handle_->run_on_ui([] {}).ok());
    ASSERT_EQ(main->is_visible().value_or(true), false);

    std::string command =
        std::string(PELLIX_BIN) + " 'pellix://meetings/42?code=secret' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0);

    EXPECT_TRUE(e2e_test::eventually([&] { return main->is_visible().value_or(false); },
                                     std::chrono::seconds(10)));
  });
  // The link's query (a code, say) never reaches the log.
  std::ifstream log(home_ / "data" / "com.pellix.io" / "logs" / "pellix.log");
  std::ostringstream read;
  read << log.rdbuf();
  std::string text = read.str();
  EXPECT_NE(text.find("Deep link received: [pellix://meetings/42]"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace

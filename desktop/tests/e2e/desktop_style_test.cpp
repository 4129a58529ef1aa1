// The desktop's light or dark style in the real program's pages under the theme "system": taken
// from the desktop portal's Settings (a portal of our own on the session bus) at start and
// followed live when the desktop changes, without a reload, by main and the Ask panel while they
// show and by a hidden window once it shows; where the portal cannot tell, GTK's own setting
// holds. Run under Xvfb and, in the Wayland suite, in each Wayland session.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/program_fixture.h"
#include "testing/fake_portal.h"
#include "testing/fake_settings_portal.h"

namespace {

using e2e_test::eventually;

// The windows shown during the test; the engine follows a hidden window's page when it shows.
constexpr const char* kShown[] = {"main", "ask-pellix-panel"};

class DesktopStyle : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-e2e-style"; }
  void SetUp() override {
#ifdef PELLIX_WAYLAND_SUITE
    // The suite run in Wayland sessions, with Xwayland (the program on X11) and without.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland == nullptr || *wayland == '\0')
      GTEST_SKIP() << "needs a Wayland session (scripts/test starts one)";
#endif
    e2e_test::ProgramFixture::SetUp();
  }

  // "dark" or "light" when the page's root class and its prefers-color-scheme agree, else what
  // each says.
  std::string look(const char* label) {
    auto answer = page(label,
                       "const root = document.documentElement;"
                       "const media = matchMedia('(prefers-color-scheme: dark)').matches;"
                       "const theme = root.classList.contains('dark') ? 'dark' : "
                       "  root.classList.contains('light') ? 'light' : 'none';"
                       "return theme === (media ? 'dark' : 'light') ? theme : "
                       "  `class ${theme}, media ${media}, page ${document.visibilityState}`;");
    return answer.is_string() ? answer.get<std::string>() : answer.dump();
  }
  bool pages_look(const std::string& expected, std::initializer_list<const char*> labels) {
    for (const char* label : labels) {
      if (!eventually([&] { return look(label) == expected; })) {
        ADD_FAILURE() << label << " is " << look(label) << ", not " << expected;
        return false;
      }
    }
    return true;
  }
  bool shown_pages_look(const std::string& expected) {
    return pages_look(expected, {kShown[0], kShown[1]});
  }
  // Marks each shown page's document, so that a reload shows as a lost mark.
  void mark_pages() {
    for (const char* label : kShown) page(label, "window.__styleMark = 1; return true;");
  }
  bool still_marked(const char* label) {
    return page(label, "return window.__styleMark === 1;") == true;
  }
};

TEST_F(DesktopStyle, PagesTakeThePortalsColorSchemeAtStartAndFollowItsChanges) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus";
  pellix_test::FakePortal portal;
  auto settings = std::make_shared<pellix_test::FakeSettings>(1);  // the desktop is dark
  portal.add(settings);
  ASSERT_TRUE(portal.start()) << "another portal owns the name";
  with_program([&] {
    ASSERT_TRUE(handle_->window("ask-pellix-panel")->show().ok());
    ASSERT_TRUE(shown_pages_look("dark")) << "the start did not take the desktop's dark style";
    mark_pages();
    // Light, dark again, then no preference: GTK's own setting, light under this X server.
    const std::vector<std::pair<guint32, std::string>> changes = {
        {2, "light"}, {1, "dark"}, {0, "light"}};
    for (const auto& [scheme, expected] : changes) {
      SCOPED_TRACE("color-scheme " + std::to_string(scheme));
      settings->set_color_scheme(scheme, portal);
      EXPECT_TRUE(shown_pages_look(expected));
    }
    for (const char* label : kShown) EXPECT_TRUE(still_marked(label)) << label << " reloaded";
    // The notification, loaded dark and hidden through the changes, shows light.
    ASSERT_TRUE(handle_->window("notification")->show().ok());
    EXPECT_TRUE(pages_look("light", {"notification"}));
  });
  EXPECT_TRUE(logged("colour scheme from the Settings portal: dark"));
}

// A portal without the Settings interface (as on desktops whose portal predates it): the pages
// follow GTK's own setting, also when it changes while they show.
TEST_F(DesktopStyle, WithoutAnAnswerGtksOwnSettingHolds) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus";
  pellix_test::FakePortal portal;
  ASSERT_TRUE(portal.start()) << "another portal owns the name";
  with_program([&] {
    ASSERT_TRUE(pages_look("light", {"main"}));
    auto prefer_dark = [&](gboolean dark) {
      return handle_
          ->run_on_ui([dark] {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                         nullptr);
          })
          .ok();
    };
    ASSERT_TRUE(prefer_dark(TRUE));
    EXPECT_TRUE(pages_look("dark", {"main"}));
    ASSERT_TRUE(prefer_dark(FALSE));
    EXPECT_TRUE(pages_look("light", {"main"}));
  });
  EXPECT_TRUE(logged("no colour scheme from the Settings portal"));
}

}  // namespace

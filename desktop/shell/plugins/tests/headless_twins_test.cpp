/*
 * Checks the shortcut parser, the choice of shortcut backend, and the headless shortcuts, tray and
 * dialogs. The tests play both sides: they hook up callbacks that record into local variables,
 * then act as the desktop or the user through calls such as fire, click_menu_item and script, and
 * compare the record. The headless objects run their callbacks before the driving call returns, so
 * the checks follow at once, with no event loop to pump and no waiting.
 */
#include <gtest/gtest.h>

#include "shell/plugins/dialog.h"
#include "shell/plugins/global_shortcut.h"
#include "shell/plugins/tray.h"

namespace shell::plugins {
namespace {

TEST(ShortcutTest, ParsesTheWrittenForm) {
  struct Case {
    const char* text;
    std::uint32_t modifiers;
    const char* key;
    const char* accelerator;
  };
  // Names match in any letter case, and a letter key comes back in upper case:
  // "commandorcontrol+shift+k" gives key "K". Named keys take the spelling the accelerator needs,
  // so Space becomes "space" and Enter becomes "Return". A key alone is valid too: "5" has
  // modifiers 0 and an accelerator with no brackets.
  const Case cases[] = {
      {"CmdOrCtrl+Shift+J", Shortcut::kControl | Shortcut::kShift, "J", "<Control><Shift>J"},
      {"commandorcontrol+shift+k", Shortcut::kControl | Shortcut::kShift, "K", "<Control><Shift>K"},
      {"Alt+F4", Shortcut::kAlt, "F4", "<Alt>F4"},
      {"Super+Space", Shortcut::kSuper, "space", "<Super>space"},
      {"Ctrl+Enter", Shortcut::kControl, "Return", "<Control>Return"},
      {"5", 0, "5", "5"},
  };
  for (const Case& c : cases) {
    auto s = Shortcut::parse(c.text);
    // Stops the test here on a failed parse, because the lines below dereference the result.
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(s->key, c.key) << c.text;
    EXPECT_EQ(s->accelerator(), c.accelerator) << c.text;
  }
  // In turn: no text, a modifier with no key, an unknown modifier, a key of two letters, a
  // function key out of range, and an empty part where a key should be.
  for (const char* bad : {"", "Ctrl+", "Hyper+J", "Ctrl+Shift+JJ", "F25", "Ctrl++"}) {
    EXPECT_FALSE(Shortcut::parse(bad)) << bad;
  }
  // The id depends on modifiers and key only.
  EXPECT_EQ(Shortcut::parse("CmdOrCtrl+Shift+J")->id(), Shortcut::parse("shift+ctrl+j")->id());
  EXPECT_NE(Shortcut::parse("CmdOrCtrl+Shift+J")->id(), Shortcut::parse("CmdOrCtrl+Shift+K")->id());
}

TEST(HeadlessShortcutsTest, FiresRegisteredShortcutsAndRefusesTakenOnes) {
  HeadlessShortcuts shortcuts;
  std::vector<std::pair<std::string, ShortcutState>> seen;
  shortcuts.set_handler(
      [&](const Shortcut& s, ShortcutState st) { seen.emplace_back(s.to_string(), st); });
  const Shortcut j = *Shortcut::parse("CmdOrCtrl+Shift+J");
  const Shortcut k = *Shortcut::parse("CmdOrCtrl+Shift+K");
  // Has to come before the attempt to register k, which is refused because of it.
  shortcuts.take_by_other_program(k);
  EXPECT_TRUE(shortcuts.register_shortcut(j));
  // Registering the same shortcut twice is an error, not a silent success.
  EXPECT_FALSE(shortcuts.register_shortcut(j));
  EXPECT_FALSE(shortcuts.register_shortcut(k));
  EXPECT_TRUE(shortcuts.fire(j, ShortcutState::pressed));
  EXPECT_TRUE(shortcuts.fire(j, ShortcutState::released));
  // k was never registered, so firing it reports false and adds nothing; the exact comparison
  // below would show a stray entry.
  EXPECT_FALSE(shortcuts.fire(k, ShortcutState::pressed));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{
                      {"Ctrl+Shift+J", ShortcutState::pressed},
                      {"Ctrl+Shift+J", ShortcutState::released}}));
  EXPECT_TRUE(shortcuts.unregister(j));
  EXPECT_FALSE(shortcuts.fire(j, ShortcutState::pressed));
}

// Which backend grabs the shortcuts: X11 grabs in a Wayland session see only the X11 clients, so
// there the portal comes first, then KDE's kglobalaccel where it runs, and a Wayland display
// never gets the X11 backend.
TEST(ShortcutBackendChoiceTest, FollowsTheSessionBeforeTheDisplay) {
  using D = DisplayKind;
  using S = SessionKind;
  using B = ShortcutBackend;
  struct Case {
    D display;
    S session;
    bool portal;
    bool kglobalaccel;
    B expected;
  };
  // An X11 session takes keybinder even when both services are there. An X11 display inside a
  // Wayland session falls back to keybinder only when both are missing, while a Wayland display
  // then gets none. With no display the services do not count.
  const Case cases[] = {
      {D::x11, S::x11, false, false, B::keybinder},
      {D::x11, S::x11, true, true, B::keybinder},
      {D::x11, S::wayland, true, true, B::portal},
      {D::x11, S::wayland, false, true, B::kglobalaccel},
      {D::x11, S::wayland, false, false, B::keybinder},
      {D::wayland, S::wayland, true, false, B::portal},
      {D::wayland, S::wayland, false, true, B::kglobalaccel},
      {D::wayland, S::wayland, false, false, B::none},
      {D::wayland, S::x11, false, false, B::none},
      {D::none, S::wayland, true, true, B::none},
      {D::none, S::x11, false, false, B::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_shortcut_backend(c.display, c.session, c.portal, c.kglobalaccel), c.expected)
        << static_cast<int>(c.display) << " " << static_cast<int>(c.session) << " " << c.portal
        << " " << c.kglobalaccel;
  }
}

TEST(ShortcutBackendChoiceTest, UnavailableBackendRefusesWithItsReason) {
  auto shortcuts = make_unavailable_shortcuts("no portal here");
  const Shortcut j(Shortcut::kControl | Shortcut::kShift, "J");
  auto registered = shortcuts->register_shortcut(j);
  ASSERT_FALSE(registered.ok());
  // The error has to carry both the reason given at creation and the shortcut's text; searching
  // for each leaves the wording around them free.
  EXPECT_NE(registered.error().find("no portal here"), std::string::npos) << registered.error();
  EXPECT_NE(registered.error().find("Ctrl+Shift+J"), std::string::npos) << registered.error();
  EXPECT_FALSE(shortcuts->is_registered(j));
}

TEST(HeadlessTrayTest, RecordsMenusAndDeliversClicks) {
  HeadlessTray tray;
  std::vector<std::string> items;
  std::vector<TrayClick> clicks;
  tray.on_menu_event([&](const std::string& id) { items.push_back(id); });
  tray.on_click([&](const TrayClick& c) { clicks.push_back(c); });
  tray.set_menu({MenuItem::text("show", "Open Example"), MenuItem::separator(),
                 MenuItem::text("quit", "Quit Completely")});
  // Replaces the whole menu rather than adding to it, while the history keeps both. The third
  // argument, false, disables the item.
  tray.set_menu(
      {MenuItem::text("show", "Open Example"), MenuItem::text("take_notes", "Start", false)});
  EXPECT_EQ(tray.menu_history().size(), 2u);
  EXPECT_FALSE(tray.click_menu_item("quit"));        // gone with the replaced menu
  EXPECT_FALSE(tray.click_menu_item("take_notes"));  // disabled
  EXPECT_TRUE(tray.click_menu_item("show"));
  EXPECT_EQ(items, std::vector<std::string>{"show"});
  tray.click({MouseButton::left, ButtonState::up, 10, 20});
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].x, 10);
  EXPECT_FALSE(tray.set_icon({1, 2, 3}));
}

TEST(HeadlessDialogsTest, ScriptedAndLateAnswers) {
  HeadlessDialogs dialogs;
  std::vector<bool> answers;
  // A scripted answer is used up by the next dialog, so confirm() runs its callback before it
  // returns.
  dialogs.script({.confirmed = true, .paths = {}});
  dialogs.confirm({"Quit Example?", "Notifications for upcoming meetings will stop",
                   MessageKind::info, "Quit", "Cancel"},
                  [&](bool ok) { answers.push_back(ok); });
  EXPECT_EQ(answers, std::vector<bool>{true});
  // Without a script the dialog stays open and the caller goes on.
  dialogs.confirm({"t", "m", MessageKind::info, std::nullopt, std::nullopt},
                  [&](bool ok) { answers.push_back(ok); });
  EXPECT_EQ(dialogs.open_count(), 1u);
  // A default answer is not confirmed, hence the false added below.
  EXPECT_TRUE(dialogs.answer({}));
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  Picked picked;
  // For a file dialog the paths make the answer: both come back although confirmed is false.
  dialogs.script({.confirmed = false, .paths = {"/tmp/a.mp3", "/tmp/b.mp3"}});
  dialogs.open(
      {.title = "", .multiple = true, .directory = false, .filters = {}, .default_path = {}},
      [&](Picked p) { picked = std::move(p); });
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->size(), 2u);
  // Starts with a value, so that ending up empty proves the callback ran and reported a cancelled
  // dialog.
  std::optional<std::filesystem::path> saved = "x";
  dialogs.script({});
  dialogs.save({}, [&](std::optional<std::filesystem::path> p) { saved = p; });
  EXPECT_EQ(saved, std::nullopt);
  // Two confirmations, one open and one save; dialogs already answered stay in the list.
  ASSERT_EQ(dialogs.shown().size(), 4u);
  EXPECT_EQ(dialogs.shown()[0].box.ok_label, "Quit");
}

}  // namespace
}  // namespace shell::plugins

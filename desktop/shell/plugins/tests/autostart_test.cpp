/*
 * Tests how arguments are written into a desktop entry's Exec value and how Autostart creates,
 * detects and removes its entry. parse_exec undoes the quoting on its own, so results are compared
 * as the arguments a launcher would see. The Autostart tests first point XDG_CONFIG_HOME or HOME
 * at a temporary folder, which keeps the entry out of the user's real configuration.
 */
#include "shell/plugins/autostart.h"

#include <gtest/gtest.h>

#include "shell/plugins/desktop_entry.h"
#include "testing/temp_dir.h"

namespace shell::plugins {
namespace {
using pellix_test::read_text;
using pellix_test::ScopedEnv;
using pellix_test::TempDir;
using pellix_test::write_text;

// Reads an Exec value back into arguments the way a desktop launcher does: the file's string
// escapes first, then the quoting rules, then "%%" to "%".
std::vector<std::string> parse_exec(std::string_view value) {
  // Two layers of escaping are undone in turn: four backslashes in the file become two here and
  // one in the quoting pass below.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      unescaped.push_back(n == 's' ? ' ' : n);
    } else {
      unescaped.push_back(value[i]);
    }
  }
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (quoted) {
      if (c == '\\' && i + 1 < unescaped.size())
        cur.push_back(unescaped[++i]);
      else if (c == '"')
        quoted = false;
      else
        cur.push_back(c);
    } else if (c == ' ') {
      // Runs of spaces add no empty arguments, because in_arg is already false at the second
      // space.
      if (in_arg) args.push_back(cur), cur.clear(), in_arg = false;
    } else if (c == '"') {
      // The opening quote alone starts an argument, so "" comes back as an empty string instead of
      // vanishing.
      quoted = in_arg = true;
    } else {
      cur.push_back(c);
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(cur);
  for (auto& a : args) {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
      out.push_back(a[i]);
      // Skips the second sign of a pair, so "100%%" becomes "100%"; a single one, as in "%u",
      // stays.
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

TEST(DesktopEntryTest, ExecQuotingRoundTrips) {
  struct Case {
    std::vector<std::string> argv;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/example", "--hidden"}, "/usr/bin/example --hidden"},
      {{"/opt/My Apps/example", "--hidden"}, "\"/opt/My Apps/example\" --hidden"},
      {{"/a/$HOME\"x`y", ""}, R"("/a/\\$HOME\\"x\\`y" "")"},
      {{"/a/back\\slash"}, R"("/a/back\\\\slash")"},
      {{"/a/100%", "--x=50%"}, "/a/100%% --x=50%%"},
      {{"/a/semi;colon", "it's"}, "\"/a/semi;colon\" \"it's\""},
  };
  // The exact text pins the written form, including which arguments get quotes, and the round trip
  // shows that this form still means the original arguments.
  for (const Case& c : cases) {
    auto value = exec_value(c.argv);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, c.expected);
    EXPECT_EQ(parse_exec(*value), c.argv) << *value;
  }
  // A line break would end the Exec line and let the rest be read as another key, so the value is
  // refused rather than escaped.
  EXPECT_FALSE(exec_value({"/a/b", "line\nExec=evil"}));
  EXPECT_FALSE(exec_value({}));
  // The field code is appended as given; passed as an ordinary argument it would come out as
  // "%%u".
  EXPECT_EQ(*exec_value({"/usr/bin/example"}, "%u"), "/usr/bin/example %u");
}

TEST(AutostartTest, EntryIsWrittenDetectedAndRemoved) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  // The space in the program path makes the entry depend on quoting, which the parse_exec
  // comparison below checks.
  Autostart autostart("Example", {"--hidden"}, "/opt/Example App/example");
  EXPECT_EQ(autostart.entry_path(), dir / "autostart" / "Example.desktop");
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(*autostart.is_enabled());
  const std::string text = read_text(autostart.entry_path());
  EXPECT_EQ(desktop_entry_value(text, "Type"), "Application");
  EXPECT_EQ(desktop_entry_value(text, "Name"), "Example");
  EXPECT_EQ(parse_exec(desktop_entry_value(text, "Exec")),
            (std::vector<std::string>{"/opt/Example App/example", "--hidden"}));
  ASSERT_TRUE(autostart.enable());  // enabling twice rewrites the same entry
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(autostart.entry_path()));
  EXPECT_FALSE(*autostart.is_enabled());
  EXPECT_TRUE(autostart.disable());  // already gone
}

TEST(AutostartTest, RunningProgramIsTheDefaultAndHiddenEntriesCountAsOff) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  Autostart autostart("example", {"--hidden"});
  ASSERT_TRUE(autostart.enable());
  auto argv = parse_exec(desktop_entry_value(read_text(autostart.entry_path()), "Exec"));
  // An assertion rather than an expectation, since argv[0] is read next.
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], current_executable().string());
  // A user who switched the entry off in a session manager keeps it as Hidden=true.
  write_text(autostart.entry_path(), "[Desktop Entry]\nType=Application\nHidden=true\n");
  // The file still exists here, so its presence alone must not count as enabled.
  EXPECT_FALSE(*autostart.is_enabled());
}

TEST(AutostartTest, RelativeConfigHomeIsIgnored) {
  TempDir home;
  // HOME is redirected as well because the fallback is $HOME/.config when XDG_CONFIG_HOME is not
  // absolute.
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", "relative/dir");
  Autostart autostart("example", {});
  EXPECT_EQ(autostart.entry_path(), home / ".config" / "autostart" / "example.desktop");
}

}  // namespace
}  // namespace shell::plugins

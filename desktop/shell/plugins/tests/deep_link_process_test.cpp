#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "shell/plugins/deep_link.h"
#include "shell/plugins/desktop_entry.h"
#include "shell/plugins/process.h"
#include "shell/plugins/single_instance.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace shell::plugins {
namespace {
using pellix_test::read_text;
using pellix_test::ScopedEnv;
using pellix_test::TempDir;
using pellix_test::write_text;
namespace fs = std::filesystem;

const std::vector<std::string> kSchemes = {"example", "com.example.io"};

TEST(DeepLinkTest, FirstLaunchUrlsAreCurrent) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> current;
  };
  const std::vector<Case> cases = {
      {{"example"}, std::nullopt},
      {{"example", "--hidden"}, std::nullopt},
      {{"example", "example://auth/callback?code=x"}, {{"example://auth/callback?code=x"}}},
      {{"example", "EXAMPLE://a", "com.example.io:/b", "https://x"},
       {{"EXAMPLE://a", "com.example.io:/b"}}},
      {{"example://not-an-argument"}, std::nullopt},  // the program name is never a link
      {{"example", "examplex://a", "example"}, std::nullopt},
  };
  for (const Case& c : cases) {
    DeepLink link(kSchemes, c.args);
    EXPECT_EQ(link.get_current(), c.current) << c.args.back();
  }
}

TEST(DeepLinkTest, LogLinesCutQueryAndFragment) {
  EXPECT_EQ(redact_url("example://auth?token=secret#x"), "example://auth");
  EXPECT_EQ(redact_url("example://meeting/1#frag?no"), "example://meeting/1");
  EXPECT_EQ(redact_url("example://plain"), "example://plain");
  EXPECT_EQ(redact_urls({"example://a?c=1", "example://b"}), R"(["example://a", "example://b"])");
}

// A link opened while the program runs arrives as a second launch through the single instance.
TEST(DeepLinkTest, SecondLaunchDeliversItsUrls) {
  TempDir runtime;
  DeepLink link(kSchemes, {"example"});
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> announced;
  SingleInstance::Options options{.identifier = "com.example.io", .runtime_dir = runtime.path()};
  auto primary = SingleInstance::acquire(options, {{"example"}, "/"}, [&](SecondLaunch launch) {
    auto urls = link.handle_launch(launch.args);
    std::lock_guard lock(mutex);
    announced.push_back(urls);
    cv.notify_all();
  });
  ASSERT_TRUE(primary && primary->role == SingleInstance::Role::primary);
  auto second =
      SingleInstance::acquire(options, {{"example", "example://meeting/42?x=1"}, "/"}, nullptr);
  ASSERT_TRUE(second && second->role == SingleInstance::Role::handed_over);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !announced.empty(); }));
  EXPECT_EQ(announced[0], std::vector<std::string>{"example://meeting/42?x=1"});
  EXPECT_EQ(link.get_current(), std::vector<std::string>{"example://meeting/42?x=1"});
  // A later launch without a link keeps the current ones.
  lock.unlock();
  EXPECT_TRUE(link.handle_launch({"example", "--hidden"}).empty());
  EXPECT_EQ(link.get_current(), std::vector<std::string>{"example://meeting/42?x=1"});
}

TEST(DeepLinkTest, UrlHandlerEntryRegistersBothSchemes) {
  TempDir data;
  ScopedEnv env("XDG_DATA_HOME", data.path().string());
  auto path = install_url_handler({.identifier = "com.example.io",
                                   .name = "Example",
                                   .program = "/opt/Example/example",
                                   .schemes = kSchemes});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, data / "applications" / "com.example.io.desktop");
  const std::string text = read_text(*path);
  EXPECT_EQ(desktop_entry_value(text, "MimeType"),
            "x-scheme-handler/example;x-scheme-handler/com.example.io;");
  EXPECT_EQ(desktop_entry_value(text, "Exec"), "/opt/Example/example %u");
}

TEST(DeepLinkTest, UrlHandlerBecomesTheSchemesDefaultKeepingTheUsersOtherChoices) {
  TempDir data;
  TempDir config;
  ScopedEnv data_env("XDG_DATA_HOME", data.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", config.path().string());
  const fs::path mimeapps = config / "mimeapps.list";
  write_text(mimeapps,
             "# the user's own\n[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
             "x-scheme-handler/example=old-example.desktop\n[Added "
             "Associations]\ntext/plain=editor.desktop;\n");
  const UrlHandlerEntry entry{.identifier = "com.example.io",
                              .name = "Example",
                              .program = "/opt/Example/example",
                              .schemes = kSchemes,
                              .set_default = true};
  auto path = install_url_handler(entry);
  ASSERT_TRUE(path) << path.error();
  const std::string text = read_text(mimeapps);
  EXPECT_NE(text.find("x-scheme-handler/example=com.example.io.desktop\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("x-scheme-handler/com.example.io=com.example.io.desktop\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("x-scheme-handler/https=browser.desktop\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Added Associations]\ntext/plain=editor.desktop;\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("# the user's own"), std::string::npos) << text;
  EXPECT_EQ(text.find("old-example"), std::string::npos) << text;

  // Every later start finds both files as they should be and writes neither: both are dated an
  // hour back, a date no write now could leave.
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(*path, an_hour_ago);
  fs::last_write_time(mimeapps, an_hour_ago);
  ASSERT_TRUE(install_url_handler(entry));
  EXPECT_EQ(fs::last_write_time(*path), an_hour_ago);
  EXPECT_EQ(fs::last_write_time(mimeapps), an_hour_ago);
  EXPECT_EQ(read_text(mimeapps), text);

  // A moved program rewrites the entry with its new path.
  UrlHandlerEntry moved = entry;
  moved.program = "/opt/Example 2/example";
  ASSERT_TRUE(install_url_handler(moved));
  EXPECT_EQ(desktop_entry_value(read_text(*path), "Exec"), "\"/opt/Example 2/example\" %u");
}

// An installed package's launcher already registers the schemes system-wide: start-up then
// writes neither the user's entry nor mimeapps.list. An entry that misses a scheme, or is
// hidden, or sits behind another of the same name, does not count.
TEST(DeepLinkTest, SystemWideEntryForTheSchemesLeavesTheUsersFilesAlone) {
  const std::string both = "MimeType=x-scheme-handler/com.example.io;x-scheme-handler/example;\n";
  struct Case {
    const char* why;
    std::string first;   // applications/com.example.io.desktop in the first data dir; "" none
    std::string second;  // the same in the second
    bool system;
  };
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Example\nExec=example %u\n";
  const std::vector<Case> cases = {
      {"both schemes", entry + both, "", true},
      {"in a later folder", "", entry + both, true},
      {"one scheme missing", entry + "MimeType=x-scheme-handler/example;\n", "", false},
      {"hidden", entry + both + "Hidden=true\n", "", false},
      {"shadowed by one without the schemes", entry, entry + both, false},
      {"none", "", "", false},
  };
  for (const Case& c : cases) {
    TempDir data, config, first, second;
    ScopedEnv data_env("XDG_DATA_HOME", data.path().string());
    ScopedEnv config_env("XDG_CONFIG_HOME", config.path().string());
    // The user's own folder among them does not count as system-wide.
    ScopedEnv dirs_env("XDG_DATA_DIRS", data.path().string() + ":" + first.path().string() +
                                            ":relative/ignored:" + second.path().string());
    if (!c.first.empty()) write_text(first / "applications" / "com.example.io.desktop", c.first);
    if (!c.second.empty()) write_text(second / "applications" / "com.example.io.desktop", c.second);
    auto path = install_url_handler({.identifier = "com.example.io",
                                     .name = "Example",
                                     .program = "/opt/Example/example",
                                     .schemes = kSchemes,
                                     .set_default = true});
    ASSERT_TRUE(path) << c.why << ": " << path.error();
    const fs::path own = data / "applications" / "com.example.io.desktop";
    EXPECT_EQ(fs::exists(own), !c.system) << c.why;
    EXPECT_EQ(fs::exists(config / "mimeapps.list"), !c.system) << c.why;
    if (c.system) {
      EXPECT_EQ(path->parent_path().parent_path(), c.first.empty() ? second.path() : first.path())
          << c.why;
    } else {
      EXPECT_EQ(*path, own) << c.why;
      // The user's entry keeps following the program: it is not taken for a system one.
      ASSERT_TRUE(install_url_handler({.identifier = "com.example.io",
                                       .name = "Example",
                                       .program = "/opt/Moved/example",
                                       .schemes = kSchemes,
                                       .set_default = true}));
      EXPECT_EQ(desktop_entry_value(read_text(own), "Exec"), "/opt/Moved/example %u") << c.why;
    }
  }
}

// What the desktop's own lookup (GIO, through the `gio` tool in the environment set here) names
// as the default handler of `scheme`; empty when none.
std::string default_handler_by_gio(const std::string& scheme) {
  FILE* pipe = ::popen(("LC_ALL=C gio mime x-scheme-handler/" + scheme + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "(gio did not start)";
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  const std::string first = out.substr(0, out.find('\n'));
  if (first.rfind("Default application for", 0) != 0) return "";
  return first.substr(first.rfind(": ") + 2);
}

// The program's hidden handler entry against the launchers a user may already have: it never
// replaces one, and after each start the menu still has the launcher and the links reach it.
TEST(DeepLinkTest, HandlerEntryNeverReplacesALauncher) {
  const std::string both = "MimeType=x-scheme-handler/example;x-scheme-handler/com.example.io;\n";
  // Its program exists: GIO passes over an entry whose program it cannot find.
  const std::string launcher =
      "[Desktop Entry]\nType=Application\nName=Example\nExec=true %u\nIcon=com.example.io\n"
      "StartupWMClass=com.example.io\nCategories=Office;\n" +
      both + "\n[Desktop Action Quit]\nName=Quit\nExec=example --quit\n";
  auto own_entry = [&](const std::string& program) {
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Example\nExec=" + program +
           " %u\nTerminal=false\nNoDisplay=true\n" + both;
  };
  struct Case {
    const char* why;
    std::string user;    // $XDG_DATA_HOME/applications/com.example.io.desktop; "" none
    std::string system;  // the same in the system folder
    bool ok;
    std::string user_after;  // "" gone
    bool default_set;        // mimeapps.list names the entry
  };
  // The running program, one that exists for the same reason.
  const std::string running = own_entry("/bin/true");
  const std::vector<Case> cases = {
      {"no entry", "", "", true, running, true},
      {"own hidden entry of a moved program", own_entry("/old/example"), "", true, running, true},
      {"installed user launcher", launcher, "", true, launcher, true},
      {"system launcher, stale own entry", own_entry("/home/u/build/example"), launcher, true, "",
       false},
      {"user's entry without the links", "[Desktop Entry]\nType=Application\nName=Mine\nExec=x\n",
       "", false, "[Desktop Entry]\nType=Application\nName=Mine\nExec=x\n", false},
      {"user hid the system launcher", "[Desktop Entry]\nHidden=true\n", launcher, false,
       "[Desktop Entry]\nHidden=true\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir data, config, system;
    ScopedEnv data_env("XDG_DATA_HOME", data.path().string());
    ScopedEnv config_env("XDG_CONFIG_HOME", config.path().string());
    ScopedEnv dirs_env("XDG_DATA_DIRS", system.path().string());
    const fs::path user = data / "applications" / "com.example.io.desktop";
    const fs::path installed = system / "applications" / "com.example.io.desktop";
    if (!c.user.empty()) write_text(user, c.user);
    if (!c.system.empty()) {
      write_text(installed, c.system);
      // The MIME cache a package manager's trigger writes beside an installed launcher.
      ASSERT_EQ(
          std::system(("update-desktop-database " + (system / "applications").string()).c_str()),
          0);
    }

    for (int start = 0; start < 3; ++start) {
      auto path = install_url_handler({.identifier = "com.example.io",
                                       .name = "Example",
                                       .program = "/bin/true",
                                       .schemes = kSchemes,
                                       .set_default = true});
      ASSERT_EQ(path.ok(), c.ok) << (path.ok() ? path->string() : path.error());
    }
    EXPECT_EQ(fs::exists(user) ? read_text(user) : "", c.user_after);
    if (!c.system.empty()) {
      EXPECT_EQ(read_text(installed), c.system);
    }
    EXPECT_EQ(fs::exists(config / "mimeapps.list"), c.default_set);

    // The entry the desktop takes for that name is the user's when there is one.
    const std::string shown = fs::exists(user) ? read_text(user) : c.system;
    if (!c.ok) continue;
    const bool is_launcher = shown == launcher;
    EXPECT_EQ(desktop_entry_value(shown, "NoDisplay") != "true", is_launcher);
    for (const std::string& scheme : kSchemes) {
      EXPECT_EQ(default_handler_by_gio(scheme), "com.example.io.desktop") << scheme;
    }
  }
}

TEST(ProcessControlTest, RestartStartsTheProgramAgainAndThenExits) {
  TempDir dir;
  const auto marker = dir / "restarted";
  std::vector<std::string> order;
  ProcessControl process(
      [&](int code) { order.push_back("exit " + std::to_string(code)); }, "/bin/sh",
      {"sh", "-c", "echo \"$0 $EXAMPLE_UPDATE_RESTART $KEPT\" > " + marker.string()});
  process.on_before_restart([&] { order.push_back("release lock"); });
  ScopedEnv kept("KEPT", "kept");
  ScopedEnv env("EXAMPLE_UPDATE_RESTART", "old");
  ASSERT_TRUE(process.restart({"EXAMPLE_UPDATE_RESTART=1"}));
  EXPECT_STREQ(std::getenv("EXAMPLE_UPDATE_RESTART"), "old");  // ours is unchanged
  EXPECT_EQ(order, (std::vector<std::string>{"release lock", "exit 0"}));
  (void)pellix_test::eventually([&] { return !read_text(marker).empty(); });
  EXPECT_EQ(read_text(marker), "sh 1 kept\n");  // same arguments, environment plus the marker
}

TEST(ProcessControlTest, FailedStartDoesNotExit) {
  bool exited = false;
  ProcessControl process([&](int) { exited = true; }, "/nonexistent/example", {"example"});
  EXPECT_FALSE(process.restart());
  EXPECT_FALSE(exited);
}

TEST(ProcessControlTest, DefaultsAreTheRunningProgram) {
  ProcessControl process([](int) {});
  EXPECT_EQ(process.program(), current_executable());
  ASSERT_FALSE(process.args().empty());
}

}  // namespace
}  // namespace shell::plugins

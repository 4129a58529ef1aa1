/*
 * Pins the configuration that is built into the program: which plug-in commands the windows may
 * call, and the package, window, updater and content policy settings. The access tests build the
 * table afresh, first count its entries and then ask it for decisions window by window. The
 * context test reads the settings by position and key. The counts are exact, so adding or removing
 * a permission on purpose means changing the numbers here too.
 */
#include "app_config.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using app_lib::config::build_access_table;
using app_lib::config::build_app_context;

// In the order in which the context lists its windows, since the context test compares by index.
// The access rules hold the same labels sorted.
const std::vector<std::string> kWindows = {"main", "overlay", "notification", "ask-pellix-panel"};

TEST(AccessTable, ResolvedCountsAndTheFsScope) {
  auto table = build_access_table();
  size_t entries = 0;
  // A key can carry several rules, so keys and rules are counted apart: 146 keys hold 234 rules,
  // and plugin:fs|read_file alone has 6 of them.
  for (const auto& [key, rules] : table.allowed) entries += rules.size();
  EXPECT_EQ(table.allowed.size(), 146u);
  EXPECT_EQ(entries, 234u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.check_app_commands);
  EXPECT_EQ(table.allowed.at("plugin:fs|read_file").size(), 6u);

  const auto* fs = table.global_scope("fs");
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->allow.size(), 29u);
  EXPECT_TRUE(fs->deny.empty());
  std::set<std::string> distinct;
  for (const auto& v : fs->allow) distinct.insert(v.at("path").get<std::string>());
  // The scope keeps repeated paths: its 29 entries name only 13 different ones.
  EXPECT_EQ(distinct.size(), 13u);
  EXPECT_TRUE(distinct.count("$APPDATA/**"));
  EXPECT_EQ(table.global_scopes.size(), 1u);

  // Every entry: the four windows sorted, own-origin pages, no scope.
  for (const auto& [key, rules] : table.allowed) {
    for (const auto& rule : rules) {
      // Vectors compare element by element, so the labels must be in this sorted order as well as
      // complete.
      EXPECT_EQ(rule.windows,
                (std::vector<std::string>{"ask-pellix-panel", "main", "notification", "overlay"}));
      EXPECT_FALSE(rule.scope.has_value()) << key;
    }
  }
}

TEST(AccessTable, DecisionsFromEveryWindow) {
  auto table = build_access_table();
  struct Case {
    const char* command;
    bool allowed;
  } cases[] = {
      {"start_recording", true},  // own commands are not looked up
      {"plugin:window|show", true},
      {"plugin:window|start_dragging", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|set_focus", false},
      {"plugin:window|set_always_on_top", false},
      {"plugin:window|set_ignore_cursor_events", false},
      {"plugin:log|log", false},
      {"plugin:webview|create_webview", false},
      {"plugin:image|new", false},
      {"plugin:updater|check", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:process|restart", true},
      {"plugin:dialog|message", true},
      {"plugin:dialog|confirm", true},
      {"plugin:deep-link|get_current", true},
      {"plugin:app|version", true},
      {"plugin:fs|write_text_file", true},
      {"plugin:global-shortcut|register", true},
      {"plugin:global-shortcut|is_registered", false},
  };
  for (const auto& c : cases) {
    for (const auto& w : kWindows) {
      // The same label is passed for both label arguments. A result that holds a value means
      // allowed, an empty one refused.
      bool got = table.check(c.command, w, w, shell::ExecutionContext::local).has_value();
      EXPECT_EQ(got, c.allowed) << c.command << " from " << w;
    }
    // rfind with position 0 asks whether the name starts with "plugin:". For start_recording that
    // is false, so check is not called and the line passes; a plug-in command must get no
    // permission from a remote page, even where a local page has one.
    EXPECT_FALSE(std::string(c.command).rfind("plugin:", 0) == 0 &&
                 table.check(c.command, "main", "main", shell::ExecutionContext::remote))
        << c.command << " from another origin";
  }
}

TEST(AppContext, PackageWindowsAndPluginSettings) {
  auto context = build_app_context();
  EXPECT_EQ(context.package.version, "1.1.0");
  EXPECT_EQ(context.package.version, PELLIX_VERSION);  // the project's, which names the .deb
  EXPECT_EQ(context.package.identifier, "com.pellix.io");
  // Fatal on purpose, because the lines below index up to windows[3].
  ASSERT_EQ(context.windows.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(context.windows[i].label, kWindows[i]);
  const auto& main = context.windows[0];
  EXPECT_TRUE(main.visible);
  EXPECT_EQ(main.size, (shell::LogicalSize{1366, 768}));
  EXPECT_EQ(main.min_size, (shell::LogicalSize{800, 600}));
  // Starts at 1 to leave out main, the one window that is visible from the start.
  for (size_t i = 1; i < 4; ++i) {
    const auto& w = context.windows[i];
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.always_on_top);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_FALSE(w.resizable);
  }
  // Index 2 is the notification window, going by the order of kWindows.
  EXPECT_EQ(context.windows[2].size, (shell::LogicalSize{470, 90}));
  EXPECT_EQ(context.plugin_config.at("deep-link").at("desktop").at("schemes"),
            (nlohmann::json{"pellix", "com.pellix.io"}));
  EXPECT_TRUE(context.plugin_config.at("deep-link").at("mobile").empty());
  auto endpoint = context.plugin_config.at("updater").at("endpoints").at(0).get<std::string>();
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  // The braces must still be in the configured text: the placeholders are not filled in when the
  // context is built.
  EXPECT_NE(endpoint.find("/update/pellix/pellix-desktop/{{target}}-{{arch}}/{{current_version}}"),
            std::string::npos);
  EXPECT_EQ(context.plugin_config.at("updater").at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(context.csp.size(), 5u);
  // The policy has five directives and script-src must not be among them.
  EXPECT_EQ(context.csp.count("script-src"), 0u);
}

}  // namespace

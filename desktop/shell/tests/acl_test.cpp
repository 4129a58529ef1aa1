/*
 * Checks how the access table decides on a command: by exact key, then by window pattern and by
 * local or remote origin, with a denial overriding any grant. The table tests build their data
 * with small_table(), which returns a new table each time, so one test can change a setting
 * without affecting another. The remaining tests cover the refusal message, the glob matcher and
 * the text of the content security policy header.
 */
#include "shell/acl.h"

#include <gtest/gtest.h>

#include "shell/context.h"

namespace {

using shell::AccessRule;
using shell::AccessTable;
using shell::ExecutionContext;

// All the grants are for local pages, so a remote caller should match none of them. The demo keys
// each isolate one rule: a single window name, a glob pattern, and a denial.
AccessTable small_table() {
  AccessTable table;
  AccessRule all_windows{
      {"ask-example-panel", "main", "notification", "overlay"}, {}, ExecutionContext::local, {}};
  for (const char* key : {"plugin:window|show", "plugin:window|start_dragging",
                          "plugin:fs|read_file", "plugin:updater|check"}) {
    table.allowed[key].push_back(all_windows);
  }
  table.allowed["plugin:fs|read_file"].push_back(all_windows);  // a second grant: same decision
  table.allowed["plugin:demo|main_only"].push_back({{"main"}, {}, ExecutionContext::local, {}});
  table.allowed["plugin:demo|glob"].push_back({{"ask-*"}, {}, ExecutionContext::local, {}});
  // Denied and allowed with the same pattern, so the outcome depends only on which list wins.
  table.denied["plugin:demo|denied"].push_back({{"*"}, {}, ExecutionContext::local, {}});
  table.allowed["plugin:demo|denied"].push_back({{"*"}, {}, ExecutionContext::local, {}});
  table.global_scopes["fs"].allow.push_back({{"path", "$APPDATA/**"}});
  return table;
}

TEST(AccessTable, DecidesByCommandWindowAndOrigin) {
  const AccessTable table = small_table();
  struct Case {
    const char* command;
    const char* window;
    ExecutionContext context;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|show", "main", ExecutionContext::local, true},
      {"plugin:window|show", "overlay", ExecutionContext::local, true},
      {"plugin:window|start_dragging", "ask-example-panel", ExecutionContext::local, true},
      // Not in the table: refused from every window.
      {"plugin:window|set_focus", "main", ExecutionContext::local, false},
      {"plugin:window|set_always_on_top", "overlay", ExecutionContext::local, false},
      {"plugin:log|log", "main", ExecutionContext::local, false},
      // A window outside the grant's patterns.
      {"plugin:demo|main_only", "overlay", ExecutionContext::local, false},
      {"plugin:demo|main_only", "main", ExecutionContext::local, true},
      {"plugin:demo|glob", "ask-example-panel", ExecutionContext::local, true},
      {"plugin:demo|glob", "main", ExecutionContext::local, false},
      // Deny wins over allow.
      {"plugin:demo|denied", "main", ExecutionContext::local, false},
      // A remote page matches no local grant.
      {"plugin:window|show", "main", ExecutionContext::remote, false},
      // Exact, case-sensitive keys.
      {"plugin:Window|show", "main", ExecutionContext::local, false},
      {"plugin:window|show ", "main", ExecutionContext::local, false},
      // Program commands are not looked up.
      {"start_recording", "overlay", ExecutionContext::local, true},
  };
  // The window name is passed for both the second and the third argument, so these cases do not
  // tell the two apart.
  for (const auto& c : cases) {
    EXPECT_EQ(table.check(c.command, c.window, c.window, c.context).has_value(), c.allowed)
        << c.command << " from " << c.window;
  }
  // A grant returns every matching rule, not just the first: the key was granted twice, so two
  // rules are expected.
  EXPECT_EQ(
      table.check("plugin:fs|read_file", "main", "main", ExecutionContext::local)->rules.size(),
      2u);
  // ASSERT stops the test if the scope is missing. Only "fs" was given a global scope, so any
  // other name must yield null.
  ASSERT_NE(table.global_scope("fs"), nullptr);
  EXPECT_EQ(table.global_scope("dialog"), nullptr);
}

TEST(AccessTable, AppCommandsCheckedWhenAsked) {
  AccessTable table = small_table();
  // The same command passes in the first test with this setting left at its default. It has no
  // entry in the table, so turning the lookup on must refuse it.
  table.check_app_commands = true;
  EXPECT_FALSE(table.check("start_recording", "main", "main", ExecutionContext::local));
}

TEST(AccessTable, RefusalText) {
  EXPECT_EQ(shell::acl_refusal_text("plugin:window|set_focus"),
            "Command plugin:window|set_focus not allowed by ACL");
}

TEST(Glob, Matches) {
  // A star also matches nothing at all.
  EXPECT_TRUE(shell::glob_match("*", ""));
  EXPECT_TRUE(shell::glob_match("a*c", "abbbc"));
  EXPECT_TRUE(shell::glob_match("*-panel", "ask-example-panel"));
  EXPECT_FALSE(shell::glob_match("a*c", "abbbd"));
  // The pattern must cover the whole text; a matching prefix is not enough.
  EXPECT_FALSE(shell::glob_match("main", "main2"));
}

TEST(Csp, HeaderAddsScriptSourcesOnce) {
  shell::CspPolicy policy{{"default-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};
  EXPECT_EQ(shell::csp_header_value(policy),
            "default-src 'self'; style-src 'self' 'unsafe-inline'");
  // The policy has no script-src, and once one is present browsers stop falling back to
  // default-src for scripts, so 'self' has to appear in the new directive. It is listed once
  // although it is also passed in, and the repeated hash is listed once too.
  EXPECT_EQ(shell::csp_header_value(policy, {"'sha256-abc'", "'self'", "'sha256-abc'"}),
            "default-src 'self'; script-src 'self' 'sha256-abc'; style-src 'self' 'unsafe-inline'");
}

}  // namespace

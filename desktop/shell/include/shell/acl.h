// The access table: which plug-in commands ("plugin:NAME|CMD") the pages of which windows may
// call, and the global scopes (path allow/deny lists) the plug-ins consult.
//
// The application fills an AccessTable once (from its capability); the shell checks every
// "plugin:" invoke against it before the plug-in sees the call. The program's own commands
// (names without the "plugin:" prefix) are not looked up unless `check_app_commands` is set.
// Immutable after build; safe to read from any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Where the calling page comes from.
enum class ExecutionContext {
  local,   // a page of the program's own origin
  remote,  // any other origin (never granted in practice: such pages cannot invoke at all)
};

// One grant of one command. Patterns are exact labels or globs with '*' (any run of characters).
struct AccessRule {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  ExecutionContext context = ExecutionContext::local;
  // A command scope of this grant (allow/deny values); none in the usual case.
  std::optional<nlohmann::json> scope;
};

// Allow and deny values of one plug-in's global scope ({"path": "$APPDATA/**"} and the like).
struct GlobalScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// The rules of a granted call, handed to the plug-in with the invoke.
struct AclGrant {
  std::vector<const AccessRule*> rules;
};

struct AccessTable {
  // Command key ("plugin:fs|read_file") to its grants.
  std::map<std::string, std::vector<AccessRule>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessRule>, std::less<>> denied;
  // Plug-in name ("fs") to its global scope.
  std::map<std::string, GlobalScope, std::less<>> global_scopes;
  // When set, names without "plugin:" are checked too. Off for this program.
  bool check_app_commands = false;

  // Decides one call. `webview_label` equals the window label for the shell's one-webview
  // windows. Returns the matching grants, or nothing when the call is refused. A name that is
  // not checked (an app command with `check_app_commands` off) returns an empty grant.
  std::optional<AclGrant> check(std::string_view command, std::string_view window_label,
                                std::string_view webview_label, ExecutionContext context) const;

  // The global scope of a plug-in, or nullptr.
  const GlobalScope* global_scope(std::string_view plugin) const;
};

// The refusal text: "Command {} not allowed by ACL".
std::string acl_refusal_text(std::string_view command);

// '*' matches any run of characters (also none); everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell

/*
 * Decides whether a command may run for a window, a webview and an execution context.
 * AccessTable::check looks the command up by exact name, lets a denial win over a permission, and
 * hands back the allowed rules that matched. Labels are compared with the rules' patterns through
 * glob_match, where only '*' is special.
 */
#include "shell/acl.h"

#include <fmt/format.h>

namespace shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with back-tracking to the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last '*' takes one more character and matching resumes behind it. For "a*b" on "abb",
      // the pattern runs out at index 2, so mark goes from 1 to 2 and the final 'b' matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& pattern : patterns) {
    if (glob_match(pattern, text)) return true;
  }
  return false;
}

bool rule_matches(const AccessRule& rule, std::string_view window, std::string_view webview,
                  ExecutionContext context) {
  if (rule.context != context) return false;
  return any_match(rule.windows, window) || any_match(rule.webviews, webview);
}

}  // namespace

std::optional<AclGrant> AccessTable::check(std::string_view command, std::string_view window_label,
                                           std::string_view webview_label,
                                           ExecutionContext context) const {
  constexpr std::string_view kPrefix = "plugin:";
  // Only this path yields a grant without rules; further down, no matching rule means refusal.
  if (!check_app_commands && command.substr(0, kPrefix.size()) != kPrefix) return AclGrant{};

  if (auto denied_it = denied.find(command); denied_it != denied.end()) {
    for (const auto& rule : denied_it->second) {
      if (rule.context == context) return std::nullopt;
    }
  }
  auto it = allowed.find(command);
  if (it == allowed.end()) return std::nullopt;
  AclGrant grant;
  for (const auto& rule : it->second) {
    // The grant points into this table, so it must not outlive the table or a change to these
    // rules.
    if (rule_matches(rule, window_label, webview_label, context)) grant.rules.push_back(&rule);
  }
  if (grant.rules.empty()) return std::nullopt;
  return grant;
}

const GlobalScope* AccessTable::global_scope(std::string_view plugin) const {
  auto it = global_scopes.find(plugin);
  return it == global_scopes.end() ? nullptr : &it->second;
}

std::string acl_refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace shell

/*
 * Derives the global and attribute names a page sees from one bridge name, checks the names they
 * come from, and builds the text of a content security policy header. The check matters because
 * bridge_script writes the internals global bare into JavaScript, where only an identifier parses.
 * The functions share no state, and the policy is merged in a copy, so the caller's stays as it
 * was.
 */
#include "shell/context.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "shell/protocol.h"

namespace shell {

namespace {

std::vector<std::string> split_sources(const std::string& sources) {
  std::vector<std::string> out;
  std::istringstream in(sources);
  std::string token;
  while (in >> token) out.push_back(token);
  return out;
}

void add_unique(std::vector<std::string>& sources, const std::string& source) {
  if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
    sources.push_back(source);
  }
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

bool is_valid_page_names(const PageNames& names) {
  auto lower_alpha = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto valid = [&](const std::string& text, std::string_view more) {
    if (text.empty() || !lower_alpha(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
      return lower_alpha(c) || digit(c) || more.find(c) != std::string_view::npos;
    });
  };
  // For a bridge, "my_app" passes and gives __MY_APP_INTERNALS__, while "my-app" and "_app" fail.
  return valid(names.scheme, "+.-") && valid(names.bridge, "_");
}

std::string PageNames::origin() const { return scheme + "://" + std::string(kHost); }
std::string PageNames::internals_global() const { return "__" + upper(bridge) + "_INTERNALS__"; }
std::string PageNames::metadata_global() const { return "__" + upper(bridge) + "_METADATA__"; }
std::string PageNames::drag_region_attribute() const { return "data-" + bridge + "-drag-region"; }
std::string PageNames::opaque_window_attribute() const {
  return "data-" + bridge + "-opaque-window";
}

std::string csp_header_value(const CspPolicy& policy,
                             const std::vector<std::string>& extra_script_src) {
  CspPolicy merged = policy;
  // With no extras and no script-src the directive stays absent, because adding one would end the
  // browser's fallback to default-src.
  if (!extra_script_src.empty() || merged.count("script-src")) {
    auto sources = split_sources(merged["script-src"]);
    add_unique(sources, "'self'");
    // Sources already listed are skipped: "'self' blob:" with extras "blob:" and "'nonce-x'"
    // becomes "'self' blob: 'nonce-x'".
    for (const auto& source : extra_script_src) add_unique(sources, source);
    std::string joined;
    for (const auto& source : sources) {
      if (!joined.empty()) joined += ' ';
      joined += source;
    }
    merged["script-src"] = joined;
  }
  std::string header;
  for (const auto& [directive, sources] : merged) {
    if (!header.empty()) header += "; ";
    header += directive;
    if (!sources.empty()) {
      header += ' ';
      header += sources;
    }
  }
  return header;
}

}  // namespace shell

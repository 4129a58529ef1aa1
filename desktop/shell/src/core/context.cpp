#include "shell/context.h"

#include <algorithm>
#include <sstream>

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

}  // namespace

std::string csp_header_value(const CspPolicy& policy,
                             const std::vector<std::string>& extra_script_src) {
  CspPolicy merged = policy;
  if (!extra_script_src.empty() || merged.count("script-src")) {
    auto sources = split_sources(merged["script-src"]);
    add_unique(sources, "'self'");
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

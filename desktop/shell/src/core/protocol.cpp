/*
 * Decides whether a URL belongs to the application by its origin, and turns configured addresses
 * into full ones. Both public helpers rely on origin_of, whose empty result means the text is not
 * an absolute URL.
 */
#include "shell/protocol.h"

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  return lower(scheme) + "://" + lower(authority);
}

bool is_own_origin(std::string_view url, std::string_view own_origin) {
  // Just the url side is lowercased, so own_origin must arrive in lower case.
  auto origin = origin_of(url);
  return origin && *origin == own_origin;
}

std::string window_url(std::string_view configured, std::string_view own_origin) {
  if (origin_of(configured)) return std::string(configured);
  // The join adds its own slash: "/a.html" and "a.html" give the same URL.
  if (!configured.empty() && configured.front() == '/') configured.remove_prefix(1);
  return std::string(own_origin) + "/" + std::string(configured);
}

}  // namespace shell

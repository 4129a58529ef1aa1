/*
 * Splits a DSN into its parts and builds the strings needed to send to it. parse_dsn works from
 * left to right, cutting off the scheme, the keys before '@', the host with its port, and last the
 * path with the project id, and stops at the first part that does not fit. The methods of Dsn join
 * these parts again without checking them, so they rely on a value that parse_dsn accepted.
 */
#include "sentry_integration/dsn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace app_lib::sentry_integration {

std::string Dsn::envelope_url() const {
  std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, authority, path, project_id);
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string header =
      fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
  if (secret_key) header += fmt::format(", sentry_secret={}", *secret_key);
  return header;
}

std::string Dsn::to_string() const {
  std::string keys = secret_key ? public_key + ":" + *secret_key : public_key;
  std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}@{}{}/{}", scheme, keys, authority, path, project_id);
}

base::Result<Dsn, std::string> parse_dsn(std::string_view text) {
  using base::Err;
  if (text.empty()) return Err(std::string("empty DSN"));
  // The keys end up in a header value, where a line break would end the header early.
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return std::isspace(c) || std::iscntrl(c); })) {
    return Err(std::string("DSN contains blanks or control characters"));
  }
  Dsn dsn;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Err(std::string("not a URL (no scheme)"));
  dsn.scheme = std::string(text.substr(0, scheme_end));
  // Lowercased before the comparison, so "HTTPS" is accepted and stored as "https".
  std::transform(dsn.scheme.begin(), dsn.scheme.end(), dsn.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return Err(fmt::format("unsupported scheme \"{}\"", dsn.scheme));
  }
  std::string_view rest = text.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Err(std::string("DSN must not carry a query or fragment"));
  }

  auto at = rest.find('@');
  auto first_slash = rest.find('/');
  // An '@' after the first slash belongs to the path and does not end the keys.
  if (at == std::string_view::npos || (first_slash != std::string_view::npos && at > first_slash)) {
    return Err(std::string("no public key"));
  }
  std::string_view keys = rest.substr(0, at);
  auto colon = keys.find(':');
  dsn.public_key = std::string(keys.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secret_key = std::string(keys.substr(colon + 1));
  if (dsn.public_key.empty()) return Err(std::string("no public key"));
  rest = rest.substr(at + 1);

  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty()) return Err(std::string("no host"));
  // An IPv6 literal keeps its colons inside the brackets.
  auto port_colon = authority.rfind(':');
  // A ']' after the last colon means that the colon is part of the address: "[::1]" has no port,
  // while "[::1]:8080" has port 8080.
  if (port_colon != std::string_view::npos &&
      authority.find(']', port_colon) == std::string_view::npos) {
    std::string_view port_text = authority.substr(port_colon + 1);
    unsigned long port = 0;
    // Length and digits are checked before std::stoul runs, so it can neither throw nor overflow.
    // "99999" passes those checks and fails the range check, and port 0 is refused.
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](unsigned char c) { return std::isdigit(c); }) ||
        (port = std::stoul(std::string(port_text))) == 0 || port > 65535) {
      return Err(fmt::format("invalid port \"{}\"", port_text));
    }
    dsn.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, port_colon);
  }
  if (authority.empty()) return Err(std::string("no host"));
  dsn.host = std::string(authority);

  // The last segment is the project id: "/prefix/42" gives path "/prefix" and id "42", and "/42"
  // gives an empty path. A trailing slash leaves no id and is an error.
  auto last = path.rfind('/');
  if (path.empty() || last == std::string_view::npos || last + 1 == path.size()) {
    return Err(std::string("no project id"));
  }
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

}  // namespace app_lib::sentry_integration

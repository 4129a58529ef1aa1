// Dsn: the address of a crash-report project in the Sentry protocol,
// "{scheme}://{public_key}[:{secret_key}]@{host}[:{port}]{path}/{project_id}".
//
// A plain value; parse_dsn is a pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace app_lib::sentry_integration {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::optional<std::string> secret_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "" or "/prefix", never ending in '/'
  std::string project_id;

  // The envelope ingest address: "{scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/".
  std::string envelope_url() const;
  // The X-Sentry-Auth header value for a client named `client` ("pellix-native/1.1.0").
  std::string auth_header(std::string_view client) const;
  // The DSN written back in its canonical form.
  std::string to_string() const;
};

// Parses `text`; the error names what is wrong ("no project id", "unsupported scheme" ...).
base::Result<Dsn, std::string> parse_dsn(std::string_view text);

}  // namespace app_lib::sentry_integration

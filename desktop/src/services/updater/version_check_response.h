// The minimum-version check's answer, shared by the check (commands/version_check.h) and the
// start-up update check that runs after it (services/updater/updater.h).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace app_lib::settings {

// The endpoint's answer and the command's answer: {"supported": ..., "min_version": ...}.
struct VersionCheckResponse {
  bool supported = true;
  std::string min_version;

  // "supported" first, then "min_version".
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["supported"] = supported;
    out["min_version"] = min_version;
    return out;
  }
  bool operator==(const VersionCheckResponse&) const = default;
};

// One minimum-version check (settings::check_min_version over the program's hooks).
using CheckMinVersion = std::function<base::Result<VersionCheckResponse, std::string>()>;

}  // namespace app_lib::settings

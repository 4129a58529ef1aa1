// The answer of a command body: the JSON value the page's promise resolves with, or the text
// it rejects with (for an AppError, its display text).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace app_lib {

using CommandResult = base::Result<nlohmann::json, std::string>;

}  // namespace app_lib

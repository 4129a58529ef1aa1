// The delay of the automatic pause: PELLIX_AUTO_PAUSE_SECS, or 120 s, and the armed line's
// form of it. Pure functions (the override reads the environment); thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace app_lib::recording_service {

// Reads PELLIX_AUTO_PAUSE_SECS: whole seconds (trimmed of Unicode white space, one optional
// "+", ASCII digits, no overflow of 64 bits); anything else, text that is not UTF-8 included,
// gives 120 s.
std::chrono::seconds auto_pause_secs_override();
// The same rule over a given value (none: not set).
std::chrono::seconds parse_auto_pause_secs(const std::optional<std::string>& value);
// "120s", "0ns": the armed line's form of a delay.
std::string auto_pause_delay_text(std::chrono::seconds delay);

}  // namespace app_lib::recording_service

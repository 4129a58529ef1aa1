// UTF-8 helpers for text that comes from the system as bytes (paths, process names).
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal bad
// subpart, as the Unicode standard recommends). Valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace platform

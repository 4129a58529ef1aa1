// The meeting id (`transcription_id`) the back end hands out names a directory on disk and a
// segment of every meeting URL, so it is outside input that must not steer either.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace app_lib {

// True when `id` is one plain path component: not empty, not "." or "..", and free of "/",
// "\\", ":", "?", "#", "%" and control characters (below U+0020, and DEL).
bool is_plain_path_component(std::string_view id);

// `segment` percent-encoded as one URL path segment: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") becomes "%XX"; the dots of a
// "." or ".." segment are encoded as well.
std::string encode_path_segment(std::string_view segment);

}  // namespace app_lib

/*
 * Notes each URI it is asked to open, launches nothing, and accepts or refuses by scheme.
 */
#include "platform/fake/recording_opener.h"

namespace platform::fake {

RecordingOpener::RecordingOpener(std::set<std::string> handled_schemes)
    : handled_(std::move(handled_schemes)) {}

base::Status<std::string> RecordingOpener::open(const std::string& uri) {
  std::lock_guard lock(mutex_);
  requested_.push_back(uri);
  auto colon = uri.find(':');
  // The text before the first colon, matched exactly: "mailto:x" gives "mailto", while "x" and
  // ":x" give an empty scheme and are refused, though they stay in `requested_`.
  std::string scheme = colon == std::string::npos ? std::string() : uri.substr(0, colon);
  if (scheme.empty() || !handled_.contains(scheme)) {
    return base::Err("no application handles \"" + scheme + "\" URIs");
  }
  opened_.push_back(uri);
  return base::ok();
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> RecordingOpener::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace platform::fake

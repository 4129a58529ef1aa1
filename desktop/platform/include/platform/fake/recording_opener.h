// RecordingOpener: the Opener for tests. It opens nothing: it records every URI it is given
// and answers as a desktop would that has a handler for exactly the schemes it was told.
// Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace platform::fake {

class RecordingOpener final : public Opener {
 public:
  // URIs of these schemes open; any other fails as an unhandled scheme does.
  explicit RecordingOpener(std::set<std::string> handled_schemes = {"http", "https", "mailto"});

  base::Status<std::string> open(const std::string& uri) override;

  // The URIs that were opened successfully, in order.
  std::vector<std::string> opened() const;
  // Every URI asked for, in order, whether it opened or not.
  std::vector<std::string> requested() const;

 private:
  const std::set<std::string> handled_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> requested_;
};

}  // namespace platform::fake

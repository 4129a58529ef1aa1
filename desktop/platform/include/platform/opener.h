// Opener: hands a URI (a web page, "mailto:", a settings page) to the desktop's default
// handler for its scheme. The URI is passed as one value, never through a shell.
//
// `open` returns once the handler has been started; it does not wait for it. An error is the
// handler lookup's or launch's own text (for example, no application handles the scheme).
// Implementations are thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual base::Status<std::string> open(const std::string& uri) = 0;
};

// The desktop's default handler through GIO (g_app_info_launch_default_for_uri).
std::unique_ptr<Opener> make_desktop_opener();

}  // namespace platform

/*
 * Hands a URI to the desktop's default handler through GIO and turns GLib's error into the text of
 * the failed status, with a fixed text when GLib set none.
 */
#include <gio/gio.h>

#include "base/gobject.h"
#include "platform/opener.h"

namespace platform {
namespace {

class DesktopOpener final : public Opener {
 public:
  base::Status<std::string> open(const std::string& uri) override {
    base::GErrorPtr error;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) return base::ok();
    return base::Err(error ? std::string(error->message) : std::string("unknown error"));
  }
};

}  // namespace

std::unique_ptr<Opener> make_desktop_opener() { return std::make_unique<DesktopOpener>(); }

}  // namespace platform

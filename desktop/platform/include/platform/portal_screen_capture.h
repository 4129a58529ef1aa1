// PortalScreenCapture: the ScreenCapture of a Wayland session, where X11 tools cannot read the
// screen. It asks the desktop portal (org.freedesktop.portal.Desktop on the session bus, object
// /org/freedesktop/portal/desktop, interface org.freedesktop.portal.Screenshot) for an
// interactive screenshot, so that the desktop's own dialog lets the user pick the area.
//
// One capture: a private connection to the session bus; the portal's unique name (its
// Screenshot interface's "version" is read first, which also starts a portal that the bus
// activates); a subscription to Response of org.freedesktop.portal.Request from that name on
// the request object the handle token gives, made before the call (and moved to the handle the
// call returns, where a portal answers another); Screenshot("", {handle_token, interactive:
// true, modal: true}); then waiting for Response, or for the portal to leave the bus. Response
// 0 gives a "uri": a file:// URI whose file is copied to the output path (created new, mode
// 0600); 1 is cancelled; anything else is an error. The portal's own file is left where it put
// it.
//
// Where no portal answers (the name has no owner and cannot be started, or it has no Screenshot
// interface) the capture is handed to `fallback`. Thread-safe: each call has its own
// connection and main context; it blocks until the user is done.
#pragma once

#include <memory>
#include <string>

#include "platform/screen_capture.h"

namespace platform {

class PortalScreenCapture final : public ScreenCapture {
 public:
  // `bus_address`: empty for the session bus of the environment.
  explicit PortalScreenCapture(std::shared_ptr<ScreenCapture> fallback,
                               std::string bus_address = {});

  base::Result<CaptureOutcome, std::string> capture_area(
      const std::filesystem::path& output) override;

 private:
  const std::shared_ptr<ScreenCapture> fallback_;
  const std::string bus_address_;
};

// Whether the user's session is a Wayland one: WAYLAND_DISPLAY is set (not empty), or
// XDG_SESSION_TYPE is "wayland".
bool is_wayland_session();

}  // namespace platform

// The GTK 3 + WebKitGTK backend: one GtkWindow with one WebKitWebView per window, the own origin
// as a WebKit custom URI scheme (secure, CORS-enabled), the bridge as a script message handler
// with reply, events delivered by evaluating the page dispatcher with the JSON-encoded event.
// Runs on an X11 or a Wayland display; make_backend's init fails with Error::Kind::backend
// (display_failure_text) without one.
//
// Thread-safety: as every backend (see backend.h). The test helpers below may be called from
// any thread but the UI thread, and wait on the UI thread.
#pragma once

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/app.h"
#include "shell/backend.h"

namespace shell::gtk {

std::unique_ptr<Backend> make_backend();

// True when GTK can open a display ($DISPLAY or $WAYLAND_DISPLAY set and reachable).
bool display_available();
// True when GTK opened a Wayland display (false before GTK starts).
bool wayland_display();

// Makes GTK take X11 where the session has it (Xwayland included) and Wayland otherwise, unless
// the user chose through GDK_BACKEND. Before GTK starts.
void prefer_x11_display();

// Before the application is built: shows `text` in an error dialog titled `title` and waits
// until the user closes it. False (nothing shown) when no display opens.
bool show_start_failure(const std::string& title, const std::string& text);

// Why no display opened: "no X11 or Wayland display", with what was tried. Arguments are the
// values of DISPLAY, WAYLAND_DISPLAY and GDK_BACKEND (null when unset).
std::string display_failure_text(const char* display, const char* wayland, const char* gdk_backend);

// Test support. Runs `body` as the body of an async page function in window `label`, with the
// members of `args` (an object) as named arguments, and answers its awaited result as JSON or
// the rejection text. Arguments travel as values, never pasted into the script.
std::future<base::Result<nlohmann::json, std::string>> call_page_function(
    const AppHandle& app, const std::string& label, const std::string& body,
    const nlohmann::json& args);

// Test support. Shows `html` in window `label` as the document at `base_uri`, bypassing the
// navigation policy, so a test can put a page of another origin into a window.
base::Status<Error> load_foreign_html(const AppHandle& app, const std::string& label,
                                      const std::string& html, const std::string& base_uri);

}  // namespace shell::gtk

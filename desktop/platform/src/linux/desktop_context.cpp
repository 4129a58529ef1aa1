/*
 * Finds the process behind the active window by asking the X server: a property of the root window
 * names the window, and a property of that window gives the pid. Each call opens its own
 * connection and closes it on return, so nothing carries over between calls, and a failed step
 * ends in none.
 */
#include "platform/desktop_context.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace platform {

namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  // The 1 means only-if-exists: a name that no client has registered gives XCB_ATOM_NONE, which
  // `read_u32_property` turns into none without asking the server.
  auto cookie = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// One 32-bit property of `window` of the given type, or none. A window that has gone away
// answers an error reply, which counts as none.
std::optional<std::uint32_t> read_u32_property(xcb_connection_t* c, xcb_window_t window,
                                               xcb_atom_t property, xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  // The length counts 32-bit units, so 1 asks for four bytes.
  auto cookie = xcb_get_property(c, 0, window, property, type, 0, 1);
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(c, cookie, &error), &std::free);
  std::free(error);
  // When the type differs the server still replies, with the actual type and no value, so a reply
  // alone proves nothing.
  if (!reply || reply->type != type || reply->format != 32 ||
      xcb_get_property_value_length(reply.get()) < 4) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
  return value;
}

}  // namespace

std::optional<std::uint32_t> X11ActiveWindow::active_window_pid() {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, ConnectionCloser> c(
      xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screen_number));
  // xcb_connect returns an object even when it fails, so the error has to be asked for; the closer
  // releases that object too.
  if (!c || xcb_connection_has_error(c.get())) return std::nullopt;
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  // Steps to the screen that the display name selects: screen 2 takes two steps, unless the list
  // ends first.
  for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return std::nullopt;
  auto active = read_u32_property(c.get(), roots.data->root, atom(c.get(), "_NET_ACTIVE_WINDOW"),
                                  XCB_ATOM_WINDOW);
  // Window 0 means that no window is active.
  if (!active || *active == 0) return std::nullopt;
  auto pid = read_u32_property(c.get(), *active, atom(c.get(), "_NET_WM_PID"), XCB_ATOM_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

}  // namespace platform

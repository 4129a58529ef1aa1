// logind as the Linux seams reach it: its names, and the one way they connect to the bus it
// is on (the system bus, or the bus at an address the tests give).
#pragma once

#include <gio/gio.h>

#include <string>

#include "base/gobject.h"
#include "base/result.h"

namespace platform::logind {

inline constexpr const char* kBusName = "org.freedesktop.login1";
inline constexpr const char* kObjectPath = "/org/freedesktop/login1";
inline constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

// A connection of its own to the bus at `bus_address` (empty: the shared system bus).
// Error: "Message bus unavailable: {}".
base::Result<base::GObjectPtr<GDBusConnection>, std::string> connect(
    const std::string& bus_address);

}  // namespace platform::logind

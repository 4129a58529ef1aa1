/*
 * Opens the D-Bus connection logind is reached over, blocking until it is set up or has failed.
 */
#include "logind_bus.h"

namespace platform::logind {

base::Result<base::GObjectPtr<GDBusConnection>, std::string> connect(
    const std::string& bus_address) {
  base::GErrorPtr error;
  // The message-bus flag has GLib say Hello to the bus, without which the connection gets no
  // unique name and can reach no service.
  base::GObjectPtr<GDBusConnection> bus(
      bus_address.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out())
          : g_dbus_connection_new_for_address_sync(
                bus_address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, error.out()));
  if (!bus) return base::Err("Message bus unavailable: " + base::message_of(error));
  return bus;
}

}  // namespace platform::logind

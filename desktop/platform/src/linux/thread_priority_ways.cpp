// The Linux ways of raising a thread: RealtimeKit over GDBus, then setpriority().
#include <gio/gio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gobject.h"
#include "logind_bus.h"
#include "platform/thread_priority.h"

namespace platform {
namespace {

constexpr const char* kBusName = "org.freedesktop.RealtimeKit1";
constexpr const char* kObjectPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";
// RealtimeKit answers at once or asks the policy service first; a thread that waits longer
// starts at normal priority rather than hold its audio back.
constexpr int kCallTimeoutMs = 1000;

base::Status<std::string> realtime_kit(const std::string& bus_address, std::int64_t thread_id,
                                       int nice) {
  auto connected = logind::connect(bus_address);
  if (!connected.ok()) return base::Err(std::move(connected).error());
  base::GErrorPtr error;
  base::GVariantPtr reply(g_dbus_connection_call_sync(
      connected.value().get(), kBusName, kObjectPath, kInterface, "MakeThreadHighPriority",
      g_variant_new("(ti)", static_cast<guint64>(thread_id), static_cast<gint32>(nice)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  if (!reply) return base::Err(base::message_of(error));
  return base::ok();
}

base::Status<std::string> set_priority(std::int64_t thread_id, int nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id), nice) != 0) {
    return base::Err(std::string(std::strerror(errno)));
  }
  return base::ok();
}

}  // namespace

std::int64_t current_thread_id() { return static_cast<std::int64_t>(::syscall(SYS_gettid)); }

PriorityWays system_priority_ways(std::string bus_address) {
  return {[bus_address = std::move(bus_address)](std::int64_t thread_id, int nice) {
            return realtime_kit(bus_address, thread_id, nice);
          },
          &set_priority};
}

}  // namespace platform

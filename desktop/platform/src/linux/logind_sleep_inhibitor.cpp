/*
 * Keeps the machine from sleeping or going idle by holding a file descriptor that logind hands
 * out: the lock lasts as long as the descriptor is open. acquire() asks for it over D-Bus, while
 * release() and the destructor close it. The lock does not depend on the bus connection, which
 * acquire() gives up when it returns.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>

#include "base/gobject.h"
#include "base/log.h"
#include "logind_bus.h"
#include "platform/sleep_inhibitor.h"

namespace platform {
namespace {

constexpr const char* kTarget = "platform::sleep_inhibitor";
constexpr int kCallTimeoutMs = 5000;

class LogindSleepInhibitor final : public SleepInhibitor {
 public:
  explicit LogindSleepInhibitor(std::string bus_address) : bus_address_(std::move(bus_address)) {}
  ~LogindSleepInhibitor() override { release(); }

  base::Status<std::string> acquire(const std::string& who, const std::string& why) override {
    // Held across the whole D-Bus call, so release() and held() on other threads wait until logind
    // answers or the call times out.
    std::lock_guard lock(mutex_);
    // Holds are not counted: a second acquire keeps the first lock with its who and why, and one
    // release() ends it.
    if (fd_ >= 0) return base::ok();
    auto connected = logind::connect(bus_address_);
    if (!connected.ok()) return base::Err(std::move(connected).error());
    const base::GObjectPtr<GDBusConnection> bus = std::move(connected).value();
    base::GErrorPtr error;
    base::GObjectPtr<GUnixFDList> fds;
    base::GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), logind::kBusName, logind::kObjectPath, logind::kManagerInterface, "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", who.c_str(), why.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, fds.out(), nullptr,
        error.out()));
    if (!reply) return base::Err("Sleep inhibition unavailable: " + base::message_of(error));
    gint32 index = -1;
    // An "h" value is no descriptor but an index into the list sent with the message: index 0
    // selects taken[0] below.
    g_variant_get(reply.get(), "(h)", &index);
    // Take the descriptors out of the list, so that no copy stays open in a message that is
    // freed later: closing ours must release the lock at once.
    gint count = 0;
    gint* taken = fds ? g_unix_fd_list_steal_fds(fds.get(), &count) : nullptr;
    int fd = -1;
    for (gint i = 0; i < count; ++i) {
      if (i == index)
        fd = taken[i];
      else
        ::close(taken[i]);
    }
    g_free(taken);
    if (fd < 0) return base::Err(std::string("Sleep inhibition returned no lock"));
    fd_ = fd;
    return base::ok();
  }

  void release() override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    if (::close(fd_) != 0) base::log::warn(kTarget, "Closing the sleep inhibition lock failed");
    // Cleared even when close() failed: Linux has freed the number by then, and closing it again
    // could hit a descriptor another thread has just opened.
    fd_ = -1;
  }

  bool held() const override {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
  }

 private:
  const std::string bus_address_;
  mutable std::mutex mutex_;
  int fd_ = -1;  // the lock logind handed out (a duplicate owned by us), or -1
};

}  // namespace

std::unique_ptr<SleepInhibitor> make_logind_sleep_inhibitor(std::string bus_address) {
  return std::make_unique<LogindSleepInhibitor>(std::move(bus_address));
}

}  // namespace platform

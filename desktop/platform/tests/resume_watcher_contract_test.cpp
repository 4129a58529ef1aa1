// The resume watchers: the logind one on a private message bus (a real dbus-daemon) with a
// stand-in login manager that announces sleeps and wake-ups, and the manual fake.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <string>

#include "base/gobject.h"
#include "platform/fake/manual_resume_watcher.h"
#include "platform/resume_watcher.h"
#include "testing/eventually.h"

namespace {

using pellix_test::eventually;

// A private dbus-daemon for one test, stopped with it.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = ::popen(
        "dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null",
        "r");
    if (!out) return;
    std::array<char, 512> line{};
    if (std::fgets(line.data(), line.size(), out)) address_ = line.data();
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
      address_.pop_back();
    if (std::fgets(line.data(), line.size(), out)) pid_ = std::atoi(line.data());
    ::pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  bool running() const { return !address_.empty() && pid_ > 0; }

  // A new connection to the bus; with `name`, it owns that name first.
  base::GObjectPtr<GDBusConnection> connect(const char* name = nullptr) const {
    base::GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (bus && name) {
      base::GVariantPtr reply(g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
      guint32 code = 0;
      if (reply) g_variant_get(reply.get(), "(u)", &code);
      if (code != 1) return base::GObjectPtr<GDBusConnection>();
    }
    return bus;
  }

 private:
  std::string address_;
  int pid_ = -1;
};

void prepare_for_sleep(GDBusConnection* bus, bool going_to_sleep) {
  g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep",
                                g_variant_new("(b)", going_to_sleep ? TRUE : FALSE), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

TEST(LogindResumeWatcher, EachWakeUpOfLogindIsOneResume) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not installed";
  auto logind = bus.connect("org.freedesktop.login1");
  auto impostor = bus.connect();
  ASSERT_TRUE(logind && impostor);
  std::atomic<int> resumes{0};
  auto watcher = platform::watch_logind_resume([&] { ++resumes; }, bus.address());
  ASSERT_TRUE(watcher.ok()) << watcher.error();

  // Another program's word is not logind's: the bus does not route it to the watcher. It is
  // sent first, so it would arrive before logind's.
  prepare_for_sleep(impostor.get(), false);
  prepare_for_sleep(logind.get(), true);   // going to sleep: no resume
  prepare_for_sleep(logind.get(), false);  // woken
  ASSERT_TRUE(eventually([&] { return resumes.load() >= 1; }));
  prepare_for_sleep(logind.get(), false);  // a second wake-up
  ASSERT_TRUE(eventually([&] { return resumes.load() >= 2; }));
  EXPECT_EQ(resumes.load(), 2);
}

TEST(LogindResumeWatcher, NoBusIsAReadableError) {
  auto watcher = platform::watch_logind_resume([] {}, "unix:path=/nonexistent/pellix/bus");
  ASSERT_FALSE(watcher.ok());
  EXPECT_EQ(watcher.error().rfind("Message bus unavailable: ", 0), 0u) << watcher.error();
}

TEST(ManualResumeWatcher, CallsTheWatchersAliveAndFailsWhenTold) {
  auto source = std::make_shared<platform::fake::ManualResumeSource>();
  int resumes = 0;
  auto watcher = source->factory()([&] { ++resumes; });
  ASSERT_TRUE(watcher.ok());
  source->resume();
  EXPECT_EQ(resumes, 1);
  std::move(watcher).value().reset();
  EXPECT_EQ(source->watchers(), 0u);
  source->resume();
  EXPECT_EQ(resumes, 1);
  source->fail_with("Message bus unavailable: no bus");
  auto failed = source->factory()([] {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Message bus unavailable: no bus");
}

}  // namespace

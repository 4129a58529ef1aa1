// The resume watchers: the logind one on a private message bus (a real dbus-daemon) with a
// stand-in login manager that announces sleeps and wake-ups, and the manual fake.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/gobject.h"
#include "platform/fake/manual_resume_watcher.h"
#include "platform/resume_watcher.h"
#include "private_bus.h"
#include "testing/eventually.h"

namespace {

using pellix_test::eventually;
using platform_test::PrivateBus;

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

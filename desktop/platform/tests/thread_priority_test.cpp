// The audio threads' priority: the order of the ways over scripted ones, RealtimeKit's call as
// GDBus sends it to a stand-in on a private message bus, and setpriority() on this system.
#include "platform/thread_priority.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/audio/log_capture.h"
#include "base/gobject.h"
#include "private_bus.h"

namespace {

using platform::PriorityGrant;
using platform_test::PrivateBus;

// A way that answers as scripted and notes each call.
struct ScriptedWay {
  std::string name;
  std::optional<std::string> refusal;  // none: granted
  std::vector<std::string>* calls;
  platform::RaiseWay way() const {
    return [*this](std::int64_t thread, int nice) -> base::Status<std::string> {
      calls->push_back(name + " " + std::to_string(thread) + " " + std::to_string(nice));
      if (refusal) return base::Err(*refusal);
      return base::ok();
    };
  }
};

TEST(ThreadPriority, TriesRealtimeKitThenSetpriorityThenGoesOnAtNormalPriority) {
  struct Case {
    std::optional<std::string> rtkit, nice;
    PriorityGrant grant;
    std::vector<std::string> calls;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       std::nullopt,
       PriorityGrant::realtime_kit,
       {"rtkit 42 -10"},
       "[INFO] Thread pellix-capture runs at nice -10 (RealtimeKit)"},
      {"Not permitted",
       std::nullopt,
       PriorityGrant::set_priority,
       {"rtkit 42 -10", "nice 42 -10"},
       "[INFO] Thread pellix-capture runs at nice -10 (setpriority; RealtimeKit: Not permitted)"},
      {"No such name",
       "Permission denied",
       PriorityGrant::none,
       {"rtkit 42 -10", "nice 42 -10"},
       "[WARN] Thread pellix-capture runs at normal priority (RealtimeKit: No such name; "
       "setpriority: Permission denied)"},
  };
  for (const auto& c : cases) {
    audio_test::LogCapture log;
    std::vector<std::string> calls;
    auto priority = platform::make_thread_priority(
        {ScriptedWay{"rtkit", c.rtkit, &calls}.way(), ScriptedWay{"nice", c.nice, &calls}.way()});
    EXPECT_EQ(priority->raise(42, "pellix-capture"), c.grant) << c.line;
    EXPECT_EQ(calls, c.calls) << c.line;
    auto lines = log.lines();
    std::erase_if(lines,
                  [](const std::string& l) { return l.find("Thread ") == std::string::npos; });
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

// A stand-in for RealtimeKit's MakeThreadHighPriority on its own thread and main context:
// notes each call's arguments and answers them, or refuses them with AccessDenied.
class FakeRealtimeKit {
 public:
  struct Call {
    std::uint64_t thread;
    std::int32_t priority;
  };

  FakeRealtimeKit(const std::string& address, bool refuse) : refuse_(refuse) {
    service_.emplace(address, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1", kXml,
                     [this](const gchar*, GVariant* params, GDBusMethodInvocation* invocation) {
                       make_thread_high_priority(params, invocation);
                     });
  }
  FakeRealtimeKit(const FakeRealtimeKit&) = delete;
  FakeRealtimeKit& operator=(const FakeRealtimeKit&) = delete;

  bool owns_name() const { return service_->owns_name(); }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.RealtimeKit1'>"
      "<method name='MakeThreadHighPriority'><arg type='t' direction='in'/>"
      "<arg type='i' direction='in'/></method></interface></node>";

  void make_thread_high_priority(GVariant* params, GDBusMethodInvocation* invocation) {
    guint64 thread = 0;
    gint32 priority = 0;
    g_variant_get(params, "(ti)", &thread, &priority);
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({thread, priority});
    }
    if (refuse_) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.AccessDenied", "Operation not permitted");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  const bool refuse_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<platform_test::FakeBusService> service_;  // the last to come, the first to go
};

// The system's ways over the bus at `address` raise a thread of their own; what it got, and its
// nice level before and after.
struct Raised {
  PriorityGrant grant;
  std::int64_t thread;
  int before, after;
};
Raised raise_a_thread(const std::string& address) {
  Raised r{};
  std::thread([&] {
    r.thread = platform::current_thread_id();
    r.before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(r.thread));
    auto priority = platform::make_thread_priority(platform::system_priority_ways(address));
    r.grant = priority->raise(r.thread, "test");
    r.after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(r.thread));
  }).join();
  return r;
}

// What setpriority() is allowed to do here: lower a thread's nice level below the current one.
bool may_lower_nice() {
  rlimit limit{};
  return ::geteuid() == 0 ||
         (::getrlimit(RLIMIT_NICE, &limit) == 0 && 20 - static_cast<int>(limit.rlim_cur) <= -10);
}

TEST(SystemThreadPriority, RealtimeKitIsAskedForTheCallingThreadAtNiceMinusTen) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started for a private bus";
  FakeRealtimeKit rtkit(bus.address(), false);
  ASSERT_TRUE(rtkit.owns_name());
  const auto r = raise_a_thread(bus.address());
  EXPECT_EQ(r.grant, PriorityGrant::realtime_kit);
  ASSERT_EQ(rtkit.calls().size(), 1u);
  EXPECT_EQ(rtkit.calls()[0].thread, static_cast<std::uint64_t>(r.thread));
  EXPECT_EQ(rtkit.calls()[0].priority, -10);
  EXPECT_EQ(r.after, r.before);  // the stand-in grants in name only: no setpriority after it
}

TEST(SystemThreadPriority, ARefusalOrNoRealtimeKitFallsBackToSetpriority) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started for a private bus";
  const bool allowed = may_lower_nice();
  {
    FakeRealtimeKit rtkit(bus.address(), true);
    ASSERT_TRUE(rtkit.owns_name());
    const auto r = raise_a_thread(bus.address());
    EXPECT_EQ(rtkit.calls().size(), 1u);
    EXPECT_EQ(r.grant, allowed ? PriorityGrant::set_priority : PriorityGrant::none);
    EXPECT_EQ(r.after, allowed ? -10 : r.before);
  }
  // The same bus without RealtimeKit on it, and no bus at all.
  for (const auto& address :
       std::vector<std::string>{bus.address(), "unix:path=/nonexistent/bus"}) {
    const auto r = raise_a_thread(address);
    EXPECT_EQ(r.grant, allowed ? PriorityGrant::set_priority : PriorityGrant::none) << address;
    EXPECT_EQ(r.after, allowed ? -10 : r.before) << address;
  }
}

}  // namespace

// The same cases for the logind inhibitor, talking GDBus to a stand-in login manager on a
// private message bus (a real dbus-daemon), and the recording fake.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/gobject.h"
#include "platform/fake/recording_sleep_inhibitor.h"
#include "platform/sleep_inhibitor.h"
#include "private_bus.h"

namespace {

using platform_test::PrivateBus;

// A stand-in for logind's Manager.Inhibit on its own thread and main context: each call
// answers the write end of a fresh pipe and keeps the read end, so the test can see when the
// caller closes its lock.
class FakeLogind {
 public:
  struct Inhibition {
    std::string what, who, why, mode;
    int read_end;
  };

  explicit FakeLogind(const std::string& address) {
    service_.emplace(address, "org.freedesktop.login1", "/org/freedesktop/login1", kXml,
                     [this](const gchar*, GVariant* params, GDBusMethodInvocation* invocation) {
                       inhibit(params, invocation);
                     });
  }
  ~FakeLogind() {
    service_.reset();
    for (auto& i : inhibitions_) ::close(i.read_end);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool owns_name() const { return service_->owns_name(); }
  std::vector<Inhibition> inhibitions() const {
    std::lock_guard lock(mutex_);
    return inhibitions_;
  }
  // Whether the caller still holds the lock of inhibition `n` (its pipe is open).
  bool lock_open(std::size_t n) const {
    pollfd p{inhibitions().at(n).read_end, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // no hang-up yet
  }
  // Waits up to two seconds for the caller to close the lock of inhibition `n`. (Our own
  // copy of the descriptor in the answer may live a moment after it was sent.)
  bool lock_closed(std::size_t n) const {
    pollfd p{inhibitions().at(n).read_end, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='h' direction='out'/></method></interface></node>";

  void inhibit(GVariant* params, GDBusMethodInvocation* invocation) {
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe(fds) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "pipe");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      inhibitions_.push_back({what, who, why, mode, fds[0]});
    }
    base::GObjectPtr<GUnixFDList> list(g_unix_fd_list_new());
    gint index = g_unix_fd_list_append(list.get(), fds[1], nullptr);
    ::close(fds[1]);  // the list holds its own copy until the answer is sent
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                            list.get());
  }

  mutable std::mutex mutex_;
  std::vector<Inhibition> inhibitions_;
  std::optional<platform_test::FakeBusService> service_;  // the last to come, the first to go
};

// What each case needs of a subject: the inhibitor, and what the system saw.
class Subject {
 public:
  virtual ~Subject() = default;
  virtual platform::SleepInhibitor& inhibitor() = 0;
  virtual std::size_t locks_taken() const = 0;
  virtual bool lock_held_by_system(std::size_t n) const = 0;
  // Waits a little for the system to see lock `n` given back.
  virtual bool lock_given_back(std::size_t n) const = 0;
  // Makes the next inhibitor fail as a system without a login manager does.
  virtual std::unique_ptr<platform::SleepInhibitor> unavailable() = 0;
};

class LogindSubject final : public Subject {
 public:
  LogindSubject()
      : logind_(bus_.address()),
        inhibitor_(platform::make_logind_sleep_inhibitor(bus_.address())) {}
  bool usable() const { return bus_.running() && logind_.owns_name(); }
  platform::SleepInhibitor& inhibitor() override { return *inhibitor_; }
  std::size_t locks_taken() const override { return logind_.inhibitions().size(); }
  bool lock_held_by_system(std::size_t n) const override { return logind_.lock_open(n); }
  bool lock_given_back(std::size_t n) const override { return logind_.lock_closed(n); }
  std::unique_ptr<platform::SleepInhibitor> unavailable() override {
    // A bus without a login manager on it.
    return platform::make_logind_sleep_inhibitor(empty_bus_.address());
  }

 private:
  PrivateBus bus_;
  PrivateBus empty_bus_;
  FakeLogind logind_;
  std::unique_ptr<platform::SleepInhibitor> inhibitor_;
};

class RecorderSubject final : public Subject {
 public:
  platform::SleepInhibitor& inhibitor() override { return recorder_; }
  std::size_t locks_taken() const override { return recorder_.locks_taken(); }
  bool lock_held_by_system(std::size_t) const override { return recorder_.held(); }
  bool lock_given_back(std::size_t) const override { return !recorder_.held(); }
  std::unique_ptr<platform::SleepInhibitor> unavailable() override {
    auto r = std::make_unique<platform::fake::RecordingSleepInhibitor>();
    r->fail_with("Sleep inhibition unavailable: no login manager");
    return r;
  }

 private:
  platform::fake::RecordingSleepInhibitor recorder_;
};

class SleepInhibitorContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "logind") {
      auto logind = std::make_unique<LogindSubject>();
      if (!logind->usable()) GTEST_SKIP() << "dbus-daemon could not be started for a private bus";
      subject_ = std::move(logind);
    } else {
      subject_ = std::make_unique<RecorderSubject>();
    }
  }
  std::unique_ptr<Subject> subject_;
};

TEST_P(SleepInhibitorContract, AcquireHoldsOneLockUntilReleased) {
  auto& inhibitor = subject_->inhibitor();
  EXPECT_FALSE(inhibitor.held());
  auto taken = inhibitor.acquire("Pellix", "Recording in progress");
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_TRUE(inhibitor.held());
  ASSERT_TRUE(inhibitor.acquire("Pellix", "Recording in progress").ok());  // keeps its lock
  EXPECT_EQ(subject_->locks_taken(), 1u);
  EXPECT_TRUE(subject_->lock_held_by_system(0));

  inhibitor.release();
  EXPECT_FALSE(inhibitor.held());
  EXPECT_TRUE(subject_->lock_given_back(0));
  inhibitor.release();  // nothing to release
  EXPECT_FALSE(inhibitor.held());
}

TEST_P(SleepInhibitorContract, NoLoginManagerFailsWithTextAndHoldsNothing) {
  auto inhibitor = subject_->unavailable();
  auto taken = inhibitor->acquire("Pellix", "Recording in progress");
  ASSERT_FALSE(taken.ok());
  EXPECT_FALSE(taken.error().empty());
  EXPECT_FALSE(inhibitor->held());
}

INSTANTIATE_TEST_SUITE_P(Both, SleepInhibitorContract, ::testing::Values("logind", "recorder"),
                         [](const auto& p) { return std::string(p.param); });

TEST(LogindSleepInhibitor, AsksForSleepAndIdleBlockAndDropsTheLockWhenDestroyed) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started for a private bus";
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.owns_name());
  {
    auto inhibitor = platform::make_logind_sleep_inhibitor(bus.address());
    ASSERT_TRUE(inhibitor->acquire("Pellix", "Recording in progress").ok());
    EXPECT_TRUE(logind.lock_open(0));
  }
  EXPECT_TRUE(logind.lock_closed(0));
  auto seen = logind.inhibitions();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].what, "sleep:idle");
  EXPECT_EQ(seen[0].who, "Pellix");
  EXPECT_EQ(seen[0].why, "Recording in progress");
  EXPECT_EQ(seen[0].mode, "block");
}

}  // namespace

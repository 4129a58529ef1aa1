#include "shell/plugins/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

extern char** environ;

namespace shell::plugins {
namespace {
using nlohmann::json;
using pellix_test::ScopedEnv;
using pellix_test::TempDir;

// Collects the launches a primary receives.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;

  SingleInstance::Callback callback() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

TEST(SingleInstanceTest, SecondLaunchReachesThePrimaryWhichCanReleaseTheLock) {
  TempDir runtime;
  Inbox inbox;
  SingleInstance::Options options{.identifier = "com.pellix.io", .runtime_dir = runtime.path()};
  auto first = SingleInstance::acquire(options, {{"pellix"}, "/"}, inbox.callback());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, SingleInstance::Role::primary);
  struct stat st {};
  ASSERT_EQ(::stat((runtime / "com.pellix.io").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = SingleInstance::acquire(
      options, {{"pellix", "--hidden", "pellix://auth?code=1"}, "/home/u"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, SingleInstance::Role::handed_over);
  EXPECT_EQ(second->instance, nullptr);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].args,
            (std::vector<std::string>{"pellix", "--hidden", "pellix://auth?code=1"}));
  EXPECT_EQ(inbox.launches[0].cwd, "/home/u");

  // After release (before a restart) the next launch becomes the primary itself.
  first->instance->release();
  auto third = SingleInstance::acquire(options, {{"pellix"}, "/"}, nullptr);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->role, SingleInstance::Role::primary);
}

TEST(SingleInstanceTest, StaleSocketOfADeadPrimaryIsReplaced) {
  TempDir runtime;
  const auto dir = runtime / "app";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // A socket file nobody listens on, and an unlocked lock file: what a crash leaves.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  pellix_test::write_text(dir / "instance.lock", "");
  Inbox inbox;
  SingleInstance::Options options{.identifier = "app", .runtime_dir = runtime.path()};
  auto first = SingleInstance::acquire(options, {{"a"}, "/"}, inbox.callback());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->role, SingleInstance::Role::primary);
  auto second = SingleInstance::acquire(options, {{"b"}, "/"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, SingleInstance::Role::handed_over);
  EXPECT_TRUE(inbox.wait_for(1));
}

// The primary only takes launches from its own user: a peer of another uid is dropped unread.
TEST(SingleInstanceTest, PeerOfAnotherUidIsRefused) {
  TempDir runtime;
  Inbox inbox;
  SingleInstance::Options primary_options{.identifier = "app", .runtime_dir = runtime.path(),
                                          .allowed_uid = ::geteuid() + 1};
  auto first = SingleInstance::acquire(primary_options, {{"a"}, "/"}, inbox.callback());
  ASSERT_TRUE(first) << first.error();
  SingleInstance::Options launch_options{.identifier = "app", .runtime_dir = runtime.path()};
  auto second = SingleInstance::acquire(launch_options, {{"b"}, "/"}, nullptr);
  EXPECT_FALSE(second);
  // And a launch refuses to hand over to a primary of another uid.
  SingleInstance::Options picky{.identifier = "app", .runtime_dir = runtime.path(),
                                .allowed_uid = ::geteuid() + 1};
  auto third = SingleInstance::acquire(picky, {{"c"}, "/"}, nullptr);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "the running instance belongs to another user");
  std::lock_guard lock(inbox.mutex);
  EXPECT_TRUE(inbox.launches.empty());
}

TEST(SingleInstanceTest, RuntimeFolderOfAnotherUserOrUnsetIsRefused) {
  {
    ScopedEnv unset("XDG_RUNTIME_DIR", "");
    EXPECT_FALSE(SingleInstance::acquire({.identifier = "app"}, {{"a"}, "/"}, nullptr));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir runtime;
  std::filesystem::create_directories(runtime / "app");
  ASSERT_EQ(::chown((runtime / "app").c_str(), 65534, 65534), 0);
  auto r = SingleInstance::acquire({.identifier = "app", .runtime_dir = runtime.path()},
                                   {{"a"}, "/"}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("another user"), std::string::npos) << r.error();
}

// Starts a program with stdout on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  Child(const std::string& program, const std::vector<std::string>& args, const char* cwd) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, cwd);
    std::vector<char*> argv;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  // The next line of output, or "" after 10 s.
  std::string line() {
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(SingleInstanceTest, SecondProcessHandsItsLaunchToTheFirstAndExits) {
  TempDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string probe = PELLIX_SINGLE_INSTANCE_PROBE;
  Child first(probe, {}, nullptr);
  ASSERT_EQ(first.line(), "primary");
  Child second(probe, {"--hidden", "pellix://open"}, runtime.path().c_str());
  EXPECT_EQ(second.wait(), 0);
  json got = json::parse(first.line());
  EXPECT_EQ(got["args"], json({probe, "--hidden", "pellix://open"}));
  EXPECT_EQ(got["cwd"], runtime.path().string());
}

}  // namespace
}  // namespace shell::plugins

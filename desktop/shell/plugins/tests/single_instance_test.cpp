/*
 * Drives SingleInstance::acquire from both sides: as the first launch, which becomes the primary,
 * and as later launches that hand over their arguments and folder. Most tests play both roles
 * inside one process, with a TempDir holding the claim and an Inbox collecting what the primary's
 * callback receives. Some build the lock file and socket by hand to pose as a dead or a silent
 * primary. The last test starts the probe program twice through Child and reads its output. An
 * Inbox is declared before the instance that calls it, so that it is destroyed after it.
 */
#include "shell/plugins/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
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

// POSIX leaves it to the program to declare this. Child passes it to posix_spawn, so a variable
// set by ScopedEnv reaches the probe.
extern char** environ;

namespace shell::plugins {
namespace {
using nlohmann::json;
using pellix_test::ScopedEnv;
using pellix_test::TempDir;

// Collects the launches a primary receives.
struct Inbox {
  // Guards launches, which the callback may fill while the test thread is busy in acquire or
  // wait_for.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;

  // The returned function captures this, so the Inbox must neither move nor die before the
  // instance that holds the callback.
  SingleInstance::Callback callback() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
  // Returns true once at least n launches are in, false after 10 s without them. The predicate is
  // checked before sleeping, so launches that arrived earlier count. Tests then read launches
  // without the lock, which needs that no further launch is under way.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

// Three launches with equal options in one process: the second hands over, while the third becomes
// primary although the first object still exists, because release() gave up the claim.
TEST(SingleInstanceTest, SecondLaunchReachesThePrimaryWhichCanReleaseTheLock) {
  TempDir runtime;
  Inbox inbox;
  SingleInstance::Options options{.identifier = "com.example.io", .runtime_dir = runtime.path()};
  auto first = SingleInstance::acquire(options, {{"example"}, "/"}, inbox.callback());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, SingleInstance::Role::primary);
  struct stat st {};
  // The claim sits in a folder named after the identifier under runtime_dir. The mask 0777 below
  // drops the file type bits, leaving the permissions to compare.
  ASSERT_EQ(::stat((runtime / "com.example.io").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = SingleInstance::acquire(
      options, {{"example", "--hidden", "example://auth?code=1"}, "/home/u"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, SingleInstance::Role::handed_over);
  EXPECT_EQ(second->instance, nullptr);
  // launches[0] exists only after the callback has run, so a failed wait has to end the test
  // before the index is used.
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].args,
            (std::vector<std::string>{"example", "--hidden", "example://auth?code=1"}));
  EXPECT_EQ(inbox.launches[0].cwd, "/home/u");

  // After release (before a restart) the next launch becomes the primary itself.
  first->instance->release();
  auto third = SingleInstance::acquire(options, {{"example"}, "/"}, nullptr);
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
  // strcpy checks no length: the temporary folder's path plus this name must fit sun_path, which
  // is 108 bytes on Linux including the final zero.
  std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
  // bind creates the socket file and close does not remove it. The path stays taken, and another
  // bind to it fails with EADDRINUSE until the file is gone.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // The lock file's existence proves nothing by itself. What marks a live primary is a lock held
  // on it, and nobody holds one here.
  pellix_test::write_text(dir / "instance.lock", "");
  Inbox inbox;
  SingleInstance::Options options{.identifier = "app", .runtime_dir = runtime.path()};
  auto first = SingleInstance::acquire(options, {{"a"}, "/"}, inbox.callback());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->role, SingleInstance::Role::primary);
  // A hand-over to the new primary shows that the socket at the old path is listening again.
  auto second = SingleInstance::acquire(options, {{"b"}, "/"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, SingleInstance::Role::handed_over);
  EXPECT_TRUE(inbox.wait_for(1));
}

// The primary only takes launches from its own user: a peer of another uid is dropped unread.
TEST(SingleInstanceTest, PeerOfAnotherUidIsRefused) {
  TempDir runtime;
  Inbox inbox;
  // All launches in the test run as one user, so the mismatch is made by shifting the expected
  // uid: under uid 1000 this primary expects 1001 and turns away a peer that comes as 1000.
  SingleInstance::Options primary_options{
      .identifier = "app", .runtime_dir = runtime.path(), .allowed_uid = ::geteuid() + 1};
  auto first = SingleInstance::acquire(primary_options, {{"a"}, "/"}, inbox.callback());
  ASSERT_TRUE(first) << first.error();
  SingleInstance::Options launch_options{.identifier = "app", .runtime_dir = runtime.path()};
  auto second = SingleInstance::acquire(launch_options, {{"b"}, "/"}, nullptr);
  // This launch leaves allowed_uid at its default, so the refusal comes from the primary's side.
  // The result is an error and not a second primary.
  EXPECT_FALSE(second);
  // And a launch refuses to hand over to a primary of another uid.
  SingleInstance::Options picky{
      .identifier = "app", .runtime_dir = runtime.path(), .allowed_uid = ::geteuid() + 1};
  auto third = SingleInstance::acquire(picky, {{"c"}, "/"}, nullptr);
  ASSERT_FALSE(third);
  // The exact text tells this refusal, decided by the launch itself, from the one above, where the
  // primary turned the peer away.
  EXPECT_EQ(third.error(), "the running instance belongs to another user");
  // The primary is still alive here and could run the callback, so the check takes the lock.
  std::lock_guard lock(inbox.mutex);
  EXPECT_TRUE(inbox.launches.empty());
}

// A launch from a cron job, `sudo -u` or another shell has no XDG_RUNTIME_DIR, or another one:
// with the claim in the data folder's own place, each finds the running primary.
TEST(SingleInstanceTest, LaunchesFromEveryEnvironmentFindTheSameClaim) {
  TempDir data, runtime_a, runtime_b;
  Inbox inbox;
  const SingleInstance::Options options{.identifier = "app", .claim_dir = data / "single-instance"};
  // The primary has to stay alive after the block that sets its environment, or the later launches
  // would find nobody to hand over to. The optional gives it a place outside that block.
  std::optional<SingleInstance::Acquired> first;
  {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime_a.path().c_str());
    auto acquired = SingleInstance::acquire(options, {{"first"}, "/"}, inbox.callback());
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_EQ(acquired->role, SingleInstance::Role::primary);
    first.emplace(std::move(*acquired));
  }
  // The empty string covers a launch with no usable runtime folder, runtime_b one whose folder
  // differs from the primary's.
  for (const std::string& runtime : {std::string(), runtime_b.path().string()}) {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
    auto later = SingleInstance::acquire(options, {{"later", runtime}, "/"}, nullptr);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->role, SingleInstance::Role::handed_over) << "XDG_RUNTIME_DIR=" << runtime;
  }
  ASSERT_TRUE(inbox.wait_for(2));
  // The first launch had runtime_a in its environment but made no folder there: claim_dir goes
  // before XDG_RUNTIME_DIR.
  EXPECT_FALSE(std::filesystem::exists(runtime_a / "app"));
}

TEST(SingleInstanceTest, RuntimeFolderOfAnotherUserOrUnsetIsRefused) {
  {
    // With neither runtime_dir nor claim_dir and an empty variable there is no place for a claim,
    // and acquire fails instead of running without one.
    ScopedEnv unset("XDG_RUNTIME_DIR", "");
    EXPECT_FALSE(SingleInstance::acquire({.identifier = "app"}, {{"a"}, "/"}, nullptr));
    // With a claim folder: a private folder there takes the claim, and a later launch finds it.
    TempDir data;
    Inbox inbox;
    SingleInstance::Options options{.identifier = "app", .claim_dir = data / "single-instance"};
    auto first = SingleInstance::acquire(options, {{"a"}, "/"}, inbox.callback());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->role, SingleInstance::Role::primary);
    struct stat st {};
    // The folder did not exist before acquire, so this mode is the one acquire gave it.
    ASSERT_EQ(::stat((data / "single-instance").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto second = SingleInstance::acquire(options, {{"b"}, "/"}, nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role, SingleInstance::Role::handed_over);
  }
  // Only the last case needs root, so the skip stands here, after the checks that any user can
  // run.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir runtime;
  std::filesystem::create_directories(runtime / "app");
  // Any uid but the test's own would do. The test is root by now, uid 0, so 65534 differs.
  ASSERT_EQ(::chown((runtime / "app").c_str(), 65534, 65534), 0);
  auto r = SingleInstance::acquire({.identifier = "app", .runtime_dir = runtime.path()},
                                   {{"a"}, "/"}, nullptr);
  ASSERT_FALSE(r);
  // Root could write to that folder regardless, so it is a check of the owner that refuses, not a
  // failed open.
  EXPECT_NE(r.error().find("another user"), std::string::npos) << r.error();
}

// Arguments and a folder that are not UTF-8 arrive byte for byte (they used to abort the launch).
TEST(SingleInstanceTest, ArgumentsAndFolderTravelAsBytes) {
  TempDir runtime;
  Inbox inbox;
  SingleInstance::Options options{.identifier = "app", .runtime_dir = runtime.path()};
  auto first = SingleInstance::acquire(options, {{"a"}, "/"}, inbox.callback());
  ASSERT_TRUE(first) << first.error();
  // "\xe9" at the end of a string is a cut-off UTF-8 sequence, and 0xff and 0xfe never occur in
  // UTF-8. The explicit length 8 (3 + 1 + 4) keeps the zero byte and what follows it, where a
  // plain literal would end at "nul".
  const SecondLaunch odd{{"example", "caf\xe9", std::string("nul\0byte", 8), "\xff\xfe"},
                         "/tmp/\xc3"};
  auto second = SingleInstance::acquire(options, odd, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, SingleInstance::Role::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].args, odd.args);
  EXPECT_EQ(inbox.launches[0].cwd, odd.cwd);
  // The same round trip without a socket, so a failure here points at the encoding and not at the
  // transport.
  EXPECT_EQ(decode_launch(encode_launch(odd))->args, odd.args);
  // In the last three inputs cwd is the same well-formed text, so the cause must be the missing
  // encoding, the "!" outside the base64 alphabet, or the number where a string belongs.
  for (const char* bad : {"", "{}", R"({"args":["YQ=="],"cwd":"Lw=="})",
                          R"({"args":["!"],"cwd":"Lw==","encoding":"base64"})",
                          R"({"args":[1],"cwd":"Lw==","encoding":"base64"})"}) {
    EXPECT_FALSE(decode_launch(bad)) << bad;
  }
}

// A primary holding the lock that does not answer: the launch fails with the reason (it must
// not go on as a second instance) within the hand-over's deadline, and so do arguments too
// large to hand over.
TEST(SingleInstanceTest, SilentPrimaryOrHugeArgumentsFailTheLaunch) {
  TempDir runtime;
  const auto dir = runtime / "app";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // flock ties the lock to this open file and not to the process, so a second open of the same
  // path is kept out even within this test.
  int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // accepted by the kernel, never read nor answered

  SingleInstance::Options options{.identifier = "app", .runtime_dir = runtime.path()};
  const auto started = std::chrono::steady_clock::now();
  auto refused = SingleInstance::acquire(options, {{"b"}, "/"}, nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("did not take the launch within 5 s"), std::string::npos)
      << refused.error();
  // The bound leaves 3 s beyond the 5 s deadline for a slow machine, but would still catch a
  // deadline that is waited out twice, at 10 s.
  EXPECT_LT(took, std::chrono::seconds(8));

  // The argument is 1600 * 1024 = 1638400 bytes before encoding. The same silent primary still
  // holds the lock, yet the error must name the size and not the missing answer.
  auto huge =
      SingleInstance::acquire(options, {{"b", std::string(1600 * 1024, 'x')}, "/"}, nullptr);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("too large"), std::string::npos) << huge.error();
  ::close(listener);
  ::close(lock);
}

// A client that connects and says nothing holds up no other launch.
TEST(SingleInstanceTest, SilentClientDoesNotBlockOthers) {
  TempDir runtime;
  Inbox inbox;
  SingleInstance::Options options{.identifier = "app", .runtime_dir = runtime.path()};
  auto first = SingleInstance::acquire(options, {{"a"}, "/"}, inbox.callback());
  ASSERT_TRUE(first) << first.error();
  int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, first->instance->socket_path().c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(silent, "{", 1, 0), 1);  // begins a message and stalls
  const auto started = std::chrono::steady_clock::now();
  auto second = SingleInstance::acquire(options, {{"b"}, "/"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  // The bound lies below the 5 s hand-over deadline, so a launch that gets through only after a
  // long wait fails here too.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_TRUE(inbox.wait_for(1));
  // With "b" at index 0, the unfinished message of the silent client was not delivered as a
  // launch.
  EXPECT_EQ(inbox.launches[0].args, std::vector<std::string>{"b"});
  ::close(silent);
}

// Starts a program with stdout on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  // Bytes read beyond the last returned line. One read may bring several lines or only part of
  // one, so the rest is kept for the next line() call.
  std::string buffer;

  Child(const std::string& program, const std::vector<std::string>& args, const char* cwd) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these actions out in the order they are added: the write end becomes its
    // stdout, the read end is closed, and the folder changes last.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, cwd);
    std::vector<char*> argv;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of all, so all must be complete before the pointers are taken
    // and must live until posix_spawn returns.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent keeps only the read end. With its write end closed, read can report the end of
    // the output once the child exits, where it would otherwise block.
    out = fds[0];
  }
  // A probe that became primary sleeps for 30 s, so without the signal waitpid would hold up the
  // test that long.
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
      // The end of the output and a read error also give "", so a caller cannot tell them from the
      // timeout.
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  // Gives the exit code, or -1 if a signal ended the child. Resetting pid keeps the destructor
  // from signalling a process that is already reaped.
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
  // This wait puts the processes in order: the second starts only once the first holds the claim.
  // Without it either could become the primary.
  ASSERT_EQ(first.line(), "primary");
  Child second(probe, {"--hidden", "example://open"}, runtime.path().c_str());
  EXPECT_EQ(second.wait(), 0);
  json got = json::parse(first.line());
  // Child puts the program path first in argv, so it arrives as the first argument.
  EXPECT_EQ(got["args"], json({probe, "--hidden", "example://open"}));
  EXPECT_EQ(got["cwd"], runtime.path().string());
}

}  // namespace
}  // namespace shell::plugins

/*
 * Lets one process per claim folder be the primary and passes later launches to it. acquire takes
 * an flock on a lock file: the winner listens on a Unix socket beside it and serves from its own
 * thread, while a loser sends its arguments and working folder through hand_over and waits for
 * "ok". A message is one line of JSON ended by a newline, and both sides check the other's user
 * id. The lock, not the socket file, decides who is primary, so it is taken before the socket is
 * touched and given up last.
 */
#include "shell/plugins/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "atomic_file.h"
#include "base/base64.h"
#include "base/json.h"

namespace shell::plugins {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A launch message: base64 carries arguments and folder as bytes, whatever their encoding.
constexpr size_t kMaxMessage = 2u << 20;
// The whole hand-over, connecting included, and each connection the primary serves.
constexpr auto kHandOverDeadline = std::chrono::seconds(5);
constexpr auto kConnectionDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxConnections = 32;

using Clock = std::chrono::steady_clock;

// Reads errno, so call it before close, unlink or anything else that may overwrite the value.
std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Never negative, because poll takes a negative timeout as no limit. Part milliseconds are cut:
// 1.9 ms left gives 1, 0.4 gives 0, and poll then returns at once.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so they do not depend on anything the peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Sends all of `data` on a non-blocking socket before `deadline`.
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process. MSG_DONTWAIT is needed because hand_over's socket is a blocking
    // one.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one line (or up to EOF) before `deadline`, at most `max` bytes.
std::optional<std::string> read_line(int fd, Clock::time_point deadline, size_t max) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    // EOF ends the line too; a peer that closes without a word gives an empty string, not nullopt,
    // so callers must compare the text.
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    if (out.size() > max) return std::nullopt;
  }
}

base::Result<sockaddr_un, std::string> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The path needs room for its ending NUL, so one that exactly fills sun_path is refused too.
  if (s.size() >= sizeof addr.sun_path) {
    return base::Err(fmt::format("socket path too long: {}", s));
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

}  // namespace

// dump puts the JSON on one line and base64 adds no newline, so the '\n' appended by hand_over is
// the only one and marks the end. The argument "hi" travels as "aGk=".
std::string encode_launch(const SecondLaunch& launch) {
  json args = json::array();
  for (const auto& a : launch.args) args.push_back(base::base64_encode(a));
  return json{
      {"args", std::move(args)}, {"cwd", base::base64_encode(launch.cwd)}, {"encoding", "base64"}}
      .dump();
}

// All or nothing: one argument that is not a string or does not decode discards the whole message,
// so the callback is not given a partial launch.
std::optional<SecondLaunch> decode_launch(std::string_view line) {
  const json message = base::parse_json(line);
  if (!message.is_object() || message.value("encoding", json()) != "base64") return std::nullopt;
  auto args = message.find("args");
  auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) {
    return std::nullopt;
  }
  SecondLaunch launch;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    auto bytes = base::base64_decode(a.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    launch.args.push_back(std::move(*bytes));
  }
  auto folder = base::base64_decode(cwd->get_ref<const std::string&>());
  if (!folder) return std::nullopt;
  launch.cwd = std::move(*folder);
  return launch;
}

namespace {

base::Status<std::string> hand_over(const fs::path& socket_path, uid_t allowed_uid,
                                    const SecondLaunch& launch) {
  const std::string message = encode_launch(launch) + "\n";
  // Checked here because the primary drops a connection whose data passes the same limit.
  if (message.size() > kMaxMessage) {
    return base::Err(fmt::format("the launch's arguments are too large to hand over ({} bytes)",
                                 message.size()));
  }
  auto addr = address_of(socket_path);
  if (!addr) return base::Err(addr.error());
  // One deadline covers connecting, sending and waiting for the reply, so time spent on retries is
  // taken from the rest.
  const auto deadline = Clock::now() + kHandOverDeadline;
  int fd = -1;
  for (;;) {
    // A new socket for each try, since the state of one whose connect failed is unspecified.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Err(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) break;
    std::string failure = errno_text("cannot reach the running instance");
    ::close(fd);
    // The primary holds the lock but may not listen yet (it is starting): wait for it a little.
    if (Clock::now() >= deadline) return base::Err(std::move(failure));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto uid = peer_uid(fd);
  if (!uid || *uid != allowed_uid) {
    ::close(fd);
    return base::Err(std::string("the running instance belongs to another user"));
  }
  bool sent = send_all(fd, message, deadline);
  ::shutdown(fd, SHUT_WR);
  auto reply = sent ? read_line(fd, deadline, 16) : std::nullopt;
  ::close(fd);
  // Anything but "ok" is a failure, including the empty text that comes when the primary closes
  // without answering.
  if (!sent || !reply || *reply != "ok") {
    return base::Err(fmt::format("the running instance did not take the launch within {} s",
                                 kHandOverDeadline.count()));
  }
  return base::ok();
}

}  // namespace

SecondLaunch SingleInstance::current_launch() {
  SecondLaunch launch;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) launch.args.push_back(arg);
  std::error_code ec;
  launch.cwd = fs::current_path(ec).string();
  return launch;
}

base::Result<SingleInstance::Acquired, std::string> SingleInstance::acquire(const Options& options,
                                                                            SecondLaunch launch,
                                                                            Callback callback) {
  const std::string& id = options.identifier;
  // The identifier becomes a folder name under the runtime folder, so values that would lead
  // elsewhere are refused.
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    return base::Err(fmt::format("invalid identifier \"{}\"", id));
  }
  fs::path dir;
  if (options.runtime_dir.empty() && !options.claim_dir.empty()) {
    // One place for every environment: a claim under $XDG_RUNTIME_DIR would not be seen by a
    // launch that has none (or another one), which would then run as a second instance.
    dir = options.claim_dir;
    if (auto ok = detail::ensure_dir(dir, /*private_dir=*/true); !ok) return base::Err(ok.error());
  } else {
    fs::path runtime = options.runtime_dir;
    if (runtime.empty()) {
      const char* env = std::getenv("XDG_RUNTIME_DIR");
      if (env != nullptr && *env == '/') runtime = env;
    }
    if (runtime.empty()) return base::Err(std::string("XDG_RUNTIME_DIR is not set"));
    dir = runtime / id;
    if (auto ok = detail::ensure_dir(dir, /*private_dir=*/true); !ok) return base::Err(ok.error());
  }
  const uid_t allowed = options.allowed_uid.value_or(::geteuid());
  const fs::path lock_path = dir / "instance.lock";
  const fs::path socket_path = dir / "instance.sock";

  // O_CLOEXEC matters: a program started from here that inherited this descriptor would keep the
  // flock alive after this process is gone. O_NOFOLLOW refuses a symlink in place of the lock
  // file.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return base::Err(errno_text("cannot open " + lock_path.string()));
  // LOCK_NB makes a taken lock return at once. The kernel drops the lock when the holder dies, so
  // a leftover file does not block a start.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return base::Err(errno_text("cannot lock " + lock_path.string()));
    }
    try {
      auto sent = hand_over(socket_path, allowed, launch);
      if (!sent) return base::Err(sent.error());
    } catch (const std::exception& e) {
      return base::Err(fmt::format("the launch could not be handed over: {}", e.what()));
    }
    return Acquired{Role::handed_over, nullptr};
  }

  // We hold the lock: any socket file is stale, left by a primary that died.
  ::unlink(socket_path.c_str());
  auto addr = address_of(socket_path);
  if (!addr) {
    ::close(lock_fd);
    return base::Err(addr.error());
  }
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind creates the file and listen comes after chmod, so no client can connect before the mode
  // is 0600.
  if (listen_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 16) != 0) {
    std::string failure = errno_text("cannot listen on " + socket_path.string());
    if (listen_fd >= 0) ::close(listen_fd);
    ::unlink(socket_path.c_str());
    ::close(lock_fd);
    return base::Err(std::move(failure));
  }
  std::unique_ptr<SingleInstance> instance(
      new SingleInstance(lock_fd, listen_fd, socket_path, allowed, std::move(callback)));
  return Acquired{Role::primary, std::move(instance)};
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path, uid_t allowed_uid,
                               Callback callback)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC)),
      socket_path_(std::move(socket_path)),
      allowed_uid_(allowed_uid),
      callback_(std::move(callback)) {
  // Started in the body, when every member that serve uses has been set.
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

SingleInstance::~SingleInstance() { release(); }

// Order matters: the thread is stopped before the descriptors it polls are closed, and the socket
// file is removed before the lock is given up, or a new primary's socket could be deleted. Each
// descriptor is set to -1, so a second call, as from the destructor, does nothing. Not to be
// called from the callback, which runs on the very thread that is joined here.
void SingleInstance::release() {
  if (thread_.joinable()) {
    thread_.request_stop();
    std::uint64_t one = 1;
    // An eventfd write fails only when its counter is full, and then the thread is woken anyway.
    [[maybe_unused]] const ssize_t woken = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

// Connections are served side by side, each with one total deadline, so a client that is
// slow or silent holds up no other; the oldest is dropped when too many are open.
void SingleInstance::serve(std::stop_token stop) {
  struct Connection {
    int fd;
    Clock::time_point deadline;
    std::string received;
  };
  std::vector<Connection> open;
  auto finish = [&](std::size_t i) {
    ::close(open[i].fd);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stop.stop_requested()) {
    // Slot 0 is the listener, slot 1 the wake-up, and connection i sits in slot i + 2; the loop
    // below relies on this.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // -1 waits without limit while no connection is open; otherwise the nearest deadline wins:
    // 3000 and 1200 ms left give 1200.
    int timeout = -1;
    for (const auto& c : open) {
      fds.push_back({c.fd, POLLIN, 0});
      const int left = remaining_ms(c.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stop.stop_requested()) break;
    // Newest first, so that erasing keeps the indices of the ones still to look at.
    for (std::size_t i = open.size(); i-- > 0;) {
      Connection& c = open[i];
      if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got > 0) c.received.append(buffer, static_cast<size_t>(got));
        const auto nl = c.received.find('\n');
        // A newline, EOF or a read error ends the message. Without a newline nl is npos and substr
        // takes everything received.
        if (got <= 0 || nl != std::string::npos) {
          std::string line = c.received.substr(0, nl);
          // erase makes c invalid, so fd and line are taken out first; handle_message then owns fd
          // and closes it.
          const int fd = c.fd;
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
          handle_message(fd, line);
          continue;
        }
        if (c.received.size() > kMaxMessage) {
          finish(i);
          continue;
        }
      }
      if (Clock::now() >= c.deadline) finish(i);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    // One client is accepted per round; poll reports any others still queued again next time.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto uid = peer_uid(fd);
    if (!uid || *uid != allowed_uid_) {
      ::close(fd);  // another user's process: not read, not answered
      continue;
    }
    // New connections go to the back, so index 0 is the oldest.
    if (open.size() >= kMaxConnections) finish(0);
    open.push_back({fd, Clock::now() + kConnectionDeadline, {}});
  }
  for (auto& c : open) ::close(c.fd);
}

void SingleInstance::handle_message(int fd, std::string_view line) {
  std::optional<SecondLaunch> launch = decode_launch(line);
  // Answered before the callback runs, so the other process need not wait for it to finish. An
  // undecodable line gets no answer, and the sender then reports a failure.
  if (launch) send_all(fd, "ok\n", Clock::now() + std::chrono::milliseconds(500));
  ::close(fd);
  if (!launch || !callback_) return;
  try {
    callback_(std::move(*launch));
  } catch (...) {
    // The callback's failure stays with the callback; the listener keeps serving.
  }
}

}  // namespace shell::plugins

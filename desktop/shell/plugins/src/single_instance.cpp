#include "shell/plugins/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "base/json.h"

namespace shell::plugins {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kIoTimeoutSeconds = 5;

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until EOF or a line break, at most kMaxMessage bytes.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

base::Result<sockaddr_un, std::string> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) {
    return base::Err(fmt::format("socket path too long: {}", s));
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

base::Status<std::string> hand_over(const fs::path& socket_path, uid_t allowed_uid,
                                    const SecondLaunch& launch) {
  auto addr = address_of(socket_path);
  if (!addr) return base::Err(addr.error());
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Err(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) break;
    std::string failure = errno_text("cannot reach the running instance");
    ::close(fd);
    // The primary holds the lock but may not listen yet (it is starting): wait for it a little.
    if (std::chrono::steady_clock::now() >= deadline) return base::Err(std::move(failure));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto uid = peer_uid(fd);
  if (!uid || *uid != allowed_uid) {
    ::close(fd);
    return base::Err(std::string("the running instance belongs to another user"));
  }
  set_timeouts(fd);
  const std::string message = json{{"args", launch.args}, {"cwd", launch.cwd}}.dump() + "\n";
  bool sent = send_all(fd, message);
  ::shutdown(fd, SHUT_WR);
  auto reply = sent ? read_line(fd) : std::nullopt;
  ::close(fd);
  if (!sent || !reply || *reply != "ok") {
    return base::Err(std::string("the running instance did not take the launch"));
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

base::Result<SingleInstance::Acquired, std::string> SingleInstance::acquire(
    const Options& options, SecondLaunch launch, Callback callback) {
  const std::string& id = options.identifier;
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    return base::Err(fmt::format("invalid identifier \"{}\"", id));
  }
  fs::path runtime = options.runtime_dir;
  if (runtime.empty()) {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    if (env == nullptr || *env != '/') return base::Err(std::string("XDG_RUNTIME_DIR is not set"));
    runtime = env;
  }
  const fs::path dir = runtime / id;
  if (auto ok = detail::ensure_dir(dir, /*private_dir=*/true); !ok) return base::Err(ok.error());
  const uid_t allowed = options.allowed_uid.value_or(::geteuid());
  const fs::path lock_path = dir / "instance.lock";
  const fs::path socket_path = dir / "instance.sock";

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return base::Err(errno_text("cannot open " + lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return base::Err(errno_text("cannot lock " + lock_path.string()));
    }
    auto sent = hand_over(socket_path, allowed, launch);
    if (!sent) return base::Err(sent.error());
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
    : lock_fd_(lock_fd), listen_fd_(listen_fd), wake_fd_(::eventfd(0, EFD_CLOEXEC)),
      socket_path_(std::move(socket_path)), allowed_uid_(allowed_uid),
      callback_(std::move(callback)) {
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (thread_.joinable()) {
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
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

void SingleInstance::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stop.stop_requested()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle_connection(fd);
  }
}

void SingleInstance::handle_connection(int fd) {
  auto uid = peer_uid(fd);
  if (!uid || *uid != allowed_uid_) {
    ::close(fd);  // another user's process: not read, not answered
    return;
  }
  set_timeouts(fd);
  auto line = read_line(fd);
  std::optional<SecondLaunch> launch;
  if (line) {
    json message = base::parse_json(*line);
    if (message.is_object() && message.contains("args") && message["args"].is_array() &&
        message.contains("cwd") && message["cwd"].is_string()) {
      SecondLaunch l;
      bool ok = true;
      for (const auto& a : message["args"]) {
        if (!a.is_string()) {
          ok = false;
          break;
        }
        l.args.push_back(a.get<std::string>());
      }
      l.cwd = message["cwd"].get<std::string>();
      if (ok) launch = std::move(l);
    }
  }
  if (launch) send_all(fd, "ok\n");
  ::close(fd);
  if (!launch || !callback_) return;
  try {
    callback_(std::move(*launch));
  } catch (...) {
    // The callback's failure stays with the callback; the listener keeps serving.
  }
}

}  // namespace shell::plugins

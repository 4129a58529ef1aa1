// Single instance: one running copy of the program per user. The first process becomes the
// primary: it holds a lock file and listens on a Unix socket in a private folder (mode 0700,
// owned by the user): `claim_dir` when given (the program's: a folder of its data folder, which
// every launch over the same stores finds whatever its environment), else
// $XDG_RUNTIME_DIR/<identifier>. A later launch finds the lock held, sends its
// arguments and working folder to the primary as one JSON object {"args": [...], "cwd": "..."}
// and then exits; the primary calls its callback with them. Arguments and folder travel as
// bytes (base64 in the JSON message), so names in any encoding arrive unchanged.
//
// The hand-over has one total deadline of 5 s; the primary serves each connection within one
// total deadline of its own, many side by side, so that no client holds up another.
//
// Only the same user may hand over: the primary checks each peer's credentials (SO_PEERCRED)
// and drops connections of any other uid unread, and a launch refuses to send to a socket whose
// owner is another uid. A socket left by a crashed primary is stale: its lock is free, so the
// next launch takes the lock, removes the socket and becomes the primary.
//
// Threads: the primary accepts on a thread of its own (a std::jthread owned by the object) and
// calls the callback on that thread; whoever needs the UI thread posts from there. release() and
// the destructor stop and join it. acquire() blocks the caller for at most a few seconds.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace shell::plugins {

struct SecondLaunch {
  std::vector<std::string> args;  // the whole argument vector, program name first
  std::string cwd;
};

// The launch message without its line break, and back; nothing when it is not one.
std::string encode_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch(std::string_view line);

class SingleInstance {
 public:
  using Callback = std::function<void(SecondLaunch launch)>;

  struct Options {
    std::string identifier{};  // names the folder: $XDG_RUNTIME_DIR/<identifier>
    // Folder to use in place of $XDG_RUNTIME_DIR (tests); empty: the environment's.
    std::filesystem::path runtime_dir{};
    // The claim's folder itself (made private, 0700), used whatever XDG_RUNTIME_DIR says, so
    // that launches from different environments (a cron job, `sudo -u`, a remote shell) find
    // the same claim; an explicit `runtime_dir` comes first. Empty: the runtime folder.
    std::filesystem::path claim_dir{};
    // The only uid allowed to hand over; none: the effective uid of this process.
    std::optional<uid_t> allowed_uid{};
  };

  enum class Role {
    primary,     // this process runs; `instance` listens for later launches
    handed_over  // a running primary got this launch; the caller should exit now
  };
  struct Acquired {
    Role role;
    std::unique_ptr<SingleInstance> instance;  // set for Role::primary
  };

  // Becomes the primary, or hands `launch` to the running one. Fails (never throws) when no
  // folder is usable (unset, not private, another owner) or a running primary holds the lock
  // but does not take the launch in time: the caller must then not run as a second instance.
  static base::Result<Acquired, std::string> acquire(const Options& options, SecondLaunch launch,
                                                     Callback callback);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops listening, removes the socket and frees the lock, so that a new process (a restart)
  // can become the primary. Idempotent.
  void release();

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // This process's launch: /proc/self/cmdline and the current folder.
  static SecondLaunch current_launch();

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path, uid_t allowed_uid,
                 Callback callback);
  void serve(std::stop_token stop);
  void handle_message(int fd, std::string_view line);

  int lock_fd_;
  int listen_fd_;
  int wake_fd_;  // eventfd that wakes the accept loop for release()
  const std::filesystem::path socket_path_;
  const uid_t allowed_uid_;
  const Callback callback_;
  std::jthread thread_;
};

}  // namespace shell::plugins

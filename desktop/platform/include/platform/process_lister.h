// ProcessLister: the running processes of the machine, each with its id, its executable's file
// name and, where it can be read, the executable's full path.
//
// ProcProcessLister reads /proc: the name is the base name of /proc/PID/exe, or, when that link
// cannot be read (another user's process, a kernel thread), the kernel's name of the process
// (the text of the "Name:" line of /proc/PID/status, read from /proc/PID/comm). Those names
// (kernel threads, mostly) are kept from one listing to the next while their pid stays listed,
// since reading them is most of the cost of a listing. FixtureProcessLister answers a list set by a
// test. Thread-safety: one caller at a time per lister.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"

namespace platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;                            // e.g. "zoom", "firefox-esr"
  std::optional<std::string> executable_path;  // raw bytes of the path; absent when unreadable
};

class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  // Exactly the processes running now, in the lister's own order (ascending ids for /proc).
  virtual std::vector<ProcessEntry> list() = 0;
};

class ProcProcessLister final : public ProcessLister {
 public:
  // `proc_root` is "/proc" except in tests.
  explicit ProcProcessLister(std::string proc_root = "/proc") : root_(std::move(proc_root)) {}
  std::vector<ProcessEntry> list() override;

 private:
  std::string root_;
  std::unordered_map<std::uint32_t, std::string> kernel_names_;  // pid -> name, exe unreadable
};

class FixtureProcessLister final : public ProcessLister {
 public:
  std::vector<ProcessEntry> list() override {
    base::MutexLock lock(mutex_);
    return entries_;
  }
  void set(std::vector<ProcessEntry> entries) {
    base::MutexLock lock(mutex_);
    entries_ = std::move(entries);
  }

 private:
  base::Mutex mutex_;
  std::vector<ProcessEntry> entries_ GUARDED_BY(mutex_);
};

// The target of /proc/PID/exe (without a " (deleted)" suffix), or nothing.
std::optional<std::string> read_process_executable(const std::string& proc_root, std::uint32_t pid);

}  // namespace platform

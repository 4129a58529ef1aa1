/*
 * Raises a thread by trying the supplied ways in a fixed order, RealtimeKit and then setpriority,
 * and stops at the first that grants it. Either way may be an empty function, which is skipped.
 * Failure is not an error to the caller: it comes back as a grant of none, and the thread keeps
 * running as it was.
 */
#include "platform/thread_priority.h"

#include <utility>

#include "base/log.h"

namespace platform {
namespace {

constexpr const char* kTarget = "platform::thread_priority";

class WaysThreadPriority final : public ThreadPriority {
 public:
  WaysThreadPriority(PriorityWays ways, int nice) : ways_(std::move(ways)), nice_(nice) {}

  PriorityGrant raise(std::int64_t thread_id, std::string_view name) override {
    // Gathers the reasons of the ways that failed, for the log only. If both fail it reads
    // "RealtimeKit: a; setpriority: b".
    std::string refused;
    if (ways_.realtime_kit) {
      auto granted = ways_.realtime_kit(thread_id, nice_);
      if (granted.ok()) return got(PriorityGrant::realtime_kit, name, refused);
      refused = "RealtimeKit: " + granted.error();
    }
    if (ways_.set_priority) {
      auto granted = ways_.set_priority(thread_id, nice_);
      if (granted.ok()) return got(PriorityGrant::set_priority, name, refused);
      refused += (refused.empty() ? "" : "; ") + std::string("setpriority: ") + granted.error();
    }
    return got(PriorityGrant::none, name, refused);
  }

 private:
  PriorityGrant got(PriorityGrant grant, std::string_view name, const std::string& refused) const {
    const auto how = priority_grant_name(grant);
    if (grant == PriorityGrant::none) {
      base::log::warn(kTarget, "Thread {} runs at normal priority ({})", name, refused);
    } else if (refused.empty()) {
      // An earlier refusal is logged even when a later way succeeded, so the log shows why the
      // fallback was used.
      base::log::info(kTarget, "Thread {} runs at nice {} ({})", name, nice_, how);
    } else {
      base::log::info(kTarget, "Thread {} runs at nice {} ({}; {})", name, nice_, how, refused);
    }
    return grant;
  }

  const PriorityWays ways_;
  const int nice_;
};

}  // namespace

std::string_view priority_grant_name(PriorityGrant grant) {
  switch (grant) {
    case PriorityGrant::realtime_kit:
      return "RealtimeKit";
    case PriorityGrant::set_priority:
      return "setpriority";
    case PriorityGrant::none:
      break;
  }
  return "normal priority";
}

std::shared_ptr<ThreadPriority> make_thread_priority(PriorityWays ways, int nice) {
  return std::make_shared<WaysThreadPriority>(std::move(ways), nice);
}

}  // namespace platform

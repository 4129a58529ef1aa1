// Polling for a condition another thread or process makes true: `eventually(condition)` asks
// every `poll` until it holds or `limit` has passed, then answers the last asking.
#pragma once

#include <chrono>
#include <thread>

namespace pellix_test {

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace pellix_test

// Runs one piece of blocking work on the runtime's blocking pool and waits for it, for task
// commands whose work may take long (a screenshot, a process snapshot). The error is the
// description of a job that failed by itself: it threw, or the pool no longer takes work.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "base/runtime.h"

namespace app_lib {

template <class F>
auto run_blocking(base::Runtime& runtime, F fn)
    -> base::Result<std::invoke_result_t<F>, std::string> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto future = task->get_future();
  if (!runtime.spawn_blocking([task] { (*task)(); })) {
    return base::Err(std::string("the blocking pool has shut down"));
  }
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return base::Result<void, std::string>();
    } else {
      return future.get();
    }
  } catch (const std::exception& e) {
    return base::Err(std::string(e.what()));
  } catch (...) {
    return base::Err(std::string("unknown failure"));
  }
}

}  // namespace app_lib

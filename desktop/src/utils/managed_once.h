// The application's one value of type T, created (default-constructed) on first use and kept
// in its managed state. Any thread: when two first users race, both get the one value that was
// managed first.
#pragma once

#include <memory>

#include "shell/app.h"

namespace app_lib {

template <class T>
std::shared_ptr<T> managed_once(const shell::AppHandle& app) {
  if (auto value = app.try_state<T>()) return value;
  app.manage(std::make_shared<T>());
  return app.try_state<T>();
}

}  // namespace app_lib

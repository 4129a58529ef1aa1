// The development back end for a test: started on a loopback port with its data in a folder of
// the test's own.
#pragma once

#include <filesystem>
#include <memory>

#include "dev_backend/dev_backend.h"

namespace pellix_test {

// Starts the back end on `port` (0: any free one) with its data under `data_dir`; null when
// it could not have that port.
inline std::unique_ptr<dev_backend::DevBackend> start_back_end(const std::filesystem::path& data_dir,
                                                               int port = 0,
                                                               dev_backend::DevBackendOptions options = {}) {
  options.data_dir = data_dir;
  auto backend = std::make_unique<dev_backend::DevBackend>(std::move(options));
  const auto bound = backend->start(port);
  if (port != 0 && bound != port) return nullptr;
  return backend;
}

}  // namespace pellix_test

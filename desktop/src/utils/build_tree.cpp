#include "utils/build_tree.h"

#include <atomic>
#include <system_error>

namespace app_lib::utils {
namespace {

namespace fs = std::filesystem;

// The executable lies at most this many folders below its build tree's top
// (build/<preset>/desktop/src/pellix, or a test under desktop/tests).
constexpr int kLevelsUp = 5;

// 0: not known yet, 1: installed, 2: development build.
std::atomic<int>& known() {
  static std::atomic<int> value{0};
  return value;
}

}  // namespace

std::optional<fs::path> build_tree_of(const fs::path& executable) {
  std::error_code ec;
  fs::path dir = executable.parent_path();
  for (int level = 0; level <= kLevelsUp && !dir.empty(); ++level) {
    if (fs::is_regular_file(dir / "CMakeCache.txt", ec)) return dir;
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

bool is_development_build() {
  int value = known().load();
  if (value == 0) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    value = !ec && build_tree_of(exe) ? 2 : 1;
    int expected = 0;
    known().compare_exchange_strong(expected, value);
    value = known().load();
  }
  return value == 2;
}

void set_development_build_for_testing(std::optional<bool> value) {
  known().store(value ? (*value ? 2 : 1) : 0);
}

}  // namespace app_lib::utils

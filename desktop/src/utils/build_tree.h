// Whether the running program is a development build: an executable inside the build tree of
// a clone (a folder above it holds CMake's CMakeCache.txt), not an installed copy. Such a build
// writes no login autostart entry by itself: an entry would start the build tree's program at
// every login, long after the tree was rebuilt or deleted.
//
// Thread-safety: any thread; the answer is found once and kept.
#pragma once

#include <filesystem>
#include <optional>

namespace app_lib::utils {

// The build tree `executable` lies in: the nearest folder above it holding CMakeCache.txt, at
// most a few levels up; none for an installed program.
std::optional<std::filesystem::path> build_tree_of(const std::filesystem::path& executable);

// The running executable (/proc/self/exe) lies in a build tree.
bool is_development_build();

// Tests: answers `value` from now on (none: look again at the executable).
void set_development_build_for_testing(std::optional<bool> value);

}  // namespace app_lib::utils

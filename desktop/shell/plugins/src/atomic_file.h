// Whole-file replacement that a crash cannot tear: the new contents go to a temporary file in
// the same folder, are flushed to disk, and the temporary file is renamed over the target; the
// folder is flushed last so the rename itself survives a power cut. Thread-safe (no shared state
// apart from the test hook, which tests set before any writer runs).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell::plugins::detail {

// Writes `contents` to `target` atomically with file mode `mode`. Fails with a text naming the
// step and the system's error; on failure the target is unchanged and the temporary file removed.
base::Status<std::string> write_file_atomically(const std::filesystem::path& target,
                                                std::string_view contents, mode_t mode);

// Creates `dir` and its missing parents. With `private_dir`, the folder itself is made (or
// tightened to) mode 0700 and must belong to the effective user.
base::Status<std::string> ensure_dir(const std::filesystem::path& dir, bool private_dir);

// A store file's text as its object, or an empty object and `error` set (naming `name`).
nlohmann::json parse_store_text(std::string_view text, std::string_view name, std::string& error);

// Test hook: called after the temporary file is written and flushed, before the rename.
void set_before_rename_hook(std::function<void(const std::filesystem::path& temp)> hook);

}  // namespace shell::plugins::detail

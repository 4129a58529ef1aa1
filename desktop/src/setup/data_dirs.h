// The program's own folders at start: the data folder and its logs/ are private (0700) from
// the first start, and temporary files that a crash left behind are removed.
//
// Called on the UI thread during start-up only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace app_lib {

// Creates `dir` with mode 0700 when missing (parents as needed) and restricts it to 0700 when
// it exists. Fails when it is not a folder of this user.
base::Status<std::string> make_private_dir(const std::filesystem::path& dir);

// Whether the program can keep its records in `data_dir`: the folder is made private as above,
// and a file can be created in it and removed again. The error says why not, in words for the
// user ("The data folder /home/u/.local/share/com.pellix.io cannot be written: Read-only file
// system").
base::Status<std::string> check_data_folder(const std::filesystem::path& data_dir);

// Removes the temporary files of our own interrupted writes: store saves in `data_dir`
// (".NAME.json.XXXXXX"), package downloads in its updates/ ("package-XXXXXX") and update
// packages beside `executable` (".NAME.update-XXXXXX").
// Only regular files are removed; returns how many. Run once this process is the only
// instance, so that no save of another is under way.
std::size_t remove_stale_temp_files(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& executable);

}  // namespace app_lib

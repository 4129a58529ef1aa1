// read_audio_file: the bytes of a regular file inside the application data directory, for a
// page that plays back a chunk. Thread-safe; blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace app_lib::recording_service {

// Symbolic links are resolved before the check, so a link cannot lead outside `data_dir`.
// Errors ("Failed to read audio file: {}"): the path does not resolve, lies outside, is not a
// regular file, or is larger than `cap` bytes.
base::Result<std::vector<std::uint8_t>, std::string> read_audio_file(
    const std::filesystem::path& data_dir, const std::string& file_path, std::uintmax_t cap);

}  // namespace app_lib::recording_service

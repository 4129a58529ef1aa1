/*
 * Resolves both paths, then checks containment, type and size before it allocates and reads; the
 * first step that fails returns its reason as the error.
 */
#include "services/recording_service/read_audio_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace app_lib::recording_service {
namespace fs = std::filesystem;

base::Result<std::vector<std::uint8_t>, std::string> read_audio_file(const fs::path& data_dir,
                                                                     const std::string& file_path,
                                                                     std::uintmax_t cap) {
  auto fail = [](const std::string& why) {
    return base::Err(std::string("Failed to read audio file: ") + why);
  };
  std::error_code ec;
  const fs::path data = fs::canonical(data_dir, ec);
  if (ec) return fail(ec.message());
  const fs::path target = fs::canonical(fs::path(file_path), ec);
  if (ec) return fail(ec.message());
  const fs::path relative = target.lexically_relative(data);
  // Compared by path component, not by text: with data at /a/data, /a/data2/x gives "../data2/x"
  // and is refused. An empty result means no relative path exists, as between two drives.
  if (relative.empty() || *relative.begin() == "..") {
    return fail("the file is outside the application's data directory");
  }
  if (!fs::is_regular_file(target, ec)) return fail(ec ? ec.message() : "not a regular file");
  const auto size = fs::file_size(target, ec);
  if (ec) return fail(ec.message());
  // Checked before the buffer is allocated, so `cap` bounds its size; exactly `cap` bytes still
  // pass.
  if (size > cap) return fail(fmt::format("the file is larger than {} bytes", cap));
  std::ifstream in(target, std::ios::binary);
  if (!in) return fail(std::generic_category().message(errno));
  std::vector<std::uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // A file that shrank since its size was taken reads short; this drops the zero-filled tail.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace app_lib::recording_service

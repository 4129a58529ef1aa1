// WavFile: a 16 kHz mono 16-bit PCM WAV file that grows by appending sample bytes. The header's
// sizes are rewritten after every append, so the file is a complete WAV at all times.
// Thread-safety: none; the owner serialises calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

namespace dev_backend {

class WavFile {
 public:
  static constexpr std::uint32_t kSampleRate = 16000;
  static constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;  // RIFF size is 32-bit

  // Creates (or truncates) the file and writes an empty WAV. Throws std::runtime_error.
  explicit WavFile(const std::filesystem::path& path);
  // Opens a WAV this class wrote before, to append to it; creates it when it is missing.
  static std::unique_ptr<WavFile> reopen(const std::filesystem::path& path);

  // Appends little-endian 16-bit samples. Returns false, writing nothing, when the bytes are an
  // odd count or would overflow the WAV's 32-bit sizes; throws std::runtime_error on I/O failure.
  bool append(std::string_view pcm);
  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  WavFile() = default;
  void write_header();

  std::fstream file_;
  std::uint64_t data_bytes_ = 0;
};

}  // namespace dev_backend

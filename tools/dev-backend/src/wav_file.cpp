/*
 * Writes a WAV file as a fixed 44-byte header followed by samples, and keeps the two in step.
 * Creating, reopening and appending all end in write_header(), which derives the size fields from
 * data_bytes_ and flushes. That count therefore has to be up to date before the header is written.
 */
#include "wav_file.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace dev_backend {
namespace {

// Low byte first, as WAV requires: 16000 (0x3E80) is stored as 80 3E 00 00.
void put_u32(std::array<char, 44>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put_u16(std::array<char, 44>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>(value >> 8);
}

}  // namespace

WavFile::WavFile(const std::filesystem::path& path) {
  file_.open(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!file_) throw std::runtime_error("cannot create " + path.string());
  write_header();
}

std::unique_ptr<WavFile> WavFile::reopen(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file, or one too short to hold a header, is started anew.
  if (ec || size < 44) return std::make_unique<WavFile>(path);
  // make_unique cannot reach the private default constructor.
  std::unique_ptr<WavFile> wav(new WavFile());
  wav->file_.open(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!wav->file_) throw std::runtime_error("cannot open " + path.string());
  // Samples are whole 16-bit values; a half-written last byte is dropped by the next append.
  wav->data_bytes_ = std::min<std::uint64_t>((size - 44) & ~std::uint64_t{1}, kMaxDataBytes);
  // With 47 bytes on disk, 3 follow the header, 2 are kept and the file is cut to 46.
  std::filesystem::resize_file(path, 44 + wav->data_bytes_, ec);
  wav->write_header();
  return wav;
}

bool WavFile::append(std::string_view pcm) {
  if (pcm.size() % 2 != 0 || data_bytes_ + pcm.size() > kMaxDataBytes) return false;
  // write_header() leaves the write position just behind the header, so without this seek new
  // samples would overwrite the first ones.
  file_.seekp(0, std::ios::end);
  file_.write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
  data_bytes_ += pcm.size();
  write_header();
  return true;
}

void WavFile::write_header() {
  std::array<char, 44> h{};
  const auto data = static_cast<std::uint32_t>(data_bytes_);
  std::copy_n("RIFF", 4, h.begin());
  // The RIFF size leaves out its own first 8 bytes: 2600 data bytes make a 2644-byte file and a
  // size of 2636.
  put_u32(h, 4, 36 + data);
  std::copy_n("WAVEfmt ", 8, h.begin() + 8);
  put_u32(h, 16, 16);  // fmt chunk size
  put_u16(h, 20, 1);   // PCM
  put_u16(h, 22, 1);   // mono
  put_u32(h, 24, kSampleRate);
  put_u32(h, 28, kSampleRate * 2);  // byte rate
  put_u16(h, 32, 2);                // block align
  put_u16(h, 34, 16);               // bits per sample
  std::copy_n("data", 4, h.begin() + 36);
  put_u32(h, 40, data);
  file_.seekp(0);
  file_.write(h.data(), h.size());
  file_.flush();
  // Also catches a failed sample write in append(), as the stream keeps its error state.
  if (!file_) throw std::runtime_error("cannot write the WAV file");
}

}  // namespace dev_backend

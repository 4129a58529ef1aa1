/*
 * Maps audio error kinds and sample formats to fixed names and byte sizes, and builds and prints
 * stream settings; it keeps no state.
 */
#include "platform/audio_host.h"

#include <fmt/format.h>

#include <cassert>

namespace platform {

std::string_view stream_error_kind_name(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::device_lost:
      return "device_lost";
    case StreamErrorKind::permission_denied:
      return "permission_denied";
    case StreamErrorKind::access_denied:
      return "access_denied";
    case StreamErrorKind::busy:
      return "busy";
    case StreamErrorKind::format_not_supported:
      return "format_not_supported";
    case StreamErrorKind::other:
      return "other";
  }
  // Reached only by a value outside the enum. The switch has no `default`, so -Wswitch can point
  // out an enumerator added without a name.
  return "?";
}

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "?";
}

std::size_t sample_format_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  // A value outside the enum counts as one byte rather than zero, so dividing by the result stays
  // defined.
  return 1;
}

StreamConfig ConfigRange::with_sample_rate(std::uint32_t rate) const {
  // The caller must pick a rate inside the range, both ends included; the assert checks this only
  // where NDEBUG is not defined.
  assert(rate >= min_sample_rate && rate <= max_sample_rate);
  return StreamConfig{channels, rate, buffer_size, format};
}

// Two channels at 48000 Hz with buffers of 64 to 4096 in F32 give "channels: 2, sample rate: 48000
// Hz, buffer size: 64..4096, format: F32"; without a buffer range the size reads "default".
std::string describe(const StreamConfig& config) {
  std::string buffer = config.buffer_size
                           ? fmt::format("{}..{}", config.buffer_size->min, config.buffer_size->max)
                           : std::string("default");
  return fmt::format("channels: {}, sample rate: {} Hz, buffer size: {}, format: {}",
                     config.channels, config.sample_rate, buffer,
                     sample_format_name(config.format));
}

}  // namespace platform

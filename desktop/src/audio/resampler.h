// A band-limited, stateful sample-rate converter for one mono stream of 32-bit floats (the
// speexdsp resampler underneath). It keeps its filter history and phase from one block to the
// next, so a stream cut into blocks of any size converts exactly as it would in one piece, and
// its ratio can be nudged by a tiny fraction while it runs (clock-drift correction) without a
// click. Not thread-safe: one stream, one owner.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace app_lib::audio_processing {

class Resampler {
 public:
  // Speex quality 0..10. 6 (measured from 48 kHz to 16 kHz) is flat to 7 kHz, stops 8.8 kHz by
  // 108 dB and 12 kHz by 120 dB, and keeps a 440 Hz tone from 44.1 kHz at about 130 dB SINAD,
  // also while the ratio is corrected: all of it below what the 16-bit samples the back end
  // receives can hold. 8 gains only below that floor, at nearly twice the work per sample.
  static constexpr int kDefaultQuality = 6;
  // Largest ratio correction accepted, as a fraction (0.1 %).
  static constexpr double kMaxCorrection = 0.001;

  Resampler(std::uint32_t input_rate, std::uint32_t output_rate, int quality = kDefaultQuality);
  ~Resampler();
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;

  std::uint32_t input_rate() const { return input_rate_; }
  std::uint32_t output_rate() const { return output_rate_; }

  // Converts `input`, appending every output sample it yields to `out`.
  void process(std::span<const float> input, std::vector<float>& out);
  // Pushes the samples still held in the filter out (as if silence followed), appending them to
  // `out`; the stream then starts afresh.
  void flush(std::vector<float>& out);
  // Forgets the history: the next block starts a new stream.
  void reset();

  // Output samples per input sample become (output_rate / input_rate) * (1 + correction);
  // `correction` is clamped to +-kMaxCorrection and kept to steps of 1e-5. Positive: the stream
  // is stretched (more output per input).
  void set_correction(double correction);
  double correction() const { return static_cast<double>(correction_steps_) * 1e-5; }

  // How many output samples the filter delays the signal by.
  std::uint32_t output_latency() const;

 private:
  struct State;
  void apply_ratio();
  std::uint32_t input_rate_;
  std::uint32_t output_rate_;
  std::int32_t correction_steps_ = 0;
  std::unique_ptr<State> state_;
};

// Converts one whole signal (tests and tools): process, then flush.
std::vector<float> resample_block(std::span<const float> input, std::uint32_t input_rate,
                                  std::uint32_t output_rate);

}  // namespace app_lib::audio_processing

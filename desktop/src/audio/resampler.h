// A band-limited, stateful sample-rate converter for one mono stream of 32-bit floats. It keeps
// its filter history and phase from one block to the next, so a stream cut into blocks of any
// size converts exactly as it would in one piece, and its ratio can be nudged by a tiny fraction
// while it runs (clock-drift correction) without a click. Not thread-safe: one stream, one owner.
//
// Two stages: the exact rate ratio by soxr (linear phase, 20-bit quality: flat to 7.3 kHz at
// 16 kHz out, everything that would fold back stopped below what 16-bit samples hold), then, at
// the output rate, the drift correction by a short windowed-sinc interpolator. soxr's fixed
// ratio costs a few percent of a variable one; the interpolator works on the few samples of the
// output rate, and only shifts the signal by fractions of a sample.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace app_lib::audio_processing {

class Resampler {
 public:
  // Largest ratio correction accepted, as a fraction (0.3 %): room for a device clock 0.1 % off
  // and the correction that brings back the lag it built up meanwhile.
  static constexpr double kMaxCorrection = 0.003;

  Resampler(std::uint32_t input_rate, std::uint32_t output_rate);
  ~Resampler();
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;

  std::uint32_t input_rate() const { return input_rate_; }
  std::uint32_t output_rate() const { return output_rate_; }

  // Converts `input`, appending every output sample it yields to `out`. The converter works in
  // blocks of its own, so what comes out of one call varies; what goes in is never lost.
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

  // How many output samples the input given so far still owes (what flush would give): the
  // output so far plus this is the input's length at the output rate. It changes from call to
  // call.
  std::uint32_t output_latency() const;

 private:
  struct State;
  std::uint32_t input_rate_;
  std::uint32_t output_rate_;
  std::int32_t correction_steps_ = 0;
  std::unique_ptr<State> state_;
};

// Converts one whole signal (tests and tools): process, then flush.
std::vector<float> resample_block(std::span<const float> input, std::uint32_t input_rate,
                                  std::uint32_t output_rate);

}  // namespace app_lib::audio_processing

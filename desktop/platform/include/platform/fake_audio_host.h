// FakeAudioHost: a scripted AudioHost for tests.
//
// A test lists the devices (names, directions, default configurations, supported ranges, and
// errors for any of them), the defaults, and failures of building, playing and pausing. Every
// stream built is kept as a FakeStream the test can drive: `deliver` calls the stream's data
// callback on the calling thread (as the host's audio thread would), `fail` its error callback.
//
// Thread-safe: the test and the code under test may call it from any threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace platform {

struct FakeDeviceScript {
  std::string name;
  std::string id;  // the device's id(); empty: none
  Direction direction = Direction::input;
  std::optional<std::string> name_error;  // set: name() fails with it
  // The device's own configuration; an error text makes default_*_config fail with it.
  base::Result<StreamConfig> default_config =
      StreamConfig{2, 48000, std::nullopt, SampleFormat::F32};
  base::Result<std::vector<ConfigRange>> ranges =
      std::vector<ConfigRange>{{2, 48000, 48000, std::nullopt, SampleFormat::F32}};
  std::optional<std::string> build_error;     // build_input_stream (loopback false) fails
  std::optional<std::string> loopback_error;  // build_input_stream (loopback true) fails
  std::optional<StreamError> play_error;      // the first play of a stream fails

  static FakeDeviceScript input(std::string device_name) {
    FakeDeviceScript s;
    s.name = std::move(device_name);
    return s;
  }
  static FakeDeviceScript output(std::string device_name) {
    FakeDeviceScript s;
    s.name = std::move(device_name);
    s.direction = Direction::output;
    return s;
  }
};

class FakeStream {
 public:
  // Calls the data callback with `samples` interleaved samples (captured at `captured_at`,
  // when given) when the stream plays. Returns false (delivering nothing) while it is paused
  // or closed.
  bool deliver(const void* data, std::size_t samples,
               std::optional<CaptureTime> captured_at = std::nullopt);
  template <class T>
  bool deliver(const std::vector<T>& samples,
               std::optional<CaptureTime> captured_at = std::nullopt) {
    return deliver(samples.data(), samples.size(), captured_at);
  }
  // Calls the error callback with `error` unless the stream is closed.
  void fail(StreamError error);

  bool playing() const;
  bool closed() const;
  int play_calls() const;
  int pause_calls() const;
  // Waits until the stream plays (true) or the time-out passes (false).
  bool wait_playing(std::chrono::milliseconds timeout) const;
  bool wait_closed(std::chrono::milliseconds timeout) const;

  // The next play or pause fails with this error (once).
  void fail_next_play(StreamError error);
  void fail_next_pause(StreamError error);

  const std::string& device_name() const { return device_name_; }
  const StreamConfig& config() const { return config_; }
  bool loopback() const { return loopback_; }

 private:
  friend class FakeAudioHost;
  friend class FakeStreamObject;
  FakeStream(std::string device_name, StreamConfig config, bool loopback, DataCallback on_data,
             ErrorCallback on_error, std::optional<StreamError> first_play_error);

  const std::string device_name_;
  const StreamConfig config_;
  const bool loopback_;
  mutable std::mutex mutex_;  // held while a callback runs, so that close waits for it
  mutable std::condition_variable cv_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool playing_ = false;
  bool closed_ = false;
  int play_calls_ = 0;
  int pause_calls_ = 0;
  std::optional<StreamError> next_play_error_;
  std::optional<StreamError> next_pause_error_;
};

class FakeAudioHost : public AudioHost {
 public:
  // Replaces the device list (inputs and outputs in any order; devices() lists inputs
  // first, each direction in the order given here).
  void set_devices(std::vector<FakeDeviceScript> devices);
  // The default device of each direction by id (for devices scripted with one) or name; none
  // (or one not listed) means none. Each call counts as news of a changed default
  // (default_device_changes), as the server would send it.
  void set_default_input(std::optional<std::string> name);
  void set_default_output(std::optional<std::string> name);
  // Makes devices() fail with `text` (none: succeed again).
  void fail_enumeration(std::optional<std::string> text);

  // Every stream built so far, oldest first.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  // Waits until at least `count` streams were built; the newest then, or null on time-out.
  std::shared_ptr<FakeStream> wait_stream(std::size_t count,
                                          std::chrono::milliseconds timeout) const;
  int build_calls() const;
  // The names of the threads that asked for a higher priority (raise_audio_thread), in order.
  std::vector<std::string> raised_threads() const;

  base::Result<std::vector<DevicePtr>> devices() override;
  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;
  std::optional<std::uint64_t> default_device_changes() override;
  void raise_audio_thread(std::string_view name) override;
  base::Result<std::unique_ptr<AudioStream>> build_input_stream(const DevicePtr& device,
                                                                const StreamConfig& config,
                                                                DataCallback on_data,
                                                                ErrorCallback on_error,
                                                                bool loopback) override;

 private:
  DevicePtr find_default(const std::optional<std::string>& name, Direction direction) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<const AudioDevice>> devices_;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  std::optional<std::string> enumeration_error_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  int build_calls_ = 0;
  std::uint64_t default_changes_ = 0;
  std::vector<std::string> raised_threads_;
};

}  // namespace platform

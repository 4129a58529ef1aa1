/*
 * Plays the part of an audio system in memory: scripts describe the devices and their errors, and
 * a test pushes samples and failures by hand. Opening a stream creates one state with two holders:
 * the stream object given to the code under test, which plays, pauses and closes it, and the
 * host's list, through which the test feeds data and watches. The host's mutex covers devices,
 * defaults and counters, while each stream state has its own, so waiting on a stream does not
 * block the host. Devices must be set before a stream can be built on them.
 */
#include "platform/fake_audio_host.h"

#include <algorithm>

namespace platform {
namespace {

// One scripted device. Its script is const, so a device handed out earlier keeps its settings
// after `set_devices` installs others.
class FakeDevice : public AudioDevice {
 public:
  explicit FakeDevice(FakeDeviceScript script) : script_(std::move(script)) {}
  Direction direction() const override { return script_.direction; }
  base::Result<std::string> name() const override {
    if (script_.name_error) return base::Err(*script_.name_error);
    return script_.name;
  }
  std::string id() const override { return script_.id; }
  base::Result<StreamConfig> default_input_config() const override {
    return config_for(Direction::input);
  }
  base::Result<StreamConfig> default_output_config() const override {
    return config_for(Direction::output);
  }
  base::Result<std::vector<ConfigRange>> supported_input_configs() const override {
    return ranges_for(Direction::input);
  }
  base::Result<std::vector<ConfigRange>> supported_output_configs() const override {
    return ranges_for(Direction::output);
  }
  const FakeDeviceScript& script() const { return script_; }

 private:
  // Asking for the wrong direction is an error here, while `ranges_for` answers it with an empty
  // list.
  base::Result<StreamConfig> config_for(Direction d) const {
    if (d != script_.direction)
      return base::Err(std::string("The device does not support this direction"));
    return script_.default_config;
  }
  base::Result<std::vector<ConfigRange>> ranges_for(Direction d) const {
    if (d != script_.direction) return std::vector<ConfigRange>{};
    return script_.ranges;
  }
  const FakeDeviceScript script_;
};

}  // namespace

// The stream object handed to the code under test; the FakeStream state outlives it.
class FakeStreamObject : public AudioStream {
 public:
  explicit FakeStreamObject(std::shared_ptr<FakeStream> state) : state_(std::move(state)) {}
  // Takes the lock that `deliver` holds during a callback, so closing waits for one running on
  // another thread, and none starts afterwards. Clearing the callbacks releases what they
  // captured, though the state itself lives on in the host's list.
  ~FakeStreamObject() override {
    std::lock_guard lock(state_->mutex_);
    state_->closed_ = true;
    state_->playing_ = false;
    state_->on_data_ = nullptr;
    state_->on_error_ = nullptr;
    state_->cv_.notify_all();
  }
  base::Status<StreamError> play() override {
    std::lock_guard lock(state_->mutex_);
    ++state_->play_calls_;
    // A scripted error is used up by the call it fails: the first play fails and leaves `playing_`
    // as it was, the second succeeds. Both are counted.
    if (state_->next_play_error_) {
      auto error = std::move(*state_->next_play_error_);
      state_->next_play_error_.reset();
      return base::Err(std::move(error));
    }
    state_->playing_ = true;
    state_->cv_.notify_all();
    return base::ok();
  }
  base::Status<StreamError> pause() override {
    std::lock_guard lock(state_->mutex_);
    ++state_->pause_calls_;
    if (state_->next_pause_error_) {
      auto error = std::move(*state_->next_pause_error_);
      state_->next_pause_error_.reset();
      return base::Err(std::move(error));
    }
    state_->playing_ = false;
    state_->cv_.notify_all();
    return base::ok();
  }

 private:
  std::shared_ptr<FakeStream> state_;
};

FakeStream::FakeStream(std::string device_name, StreamConfig config, bool loopback,
                       DataCallback on_data, ErrorCallback on_error,
                       std::optional<StreamError> first_play_error)
    : device_name_(std::move(device_name)),
      config_(std::move(config)),
      loopback_(loopback),
      on_data_(std::move(on_data)),
      on_error_(std::move(on_error)),
      next_play_error_(std::move(first_play_error)) {}

// Runs the data callback on the caller's thread with the lock held. Returns false without calling
// it before play, during a pause or after close. The callback must not play, pause or destroy the
// same stream, since those need this lock as well.
bool FakeStream::deliver(const void* data, std::size_t samples,
                         std::optional<CaptureTime> captured_at) {
  std::lock_guard lock(mutex_);
  if (!playing_ || closed_ || !on_data_) return false;
  on_data_(data, samples, captured_at);
  return true;
}

// Unlike `deliver`, this needs no playing stream, and it changes no state: after the error the
// stream still counts as playing or paused until its owner acts.
void FakeStream::fail(StreamError error) {
  std::lock_guard lock(mutex_);
  if (closed_ || !on_error_) return;
  on_error_(error);
}

bool FakeStream::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}
bool FakeStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
int FakeStream::play_calls() const {
  std::lock_guard lock(mutex_);
  return play_calls_;
}
int FakeStream::pause_calls() const {
  std::lock_guard lock(mutex_);
  return pause_calls_;
}
// Watches the state, not the event: it returns true at once when already playing, and can miss a
// play that a pause undoes before the waiter gets the lock.
bool FakeStream::wait_playing(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return playing_; });
}
bool FakeStream::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}
// Replaces an error still waiting to be used, including the first one taken from the device's
// script.
void FakeStream::fail_next_play(StreamError error) {
  std::lock_guard lock(mutex_);
  next_play_error_ = std::move(error);
}
void FakeStream::fail_next_pause(StreamError error) {
  std::lock_guard lock(mutex_);
  next_pause_error_ = std::move(error);
}

void FakeAudioHost::set_devices(std::vector<FakeDeviceScript> devices) {
  std::lock_guard lock(mutex_);
  devices_.clear();
  // Two passes put inputs before outputs and keep the given order within each: output A, input B,
  // input C are stored as B, C, A.
  for (auto direction : {Direction::input, Direction::output}) {
    for (auto& script : devices) {
      if (script.direction == direction) devices_.push_back(std::make_shared<FakeDevice>(script));
    }
  }
}

// Counts a change at each call, even when the name stays the same, so whoever polls
// `default_device_changes` sees a new number.
void FakeAudioHost::set_default_input(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(name);
  ++default_changes_;
}
void FakeAudioHost::set_default_output(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(name);
  ++default_changes_;
}
void FakeAudioHost::fail_enumeration(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(text);
}

std::vector<std::shared_ptr<FakeStream>> FakeAudioHost::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

// Counts the streams built so far, closed ones included, and returns the newest, which may be a
// later one than number `count`. Null means the time ran out. `count` must be at least 1, as with
// 0 there may be no stream to return.
std::shared_ptr<FakeStream> FakeAudioHost::wait_stream(std::size_t count,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return streams_.size() >= count; })) return nullptr;
  return streams_.back();
}

int FakeAudioHost::build_calls() const {
  std::lock_guard lock(mutex_);
  return build_calls_;
}

base::Result<std::vector<DevicePtr>> FakeAudioHost::devices() {
  std::lock_guard lock(mutex_);
  if (enumeration_error_) return base::Err(*enumeration_error_);
  return std::vector<DevicePtr>(devices_.begin(), devices_.end());
}

// The caller must hold `mutex_`. The wanted name is compared with the device's id, or with its
// name when it has no id; a default that matches no listed device gives null, as if none were set.
DevicePtr FakeAudioHost::find_default(const std::optional<std::string>& name,
                                      Direction direction) const {
  if (!name) return nullptr;
  for (const auto& device : devices_) {
    const auto& script = static_cast<const FakeDevice&>(*device).script();
    const auto& key = script.id.empty() ? script.name : script.id;
    if (script.direction == direction && key == *name) return device;
  }
  return nullptr;
}

DevicePtr FakeAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  return find_default(default_input_, Direction::input);
}
DevicePtr FakeAudioHost::default_output_device() {
  std::lock_guard lock(mutex_);
  return find_default(default_output_, Direction::output);
}

void FakeAudioHost::raise_audio_thread(std::string_view name) {
  std::lock_guard lock(mutex_);
  raised_threads_.emplace_back(name);
}

std::vector<std::string> FakeAudioHost::raised_threads() const {
  std::lock_guard lock(mutex_);
  return raised_threads_;
}

std::optional<std::uint64_t> FakeAudioHost::default_device_changes() {
  std::lock_guard lock(mutex_);
  return default_changes_;
}

base::Result<std::unique_ptr<AudioStream>> FakeAudioHost::build_input_stream(
    const DevicePtr& device, const StreamConfig& config, DataCallback on_data,
    ErrorCallback on_error, bool loopback) {
  // The cast needs a non-null device made by this host. The device's own script is read, even if
  // `set_devices` has since replaced the entry of the same name.
  const auto& script = static_cast<const FakeDevice&>(*device).script();
  std::lock_guard lock(mutex_);
  // Counted before the checks, so refused attempts show in `build_calls` too.
  ++build_calls_;
  // As a sound server does: a device no longer listed cannot be opened.
  const bool listed = std::any_of(devices_.begin(), devices_.end(), [&](const DevicePtr& d) {
    const auto& s = static_cast<const FakeDevice&>(*d).script();
    return s.name == script.name && s.direction == script.direction;
  });
  if (!listed) return base::Err(std::string("The device is no longer available"));
  // Loopback and plain capture fail independently: a device with only `loopback_error` still opens
  // for normal input.
  if (loopback && script.loopback_error) return base::Err(*script.loopback_error);
  if (!loopback && script.build_error) return base::Err(*script.build_error);
  // `play_error` does not refuse the build; it becomes the error of the first play.
  std::shared_ptr<FakeStream> state(new FakeStream(
      script.name, config, loopback, std::move(on_data), std::move(on_error), script.play_error));
  streams_.push_back(state);
  cv_.notify_all();
  return std::unique_ptr<AudioStream>(std::make_unique<FakeStreamObject>(std::move(state)));
}

}  // namespace platform

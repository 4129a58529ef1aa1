// A scripted PipelineStreams: streams are broadcasts the test publishes into; devices are
// labels; opening a device named in `unopenable` fails. It sends news of changed defaults
// only once `announce_default_change` was called (before that, like a host without news).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/recording_service/pipeline_streams.h"

namespace pipeline_test {

using namespace app_lib::recording_service;

// Plays the audio host for the pipeline without any sound hardware. A device is an opaque handle
// whose label FakeStreams remembers; open() turns such a handle into a FakeStream, which the test
// fetches with latest() and feeds through publish(), while the pipeline reads it through
// subscribe(). Pausing, resuming and stopping are counted on the stream for the test to check. One
// mutex guards the lists, labels and news, and methods that take it must not call one another
// while holding it.
class FakeStream final : public PipelineStream {
 public:
  FakeStream(std::uint32_t rate, bool is_output, std::string name, std::string id = {})
      : rate_(rate),
        is_output_(is_output),
        name_(std::move(name)),
        id_(std::move(id)),
        tx_(500'000) {}
  std::uint32_t sample_rate() const override { return rate_; }
  bool is_output() const override { return is_output_; }
  // Counted once the receiver is subscribed, so that what a test publishes after seeing the
  // count reaches it (counted before, a block could go to the receiver it replaces only).
  CaptureReceiver subscribe() override {
    auto rx = tx_.subscribe();
    ++subscriptions;
    return rx;
  }
  bool disconnected() const override { return disconnected_.load(); }
  void mark_disconnected() override { disconnected_ = true; }
  std::string device_name() const override { return name_; }
  std::string device_id() const override { return id_; }

  // Sending does not look at disconnected_, so a test can still publish after a stop.
  std::size_t publish(std::vector<float> block) { return tx_.send(std::move(block)); }
  std::size_t publish(std::vector<float> block, std::chrono::steady_clock::time_point captured) {
    return tx_.send(CaptureBlock(std::move(block), captured));
  }
  // Blocks the pipeline has not taken yet.
  std::size_t held() const { return tx_.held(); }
  const std::string& name() const { return name_; }
  // Atomic because they are read and raised without any lock, possibly from different threads.
  std::atomic<int> pauses{0}, resumes{0}, stops{0}, subscriptions{0};

 private:
  std::uint32_t rate_;
  bool is_output_;
  std::string name_;
  std::string id_;
  std::atomic<bool> disconnected_{false};
  base::BroadcastSender<CaptureBlock> tx_;
};

class FakeStreams final : public PipelineStreams {
 public:
  // Makes a stream without open(): it is missing from opened() and ignores rates and unopenable,
  // but latest() finds it.
  std::shared_ptr<FakeStream> make_stream(const std::string& name, bool is_output,
                                          std::uint32_t rate, const std::string& id = {}) {
    auto s = std::make_shared<FakeStream>(rate, is_output, name, id);
    std::lock_guard lock(mutex_);
    streams_.push_back(s);
    return s;
  }

  // A device value the pipeline passes around without looking into it.
  std::shared_ptr<const app_lib::AudioDeviceSpec> device(const std::string& name, bool is_output,
                                                         const std::string& id = {}) {
    auto label = std::make_shared<DeviceLabel>(DeviceLabel{name, is_output, id});
    // The cast pointer serves only as a key and is not read as an AudioDeviceSpec here; only
    // describe() turns it back into a label.
    const auto* opaque = reinterpret_cast<const app_lib::AudioDeviceSpec*>(label.get());
    std::lock_guard lock(mutex_);
    // Entries outlive their handles, so a later label may get the address of a freed one;
    // assigning overwrites the stale entry, where an insert would keep it.
    labels_[opaque] = *label;
    // The aliasing constructor shares ownership of the label while pointing at the opaque type, so
    // the address stays taken as long as a handle lives.
    return std::shared_ptr<const app_lib::AudioDeviceSpec>(label, opaque);
  }

  base::Status<std::string> pause(PipelineStream& s) override {
    // The downcast is unchecked, so the stream has to be one made by this fake.
    ++static_cast<FakeStream&>(s).pauses;
    return base::ok();
  }
  base::Status<std::string> resume(PipelineStream& s) override {
    ++static_cast<FakeStream&>(s).resumes;
    return base::ok();
  }
  base::Status<std::string> stop(PipelineStream& s) override {
    ++static_cast<FakeStream&>(s).stops;
    // Unlike a pause, a stop is final: nothing sets the flag back, and a device is used again by
    // opening a new stream.
    s.mark_disconnected();
    return base::ok();
  }
  base::Result<std::shared_ptr<PipelineStream>, std::string> open(
      const std::shared_ptr<const app_lib::AudioDeviceSpec>& device,
      const std::shared_ptr<std::atomic<bool>>&) override {
    // Looked up before the lock is taken, since describe() locks the same non-recursive mutex and
    // would deadlock under it.
    auto label = describe(*device);
    std::lock_guard lock(mutex_);
    // Recorded before the check below, so opened() lists failed attempts too.
    opens.push_back(label.name);
    if (unopenable.count(label.name))
      return base::Err("Device not found or no compatible configuration available: " + label.name);
    auto s =
        std::make_shared<FakeStream>(rate_for(label.name), label.is_output, label.name, label.id);
    streams_.push_back(s);
    return std::shared_ptr<PipelineStream>(s);
  }
  base::Result<std::shared_ptr<const app_lib::AudioDeviceSpec>, std::string> default_input()
      override {
    // Read outside the mutex, so it is to be set before the pipeline runs.
    if (no_default_input) return base::Err(std::string("No default input device found"));
    std::string name, id;
    {
      // The lock covers only the copies and is released before device(), which takes it again.
      std::lock_guard lock(mutex_);
      name = default_input_name;
      id = default_input_id;
    }
    return device(name, false, id);
  }
  base::Result<std::shared_ptr<const app_lib::AudioDeviceSpec>, std::string> default_output()
      override {
    // Counts each look, so a test can tell whether the pipeline asked again for the default
    // output.
    ++default_output_looks;
    std::string name, id;
    {
      std::lock_guard lock(mutex_);
      name = default_output_name;
      id = default_output_id;
    }
    return device(name, true, id);
  }
  void raise_audio_thread(std::string_view name) override {
    std::lock_guard lock(mutex_);
    raised_threads_.emplace_back(name);
  }
  std::vector<std::string> raised_threads() {
    std::lock_guard lock(mutex_);
    return raised_threads_;
  }
  std::optional<std::uint64_t> default_device_changes() override {
    std::lock_guard lock(mutex_);
    return news_;
  }
  // The defaults become these (under the lock the pipeline reads them with), then the news.
  void change_default_output(const std::string& name, const std::string& id) {
    // Name and id change under one lock, so default_output() cannot pair a new name with an old
    // id. The news is left alone: call announce_default_change() afterwards, so that a pipeline
    // that hears it finds the new device.
    std::lock_guard lock(mutex_);
    default_output_name = name;
    default_output_id = id;
  }
  void announce_default_change() {
    std::lock_guard lock(mutex_);
    // The first call turns no news into 1, the next gives 2, so each announcement shows as a
    // changed number.
    news_ = news_.value_or(0) + 1;
  }
  base::Result<std::shared_ptr<const app_lib::AudioDeviceSpec>, std::string> parse_device(
      std::string_view text) override {
    std::string t(text);
    // An empty text also gives npos, so it fails here just as blanks do.
    if (t.find_first_not_of(" \t") == std::string::npos)
      return base::Err(std::string("Device name cannot be empty"));
    for (auto [suffix, out] : {std::pair{" (input)", false}, std::pair{" (output)", true}}) {
      std::string sfx(suffix);
      // The size test comes first because the subtraction would wrap on a shorter text. "Mic
      // (input)" has 11 characters and the suffix 8, so the first 3, "Mic", become the name of an
      // input. The suffix must end the text exactly, and the name is not checked against any list.
      if (t.size() >= sfx.size() && t.compare(t.size() - sfx.size(), sfx.size(), sfx) == 0) {
        return device(t.substr(0, t.size() - sfx.size()), out);
      }
    }
    return base::Err(std::string("Device type (input/output) not specified in the name"));
  }
  // The outputs of `output_list` (name and id), in its order.
  std::vector<std::shared_ptr<const app_lib::AudioDeviceSpec>> outputs() override {
    std::vector<std::pair<std::string, std::string>> list;
    {
      std::lock_guard lock(mutex_);
      list = output_list;
    }
    std::vector<std::shared_ptr<const app_lib::AudioDeviceSpec>> out;
    // Every call makes new handles, so the same output has a different pointer each time; compare
    // devices by their labels.
    for (const auto& [name, id] : list) out.push_back(device(name, true, id));
    return out;
  }
  DeviceLabel describe(const app_lib::AudioDeviceSpec& d) override {
    std::lock_guard lock(mutex_);
    // Throws std::out_of_range for a handle that device() did not make. The label is returned as a
    // copy, so it can be used after the lock is gone.
    return labels_.at(&d);
  }

  // The newest stream opened on the device `name`.
  std::shared_ptr<FakeStream> latest(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Streams are never removed from the list, so after a device is reopened the search from the
    // back finds the new stream rather than the one it replaced. The result is null when none has
    // that name.
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
      if ((*it)->name() == name) return *it;
    }
    return nullptr;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opens;
  }

  // While the pipeline runs: `unopenable` under the lock open() reads it with.
  void set_unopenable(std::set<std::string> names) {
    std::lock_guard lock(mutex_);
    // Replaces the whole set: names left out can be opened again, and streams already open are not
    // touched.
    unopenable = std::move(names);
  }

  std::set<std::string> unopenable;
  // Devices without an entry here open at 48,000 Hz.
  std::map<std::string, std::uint32_t> rates;
  std::string default_input_name = "Default Mic";
  std::string default_output_name = "Speakers";
  std::string default_input_id, default_output_id;
  std::vector<std::pair<std::string, std::string>> output_list;  // set before the start
  bool no_default_input = false;
  std::atomic<int> default_output_looks{0};

 private:
  std::uint32_t rate_for(const std::string& name) {
    // Takes no lock of its own because open() calls it with the mutex held.
    auto it = rates.find(name);
    return it == rates.end() ? 48'000 : it->second;
  }
  std::mutex mutex_;
  std::vector<std::string> raised_threads_;
  std::vector<std::string> opens;
  std::map<const app_lib::AudioDeviceSpec*, DeviceLabel> labels_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::optional<std::uint64_t> news_;
};

}  // namespace pipeline_test

// What the capture code relies on of an audio host, the same cases for the PulseAudio host
// against the private daemon of the test services and for the scripted fake: the devices of
// both directions with the defaults among them, a stream that delivers samples of its format
// with capture times while it plays, a device that has gone is an error, and no callback once
// a stream is closed.
//
// On the PulseAudio server each test loads its own devices: a null sink (the output) and a
// source remapped from a second sink's monitor (the input), which a tone played with paplay
// feeds. On the fake the rig delivers a buffer into the newest stream whenever asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/audio_host.h"
#include "platform/audio_host_pulse.h"
#include "platform/fake_audio_host.h"
#include "testing/eventually.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::AudioHost;
using platform::DevicePtr;
using platform::Direction;

// One implementation with an input and an output device of the test's own.
class HostRig {
 public:
  virtual ~HostRig() = default;
  // Empty when the rig can run here; else why not.
  virtual std::string unavailable() const { return {}; }
  virtual AudioHost& host() = 0;
  virtual std::string input_name() const = 0;
  virtual std::string output_name() const = 0;
  // Makes sound reach the streams open on the input from now on (the PulseAudio rig plays a
  // tone; the fake delivers one buffer into the newest stream each time it is asked).
  virtual void feed() = 0;
  // Takes the test's input away from the host.
  virtual void remove_input() = 0;
};

// The stdout of a shell command, trailing line breaks removed.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class PulseRig : public HostRig {
 public:
  PulseRig() {
    if (!std::getenv("PULSE_SERVER") || std::system("pactl info >/dev/null 2>&1") != 0) return;
    // Names of the test's own, as the server takes them (letters, digits and "_").
    auto id = std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace_if(
        id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) == 0; }, '_');
    const std::string speakers = "ahc_spk_" + id, feed = "ahc_feed_" + id, mic = "ahc_mic_" + id;
    feed_ = feed;
    output_name_ = "AudioHostContractSpeakers" + id;
    input_name_ = "AudioHostContractMic" + id;
    modules_.push_back(run("pactl load-module module-null-sink sink_name=" + speakers +
                           " sink_properties=device.description=" + output_name_));
    modules_.push_back(run("pactl load-module module-null-sink sink_name=" + feed));
    mic_module_ =
        run("pactl load-module module-remap-source source_name=" + mic + " master=" + feed +
            ".monitor source_properties=device.description=" + input_name_);
    tone_ = std::filesystem::temp_directory_path() / ("pellix_contract_tone_" + id + ".wav");
    if (std::system(
            ("sox -q -n -r 48000 -c 2 " + tone_.string() + " synth 60 sine 440 vol 0.5").c_str()) !=
        0) {
      tone_.clear();
      return;
    }
    host_ = platform::make_pulse_audio_host();
  }
  ~PulseRig() override {
    if (player_ > 0) {
      ::kill(player_, SIGTERM);
      ::waitpid(player_, nullptr, 0);
    }
    host_.reset();
    if (!mic_module_.empty())
      std::system(("pactl unload-module " + mic_module_ + " 2>/dev/null").c_str());
    for (auto& m : modules_) std::system(("pactl unload-module " + m + " 2>/dev/null").c_str());
    if (!tone_.empty()) std::filesystem::remove(tone_);
  }

  std::string unavailable() const override {
    if (!host_)
      return "needs the test services' PulseAudio daemon and sox (scripts/lib/services.sh)";
    return {};
  }
  AudioHost& host() override { return *host_; }
  std::string input_name() const override { return input_name_; }
  std::string output_name() const override { return output_name_; }
  void feed() override {
    if (player_ > 0) return;
    // A short latency: an idle null sink renders in blocks of its own latency (2 s).
    std::string device = "--device=" + feed_;
    std::string file = tone_.string();
    char* argv[] = {const_cast<char*>("paplay"), const_cast<char*>("--latency-msec=10"),
                    device.data(), file.data(), nullptr};
    ASSERT_EQ(::posix_spawnp(&player_, "paplay", nullptr, nullptr, argv, environ), 0);
  }
  void remove_input() override {
    ASSERT_EQ(std::system(("pactl unload-module " + mic_module_).c_str()), 0);
    mic_module_.clear();
  }

 private:
  std::shared_ptr<AudioHost> host_;
  std::string feed_, input_name_, output_name_, mic_module_;
  std::vector<std::string> modules_;
  std::filesystem::path tone_;
  pid_t player_ = -1;
};

class FakeRig : public HostRig {
 public:
  FakeRig() {
    host_.set_devices(devices(true));
    host_.set_default_input(kInput);
    host_.set_default_output(kOutput);
  }
  AudioHost& host() override { return host_; }
  std::string input_name() const override { return kInput; }
  std::string output_name() const override { return kOutput; }
  void feed() override {
    auto streams = host_.streams();
    if (streams.empty()) return;
    const auto& stream = streams.back();
    // 100 ms of a quiet signal in the stream's own layout, captured a moment ago.
    std::vector<float> samples(stream->config().sample_rate / 10 * stream->config().channels,
                               0.25F);
    stream->deliver(samples, std::chrono::steady_clock::now() - 100ms);
  }
  void remove_input() override {
    host_.set_devices(devices(false));
    host_.set_default_input(std::nullopt);
  }

 private:
  static constexpr const char* kInput = "Contract Microphone";
  static constexpr const char* kOutput = "Contract Speakers";
  static std::vector<platform::FakeDeviceScript> devices(bool with_input) {
    std::vector<platform::FakeDeviceScript> list;
    list.push_back(platform::FakeDeviceScript::output("Other Speakers"));
    list.push_back(platform::FakeDeviceScript::output(kOutput));
    if (with_input) list.push_back(platform::FakeDeviceScript::input(kInput));
    list.push_back(platform::FakeDeviceScript::input("Other Microphone"));
    return list;
  }
  platform::FakeAudioHost host_;
};

struct RigCase {
  const char* name;
  std::function<std::unique_ptr<HostRig>()> make;
};
void PrintTo(const RigCase& c, std::ostream* os) { *os << c.name; }

// What a stream's callbacks saw, shared with them.
struct Seen {
  std::mutex mutex;
  std::size_t samples = 0;
  int buffers = 0;
  int untimed = 0;       // buffers without a capture time
  int odd = 0;           // buffers that were not whole frames
  int late = 0;          // capture times after the callback's own time
  int out_of_order = 0;  // capture times before the previous buffer's
  int after_close = 0;   // callbacks after the stream's destructor returned
  std::atomic<bool> closed{false};
  std::optional<platform::CaptureTime> last_at;
  std::vector<platform::StreamError> errors;
};

class AudioHostContract : public ::testing::TestWithParam<RigCase> {
 protected:
  void SetUp() override {
    rig_ = GetParam().make();
    if (auto why = rig_->unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  DevicePtr find(Direction direction, const std::string& name) {
    auto devices = rig_->host().devices();
    if (!devices.ok()) return nullptr;
    for (const auto& d : *devices) {
      if (d->direction() == direction && d->name().ok() && *d->name() == name) return d;
    }
    return nullptr;
  }

  // A stream on `device` at its own configuration whose callbacks count into `seen`.
  base::Result<std::unique_ptr<platform::AudioStream>> open(const DevicePtr& device,
                                                            const std::shared_ptr<Seen>& seen,
                                                            bool loopback = false) {
    auto config = loopback ? device->default_output_config() : device->default_input_config();
    if (!config.ok()) return base::Err(config.error());
    const std::uint16_t channels = config->channels;
    return rig_->host().build_input_stream(
        device, *config,
        [seen, channels](const void*, std::size_t samples,
                         std::optional<platform::CaptureTime> at) {
          const auto now = std::chrono::steady_clock::now();
          std::lock_guard lock(seen->mutex);
          if (seen->closed) ++seen->after_close;
          ++seen->buffers;
          seen->samples += samples;
          if (channels == 0 || samples % channels != 0) ++seen->odd;
          if (!at) {
            ++seen->untimed;
            return;
          }
          if (*at > now) ++seen->late;
          if (seen->last_at && *at < *seen->last_at) ++seen->out_of_order;
          seen->last_at = at;
        },
        [seen](const platform::StreamError& error) {
          std::lock_guard lock(seen->mutex);
          if (seen->closed) ++seen->after_close;
          seen->errors.push_back(error);
        },
        loopback);
  }

  // Feeds until `seen` has at least `buffers` buffers (generous: a loaded machine).
  bool received(const std::shared_ptr<Seen>& seen, int buffers) {
    return pellix_test::eventually(
        [&] {
          rig_->feed();
          std::lock_guard lock(seen->mutex);
          return seen->buffers >= buffers;
        },
        20s);
  }

  std::unique_ptr<HostRig> rig_;
};

TEST_P(AudioHostContract, ListsBothDirectionsInputsFirstWithTheDefaultsAmongThem) {
  auto devices = rig_->host().devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  auto input = find(Direction::input, rig_->input_name());
  auto output = find(Direction::output, rig_->output_name());
  ASSERT_NE(input, nullptr) << rig_->input_name();
  ASSERT_NE(output, nullptr) << rig_->output_name();
  EXPECT_TRUE(std::is_partitioned(devices->begin(), devices->end(), [](const DevicePtr& d) {
    return d->direction() == Direction::input;
  }));

  // A device's own configuration is for its direction only.
  auto in_config = input->default_input_config();
  ASSERT_TRUE(in_config.ok()) << in_config.error();
  EXPECT_GT(in_config->channels, 0);
  EXPECT_GT(in_config->sample_rate, 0U);
  EXPECT_FALSE(input->default_output_config().ok());
  EXPECT_TRUE(output->default_output_config().ok());
  EXPECT_FALSE(output->default_input_config().ok());
  auto ranges = input->supported_input_configs();
  ASSERT_TRUE(ranges.ok()) << ranges.error();
  EXPECT_FALSE(ranges->empty());

  // The defaults are devices of their direction that the listing has.
  auto listed = [&](const DevicePtr& device, Direction direction) {
    if (!device || device->direction() != direction || !device->name().ok()) return false;
    return std::any_of(devices->begin(), devices->end(), [&](const DevicePtr& d) {
      return d->direction() == direction && d->name().ok() && *d->name() == *device->name();
    });
  };
  EXPECT_TRUE(listed(rig_->host().default_input_device(), Direction::input));
  EXPECT_TRUE(listed(rig_->host().default_output_device(), Direction::output));
}

TEST_P(AudioHostContract, PlayingStreamDeliversWholeFramesWithCaptureTimes) {
  auto input = find(Direction::input, rig_->input_name());
  ASSERT_NE(input, nullptr);
  auto seen = std::make_shared<Seen>();
  auto stream = open(input, seen);
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(received(seen, 3)) << "no samples from a playing stream";
  ASSERT_TRUE((*stream)->pause().ok());
  stream->reset();

  std::lock_guard lock(seen->mutex);
  EXPECT_GT(seen->samples, 0U);
  EXPECT_EQ(seen->odd, 0);
  EXPECT_EQ(seen->untimed, 0);
  EXPECT_EQ(seen->late, 0);
  EXPECT_EQ(seen->out_of_order, 0);
  EXPECT_TRUE(seen->errors.empty());
}

// The loopback of an output captures what it plays: a stream opens and plays on it.
TEST_P(AudioHostContract, OutputOpensAsALoopbackStream) {
  auto output = find(Direction::output, rig_->output_name());
  ASSERT_NE(output, nullptr);
  auto seen = std::make_shared<Seen>();
  auto stream = open(output, seen, /*loopback=*/true);
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_TRUE((*stream)->play().ok());
  EXPECT_TRUE((*stream)->pause().ok());
}

TEST_P(AudioHostContract, DeviceThatHasGoneIsAnError) {
  auto input = find(Direction::input, rig_->input_name());
  ASSERT_NE(input, nullptr);
  rig_->remove_input();
  EXPECT_TRUE(pellix_test::eventually(
      [&] { return find(Direction::input, rig_->input_name()) == nullptr; }, 20s))
      << "still listed after it went";
  auto seen = std::make_shared<Seen>();
  auto stream = open(input, seen);
  EXPECT_FALSE(stream.ok()) << "a stream was built on a device that has gone";
}

// Once a stream's destructor has returned, its callbacks never run again, though sound goes
// on arriving: a second stream on the same device receiving shows that it did.
TEST_P(AudioHostContract, ClosedStreamCallsNothingMore) {
  auto input = find(Direction::input, rig_->input_name());
  ASSERT_NE(input, nullptr);
  auto first = std::make_shared<Seen>();
  auto stream = open(input, first);
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(received(first, 1));
  stream->reset();  // closed while playing
  first->closed = true;

  auto second = std::make_shared<Seen>();
  auto next = open(input, second);
  ASSERT_TRUE(next.ok()) << next.error();
  ASSERT_TRUE((*next)->play().ok());
  ASSERT_TRUE(received(second, 3));
  next->reset();

  std::lock_guard lock(first->mutex);
  EXPECT_EQ(first->after_close, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, AudioHostContract,
    ::testing::Values(RigCase{"PulseAudio", [] { return std::make_unique<PulseRig>(); }},
                      RigCase{"Fake", [] { return std::make_unique<FakeRig>(); }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

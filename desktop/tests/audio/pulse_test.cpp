// The PulseAudio host against the private daemon of the test services: each test loads its
// own null sink (the speakers) and a source remapped from a second sink's monitor (the
// microphone), fed by a tone played with paplay. The tone is played with a 10 ms latency: an
// idle null sink renders in blocks of its configured latency (2 s), which would reach any
// reader in bursts.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "audio/core.h"
#include "commands/audio_devices.h"
#include "pactl.h"
#include "platform/audio_host_pulse.h"
#include "platform/fake/recording_thread_priority.h"
#include "testing/eventually.h"

namespace {

using namespace std::chrono_literals;
using app_lib::AudioDeviceSpec;
namespace core = app_lib::audio_core;

using audio_test::description_of;
using audio_test::pulse_available;
using audio_test::run;

// Two routes lead to a capture stream. A tone played into feed_ comes out of its monitor and
// through the remapped source mic_, while a tone played into speakers_ is read back from that sink
// directly. Sinks and sources are addressed by name in pactl and paplay but by description when a
// stream is opened, so the fixture keeps both for the speakers and the microphone.
class Pulse : public ::testing::Test {
 protected:
  // Skipping ends SetUp early, yet GoogleTest still calls TearDown, so each cleanup step there has
  // to cope with members that were never filled.
  void SetUp() override {
    if (!pulse_available())
      GTEST_SKIP() << "no PulseAudio server (run under scripts/test's services)";
    // The process id keeps parallel runs on one daemon apart, and the test name keeps the tests of
    // one run apart.
    const auto id = std::to_string(getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
    speakers_ = "pt_spk_" + id;
    feed_ = "pt_feed_" + id;
    mic_ = "pt_mic_" + id;
    speakers_desc_ = "PellixTestSpeakers" + id;
    mic_desc_ = "PellixTestMic" + id;
    // pactl prints the index of the module it loaded; that text is what TearDown needs to unload
    // it.
    modules_.push_back(run("pactl load-module module-null-sink sink_name=" + speakers_ +
                           " sink_properties=device.description=" + speakers_desc_));
    modules_.push_back(run("pactl load-module module-null-sink sink_name=" + feed_));
    // Kept out of modules_ because one test unloads the microphone itself. TearDown also unloads
    // it ahead of the feed sink whose monitor it reads.
    mic_module_ =
        run("pactl load-module module-remap-source source_name=" + mic_ + " master=" + feed_ +
            ".monitor source_properties=device.description=" + mic_desc_);
    tone_ = std::filesystem::temp_directory_path() / ("pellix_tone_" + id + ".wav");
    // Eight seconds bound how long a test may listen. The longest one waits at most 3 s for the
    // first block and then reads for 2.3 s, so the tone is still playing at its end.
    ASSERT_EQ(
        std::system(
            ("sox -q -n -r 48000 -c 2 " + tone_.string() + " synth 8 sine 440 vol 0.5").c_str()),
        0);
    host_ = platform::make_pulse_audio_host();
  }
  void TearDown() override {
    // The check matters: player_ is -1 until a player is started, and kill(-1, ...) would signal
    // every process this user may signal. The waitpid reaps the child so that no zombie is left.
    if (player_ > 0) {
      kill(player_, SIGTERM);
      waitpid(player_, nullptr, 0);
    }
    if (!mic_module_.empty())
      std::system(("pactl unload-module " + mic_module_ + " 2>/dev/null").c_str());
    for (auto& m : modules_) std::system(("pactl unload-module " + m + " 2>/dev/null").c_str());
    if (!tone_.empty()) std::filesystem::remove(tone_);
  }
  // Starts the player and returns at once; the tone goes on in the background until the file ends
  // or TearDown stops it.
  void play_tone_into(const std::string& sink) {
    std::string device = "--device=" + sink;
    std::string file = tone_.string();
    char* argv[] = {const_cast<char*>("paplay"), const_cast<char*>("--latency-msec=10"),
                    device.data(), file.data(), nullptr};
    ASSERT_EQ(posix_spawnp(&player_, "paplay", nullptr, nullptr, argv, environ), 0);
  }
  // The stream shares running_ with the fixture, so a test can see whether a stream error ended
  // the recording or just the stream.
  core::AudioStreamHandle open(AudioDeviceSpec spec) {
    auto handle =
        core::init_audio_stream(host_, std::make_shared<const AudioDeviceSpec>(spec), running_);
    EXPECT_TRUE(handle.ok()) << handle.error();
    return std::move(handle).value();
  }
  // Waits (up to 3 s) for the first block: the sink may finish a long block it began before.
  static bool warm_up(core::SampleReceiver& rx) {
    // 150 waits of 20 ms make the 3 s. The block that ends the wait is taken from the receiver and
    // so is missing from what collect() returns later.
    for (int i = 0; i < 150; ++i) {
      if (rx.recv_for(20ms).ok()) return true;
    }
    return false;
  }
  // Blocks received within `window`.
  static std::vector<core::SampleBlock> collect(core::SampleReceiver& rx,
                                                std::chrono::milliseconds window) {
    std::vector<core::SampleBlock> blocks;
    const auto end = std::chrono::steady_clock::now() + window;
    // A wait begun just before the end may run past it, so the window can be overshot by about one
    // 20 ms wait. Waits that bring no block are passed over, which lets a silent stream yield an
    // empty result.
    while (std::chrono::steady_clock::now() < end) {
      auto got = rx.recv_for(20ms);
      if (got.ok()) blocks.push_back(std::move(*got.value));
    }
    return blocks;
  }

  std::string speakers_, feed_, mic_, speakers_desc_, mic_desc_, mic_module_;
  std::vector<std::string> modules_;
  std::filesystem::path tone_;
  pid_t player_ = -1;
  std::shared_ptr<platform::AudioHost> host_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(Pulse, InputsAreSourcesWithoutMonitorsNamedByDescriptionAndDefaultsAreTheServers) {
  auto devices = core::enumerate_devices(*host_);
  // Compares the whole spec, so a device listed with the wrong direction does not count as found.
  auto has = [&](const AudioDeviceSpec& d) {
    return std::find(devices.begin(), devices.end(), d) != devices.end();
  };
  EXPECT_TRUE(has({mic_desc_, false}));
  EXPECT_TRUE(has({speakers_desc_, true}));
  for (const auto& d : devices) {
    if (!d.is_output) {
      // PulseAudio describes a sink's monitor as "Monitor of " plus the sink's description, so
      // this prefix would betray a monitor listed among the inputs.
      EXPECT_EQ(d.name.rfind("Monitor of ", 0), std::string::npos) << d.name;
    }
  }
  auto mics = app_lib::audio_commands::get_mic_devices(*host_);
  ASSERT_TRUE(mics.ok());
  // The command's list carries the direction in the text, unlike the bare description in
  // AudioDeviceSpec.
  EXPECT_NE(std::find(mics->begin(), mics->end(), mic_desc_ + " (input)"), mics->end());

  auto default_in = core::default_input_device_name(*host_);
  ASSERT_TRUE(default_in.ok()) << default_in.error();
  // pactl answers with the source's name while the host reports its description, so the name is
  // translated before comparing.
  EXPECT_EQ(default_in->name, description_of("sources", run("pactl get-default-source")));
  auto default_out = core::default_output_device_name(*host_);
  ASSERT_TRUE(default_out.ok()) << default_out.error();
  EXPECT_EQ(default_out->name, description_of("sinks", run("pactl get-default-sink")));
  EXPECT_EQ(app_lib::audio_commands::get_default_mic_name(*host_)->get<std::string>(),
            default_in->name);

  // One range per device: its own rate as F32, so the rules pick F32 at the native rate.
  auto found = core::find_device_config(*host_, {speakers_desc_, true});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->config.format, platform::SampleFormat::F32);
  EXPECT_EQ(found->config.channels, 2);
}

// The host answers the defaults and devices from what the server's news told it: after each
// change, news comes, and the answers follow the server (a default moved, an output added and
// removed).
TEST_F(Pulse, AfterTheServersNewsTheDefaultsAndDevicesAreTheNewOnes) {
  ASSERT_TRUE(host_->devices().ok());  // connects, and watches from then on
  // Waits until the count exists. Otherwise value_or(0) below could record 0 for a count not yet
  // there, and its first value would pass for news of a change.
  ASSERT_TRUE(pellix_test::eventually([&] { return host_->default_device_changes().has_value(); }));
  const auto previous_default = run("pactl get-default-sink");
  // A destructor puts the default back even when an ASSERT leaves the test early, and it runs
  // before TearDown unloads the sink that was made the default.
  struct Restore {
    std::string sink;
    ~Restore() { (void)std::system(("pactl set-default-sink " + sink).c_str()); }
  } restore{previous_default};
  // `before` has to be read ahead of the change; read afterwards, it could already include the
  // news and the wait would run out.
  auto news_after = [&](std::uint64_t before) {
    return pellix_test::eventually(
        [&] { return host_->default_device_changes().value_or(0) > before; });
  };
  auto lists_output = [&](const std::string& description) {
    auto devices = host_->devices();
    return devices.ok() && std::any_of(devices->begin(), devices->end(), [&](const auto& d) {
             return d->direction() == platform::Direction::output && *d->name() == description;
           });
  };

  auto before = host_->default_device_changes().value_or(0);
  ASSERT_EQ(std::system(("pactl set-default-sink " + speakers_).c_str()), 0);
  EXPECT_TRUE(news_after(before));
  // An output is captured through its monitor source, so its id is the sink's name with ".monitor"
  // added, not the sink's name itself.
  EXPECT_TRUE(pellix_test::eventually([&] {
    auto d = host_->default_output_device();
    return d && d->id() == speakers_ + ".monitor";
  }));

  const std::string added = "pt_added_" + std::to_string(getpid());
  // Read afresh for each change, so that news already counted for the previous one does not
  // satisfy the next wait.
  before = host_->default_device_changes().value_or(0);
  const auto module = run("pactl load-module module-null-sink sink_name=" + added +
                          " sink_properties=device.description=" + added);
  // An empty answer means the module was not loaded, and there would be no index to unload below.
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(news_after(before));
  EXPECT_TRUE(pellix_test::eventually([&] { return lists_output(added); }));
  before = host_->default_device_changes().value_or(0);
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  EXPECT_TRUE(news_after(before));
  EXPECT_TRUE(pellix_test::eventually([&] { return !lists_output(added); }));
}

TEST_F(Pulse, MicStreamDeliversBlocksOfAbout100msAndPauseCorksIt) {
  play_tone_into(feed_);
  auto handle = open({mic_desc_, false});
  auto rx = handle.subscribe();
  ASSERT_TRUE(warm_up(rx)) << "the stream never started";
  // Drops the blocks of the start, whose sizes may be uneven, before the measured second begins.
  collect(rx, 300ms);
  auto blocks = collect(rx, 1000ms);
  // A second of 100 ms blocks is about ten; half of that is enough on a busy machine.
  ASSERT_GE(blocks.size(), 5u);
  std::vector<std::size_t> sizes;
  float peak = 0;
  for (auto& b : blocks) {
    sizes.push_back(b.size());
    for (float s : b) peak = std::max(peak, std::fabs(s));
  }
  // The median keeps a single very short or long block from deciding the result. At 48000 Hz a
  // tenth of a second is 4800 frames, so medians from 2400 to 9600 pass.
  std::sort(sizes.begin(), sizes.end());
  const double tenth = handle.sample_rate() / 10.0;
  const double median = static_cast<double>(sizes[sizes.size() / 2]);
  EXPECT_GE(median, tenth * 0.5) << "median block " << median << " frames at "
                                 << handle.sample_rate();
  EXPECT_LE(median, tenth * 2.0) << "median block " << median << " frames at "
                                 << handle.sample_rate();
  // The tone was made at half volume, so 0.1 leaves room for some loss of level while silence
  // still fails.
  EXPECT_GT(peak, 0.1f) << "the tone did not arrive";

  ASSERT_TRUE(core::pause_stream(handle).ok());
  // Asks the server itself, since a client that merely threw blocks away would also look paused
  // from here.
  EXPECT_NE(run("pactl list source-outputs").find("Corked: yes"), std::string::npos);
  collect(rx, 100ms);  // what was in flight
  // One straggler is allowed; a stream still running would bring about four blocks in 400 ms.
  EXPECT_LE(collect(rx, 400ms).size(), 1u) << "a corked stream delivers nothing";
  ASSERT_TRUE(core::resume_stream(handle).ok());
  EXPECT_GE(collect(rx, 500ms).size(), 2u);
  ASSERT_TRUE(core::stop_stream(handle).ok());
}

// The same kind of handle as for a microphone, but the spec's output flag makes the host read what
// the sink plays. Block sizes are not measured here, so no settling time is needed after the first
// block.
TEST_F(Pulse, LoopbackCapturesWhatTheOutputPlays) {
  play_tone_into(speakers_);
  auto handle = open({speakers_desc_, true});
  auto rx = handle.subscribe();
  ASSERT_TRUE(warm_up(rx)) << "the stream never started";
  auto blocks = collect(rx, 1000ms);
  float peak = 0;
  for (auto& b : blocks)
    for (float s : b) peak = std::max(peak, std::fabs(s));
  EXPECT_GE(blocks.size(), 5u);
  EXPECT_GT(peak, 0.1f);
  ASSERT_TRUE(core::stop_stream(handle).ok());
}

TEST_F(Pulse, UnloadingTheMicrophoneMarksTheStreamDisconnected) {
  play_tone_into(feed_);
  auto handle = open({mic_desc_, false});
  auto rx = handle.subscribe();
  ASSERT_TRUE(warm_up(rx)) << "the stream never started";
  ASSERT_EQ(std::system(("pactl unload-module " + mic_module_).c_str()), 0);
  // The module is already gone; clearing the index keeps TearDown from unloading it a second time.
  mic_module_.clear();
  (void)pellix_test::eventually([&] { return handle.disconnected->load(); });
  EXPECT_TRUE(handle.disconnected->load());
  // Losing a device must leave the recording running, so that it can go on with another device.
  // Pausing is then refused, but stopping still has to succeed for the stream to be cleaned up.
  EXPECT_TRUE(running_->load());
  EXPECT_EQ(core::pause_stream(handle).error(), "Stream is disconnected");
  EXPECT_TRUE(core::stop_stream(handle).ok());
}

// A server that accepts the connection and never answers must not hold the caller.
TEST(PulseHost, AHungServerFailsQueriesWithinTheTimeOut) {
  const auto path =
      std::filesystem::temp_directory_path() / ("pellix_hung_" + std::to_string(getpid()));
  // bind fails on a path that already exists, so a socket file left by an earlier process with
  // this id is removed first.
  std::filesystem::remove(path);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing here calls accept: the kernel completes connections into the backlog, so the client
  // connects and then waits for a reply that never comes.
  ASSERT_EQ(listen(listener, 4), 0);

  auto host = platform::make_pulse_audio_host({.application_name = "Pellix",
                                               .server = "unix:" + path.string(),
                                               .timeout = std::chrono::milliseconds(500)});
  const auto start = std::chrono::steady_clock::now();
  auto name = core::default_input_device_name(*host);
  auto listed = host->devices();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(name.ok());
  // Two queries that each use up the 500 ms take about 1 s together, so the 3 s limit below fails
  // only if a wait ignores the time-out.
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "Timed out waiting for the sound server");
  EXPECT_LT(took, 3s);
  close(listener);
  std::filesystem::remove(path);
}

// The loop thread, where every data callback runs, asks for the audio threads' priority when
// the host is made (no server needed); a caller's own thread asks through the host.
TEST(PulseHost, TheLoopThreadAndTheCallersAudioThreadsAskForPriority) {
  auto priority = std::make_shared<platform::fake::RecordingThreadPriority>();
  auto host = platform::make_pulse_audio_host({.application_name = "Pellix",
                                               .server = "unix:/nonexistent/pulse/native",
                                               .timeout = std::chrono::milliseconds(2000),
                                               .thread_priority = priority});
  // Read without waiting, so the loop thread's request has to be recorded before the factory
  // returns.
  auto raises = priority->raises();
  ASSERT_EQ(raises.size(), 1u);
  EXPECT_EQ(raises[0].name, "pulse-loop");
  EXPECT_NE(raises[0].thread_id, platform::current_thread_id());
  // Linux lists a process's live threads here by kernel id, so this shows that the recorded id
  // belongs to a running thread of this process.
  EXPECT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(raises[0].thread_id)));
  host->raise_audio_thread("pellix-capture");
  raises = priority->raises();
  ASSERT_EQ(raises.size(), 2u);
  EXPECT_EQ(raises[1].name, "pellix-capture");
  EXPECT_EQ(raises[1].thread_id, platform::current_thread_id());
}

}  // namespace

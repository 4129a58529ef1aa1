// Capture streams on the scripted host: the stream thread, its controls, the callbacks and what
// each kind of stream error does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "audio/core.h"
#include "log_capture.h"
#include "platform/fake_audio_host.h"
#include "testing/eventually.h"

namespace {

using namespace std::chrono_literals;
using app_lib::AudioDeviceSpec;
using platform::Direction;
using platform::FakeAudioHost;
using platform::FakeDeviceScript;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::StreamError;
using platform::StreamErrorKind;
namespace core = app_lib::audio_core;

// Gives each test a scripted host with one input and one output, both set as defaults. A test
// opens a handle, waits for the host's side of that stream, then drives it by delivering blocks or
// errors and checks the handle, the receiver and the log. Opening does not wait for play, which
// happens on the stream's own thread, hence the waits before anything is delivered.
class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<FakeAudioHost>();
    auto mic = FakeDeviceScript::input("Mic");
    auto speakers = FakeDeviceScript::output("Speakers");
    host_->set_devices({mic, speakers});
    host_->set_default_input("Mic");
    host_->set_default_output("Speakers");
  }

  // For openings expected to succeed; tests of refused openings call init_audio_stream themselves
  // to look at the error.
  core::AudioStreamHandle open(AudioDeviceSpec spec) {
    auto handle =
        core::init_audio_stream(host_, std::make_shared<const AudioDeviceSpec>(spec), running_);
    EXPECT_TRUE(handle.ok()) << handle.error();
    return std::move(handle).value();
  }
  // `count` is how many streams the host has built by then, the wanted one included, so a test
  // opening its second stream passes 2. The 20 s are just an upper bound and cost nothing when the
  // stream plays at once.
  std::shared_ptr<platform::FakeStream> playing_stream(std::size_t count = 1) {
    auto stream = host_->wait_stream(count, 20s);
    EXPECT_TRUE(stream && stream->wait_playing(20s));
    return stream;
  }
  // Waits until the log has `line` (stream threads log on their own).
  bool wait_for_line(const std::string& line) {
    return pellix_test::eventually([&] { return log_.has(line); });
  }

  // Declared first, hence built before the host and destroyed after it, so lines logged while the
  // other members go away still find the capture in place.
  audio_test::LogCapture log_;
  std::shared_ptr<FakeAudioHost> host_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(Streams, MicBlocksReachASubscriberAsMonoFloats) {
  auto handle = open({"Mic", false});
  EXPECT_EQ(handle.sample_rate(), 48000u);
  // Subscribing comes before delivering, because a block published while nobody is subscribed is
  // not kept for later.
  auto rx = handle.subscribe();
  auto stream = playing_stream();
  EXPECT_FALSE(stream->loopback());
  ASSERT_TRUE(stream->deliver(std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f}));
  auto got = rx.recv_for(20s);
  ASSERT_TRUE(got.ok());
  // Each stereo pair becomes its mean: (0.5 - 0.5) / 2 = 0 and (1 + 1) / 2 = 1. That is also why
  // the log line below speaks of 2 samples for the 4 delivered.
  EXPECT_EQ(got.value->samples, (std::vector<float>{0.0f, 1.0f}));
  EXPECT_TRUE(log_.has(
      "[INFO] [MICROPHONE DEVICE] 'Mic' - Sample rate: 48000Hz, Channels: 2, Format: F32"));
  EXPECT_TRUE(wait_for_line("[DEBUG] Received audio chunk: 2 samples"));
  // The stream thread writes this line after the stream plays, on its own time.
  EXPECT_TRUE(wait_for_line(
      "[INFO] Audio stream started successfully for device: Mic (input) - permission granted"));
  // The publisher carries the audio: it asks for the audio threads' priority.
  EXPECT_EQ(host_->raised_threads(), std::vector<std::string>{"pellix-capture"});

  ASSERT_TRUE(core::stop_stream(handle).ok());
  // Checked with no wait, so stop_stream must not return until the thread has closed the stream. A
  // normal stop sets the disconnected flag as well, which is why the pause further down is refused
  // before anything is sent.
  EXPECT_TRUE(stream->closed());
  EXPECT_TRUE(handle.disconnected->load());
  EXPECT_TRUE(log_.has("[INFO] audio stream stopped and cleaned up"));
  // The thread has gone: a second stop fails to send; pause and resume refuse first.
  EXPECT_EQ(core::stop_stream(handle).error(), "sending on a closed channel");
  EXPECT_EQ(core::pause_stream(handle).error(), "Stream is disconnected");
}

TEST_F(Streams, SixteenBitLoopbackIsConvertedAndBlocksBeforeSubscribingAreNotSeen) {
  auto speakers = FakeDeviceScript::output("Speakers");
  speakers.default_config = StreamConfig{2, 44100, std::nullopt, SampleFormat::I16};
  // An output without any ranges still opens, on its default configuration; an input in the same
  // state is refused, as OpeningFailuresAreReported shows.
  speakers.ranges = std::vector<platform::ConfigRange>{};
  host_->set_devices({speakers});
  auto handle = open({"Speakers", true});
  auto stream = playing_stream();
  EXPECT_TRUE(stream->loopback());
  EXPECT_EQ(stream->config().format, SampleFormat::I16);
  stream->deliver(std::vector<std::int16_t>{1000, 1000});
  // The wait has to come before subscribing. Otherwise the first block might be published after
  // it, and the receiver would get that one instead of the second.
  ASSERT_TRUE(wait_for_line(
      "[DEBUG] Audio channel closed: no receiver is subscribed"));  // published to nobody
  auto rx = handle.subscribe();
  stream->deliver(std::vector<std::int16_t>{-32768, -32768, 16384, 0});
  auto got = rx.recv_for(20s);
  ASSERT_TRUE(got.ok());
  // Samples are divided by 32768 and averaged in pairs: two of -32768 give -1.0, while 16384 and 0
  // give 0.5 and 0, whose mean is 0.25.
  EXPECT_EQ(got.value->samples, (std::vector<float>{-1.0f, 0.25f}));
  EXPECT_TRUE(log_.has(
      "[INFO] [SYSTEM AUDIO DEVICE] 'Speakers' - Sample rate: 44100Hz, Channels: 2, Format: I16"));
  // The default input configuration is a matter for microphones; opening an output must not query
  // it or log about it.
  EXPECT_FALSE(log_.contains("Default input config"));
  EXPECT_TRUE(wait_for_line("[DEBUG] Audio channel closed: no receiver is subscribed"));
  EXPECT_FALSE(log_.contains("Received audio chunk"));  // loopback blocks are not logged
}

TEST_F(Streams, PauseAndResumeGoThroughTheStreamThread) {
  auto handle = open({"Mic", false});
  auto stream = playing_stream();
  ASSERT_TRUE(core::pause_stream(handle).ok());
  // No wait here: pause_stream returns once the stream thread has carried the command out, not
  // when it has merely been sent.
  EXPECT_FALSE(stream->playing());
  EXPECT_FALSE(stream->deliver(std::vector<float>{1.0f, 1.0f}));
  ASSERT_TRUE(core::pause_stream(handle).ok());  // pausing again asks the host again
  // Counts calls to the host rather than changes of state, so a repeated pause is passed on and
  // not swallowed.
  EXPECT_EQ(stream->pause_calls(), 2);
  ASSERT_TRUE(core::resume_stream(handle).ok());
  EXPECT_TRUE(stream->playing());

  // Each scripted failure applies to the next call. The host's text comes back to the caller
  // behind a prefix and is logged as well, and the thread survives both failures, as the final
  // stop shows.
  stream->fail_next_pause({StreamErrorKind::busy, "device busy"});
  EXPECT_EQ(core::pause_stream(handle).error(), "Failed to pause stream: device busy");
  stream->fail_next_play({StreamErrorKind::other, "gone"});
  EXPECT_EQ(core::resume_stream(handle).error(), "Failed to resume stream: gone");
  EXPECT_TRUE(log_.has("[ERROR] failed to pause stream: device busy"));
  EXPECT_TRUE(log_.has("[ERROR] failed to resume stream: gone"));
  EXPECT_TRUE(core::stop_stream(handle).ok());
}

// The kind decides, never the words: a text that reads like another kind changes nothing.
TEST_F(Streams, StreamErrorKindsDecideBetweenSwitchingTheDeviceAndStoppingTheRecording) {
  struct Case {
    StreamError error;
    // The first is the handle's flag, which asks for another device while the recording goes on;
    // the second means that running_ is cleared and the whole recording ends. No kind sets both,
    // and the last three set neither and are just logged.
    bool disconnected, stops_recording;
    std::string line;
  };
  const Case cases[] = {
      {{StreamErrorKind::device_lost,
        "The requested device is no longer available (Entity killed)"},
       true,
       false,
       "[WARN] audio device Mic (input) disconnected. marking for device switch."},
      {{StreamErrorKind::device_lost, "gone"},
       true,
       false,
       "[WARN] audio device Mic (input) disconnected. marking for device switch."},
      {{StreamErrorKind::permission_denied, "refused by policy"},
       false,
       true,
       "[ERROR] Permission denied for audio device Mic (input). Please check microphone "
       "permissions."},
      {{StreamErrorKind::access_denied, "Access denied"},
       false,
       true,
       "[ERROR] Permission denied for audio device Mic (input). Please check microphone "
       "permissions."},
      {{StreamErrorKind::busy, "Device or resource busy"},
       false,
       false,
       "[ERROR] an error occurred on the audio stream: Device or resource busy"},
      {{StreamErrorKind::format_not_supported, "Not supported"},
       false,
       false,
       "[ERROR] an error occurred on the audio stream: Not supported"},
      {{StreamErrorKind::other, "The requested device is no longer available, access denied"},
       false,
       false,
       "[ERROR] an error occurred on the audio stream: The requested device is no longer "
       "available, access denied"},
  };
  // The host keeps counting over the whole loop, so each case waits for its own stream and not for
  // one closed in an earlier round.
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::stream_error_kind_name(c.error.kind)) + ": " + c.error.text);
    // The permission cases clear this shared flag; without the reset the cases after them would
    // start with the recording already stopped.
    running_->store(true);
    auto handle = open({"Mic", false});
    auto stream = playing_stream(++opened);
    stream->fail(c.error);
    // Both flags are read straight after fail(), so the error callback must have run to its end by
    // the time that call returns.
    EXPECT_EQ(handle.disconnected->load(), c.disconnected);
    EXPECT_EQ(running_->load(), !c.stops_recording);
    EXPECT_TRUE(log_.has(c.line));
    if (c.disconnected) {
      EXPECT_EQ(core::pause_stream(handle).error(), "Stream is disconnected");
      EXPECT_TRUE(log_.has("[INFO] Stream is already disconnected, cannot pause"));
    }
    // Stopping has to work after each kind of error, since even a disconnected stream still has a
    // thread to end.
    EXPECT_TRUE(core::stop_stream(handle).ok());
  }
}

TEST_F(Streams, PermissionDeniedAtPlayEndsTheThreadWithItsLines) {
  auto mic = FakeDeviceScript::input("Mic");
  mic.play_error = StreamError{StreamErrorKind::permission_denied, "Refused by the sound server"};
  host_->set_devices({mic});
  auto handle = open({"Mic", false});
  // Waits for the last of the three lines, so the two checked below must already be in the log and
  // need no wait.
  ASSERT_TRUE(
      wait_for_line("[ERROR] User needs to grant microphone/audio permissions in system settings"));
  EXPECT_TRUE(
      log_.has("[ERROR] failed to play stream for Mic (input): Refused by the sound server"));
  EXPECT_TRUE(
      log_.has("[ERROR] PERMISSION DENIED: Audio permission was denied for device: Mic (input)"));
  // The stream was built and refused to play, so playing_stream() would wait in vain; it is taken
  // from the host's list instead.
  ASSERT_TRUE(host_->streams().at(0)->wait_closed(20s));
  // Joining makes sure the thread and its end of the control channel are gone before the channel
  // is tried.
  ASSERT_TRUE(core::join_capture_thread(handle.thread).ok());
  // The handle stays; its thread is gone.
  EXPECT_EQ(core::pause_stream(handle).error(), "Stream control channel is closed");
  EXPECT_TRUE(log_.contains("[ERROR] Failed to send pause command to stream: "));
  // The thread ended by itself and left the disconnected flag unset, so pause gets past that check
  // and fails on sending. After stop_stream, by contrast, pause answers "Stream is disconnected".
  EXPECT_EQ(core::stop_stream(handle).error(), "sending on a closed channel");
}

TEST_F(Streams, PlayFailuresAreToldApartByKind) {
  struct Case {
    StreamError error;
    std::string line;
  };
  const Case cases[] = {
      {{StreamErrorKind::busy, "Device or resource busy"},
       "[ERROR] Device is busy. Another application might be using it"},
      {{StreamErrorKind::access_denied, "Access denied"},
       "[ERROR] ACCESS DENIED: Cannot access audio device: Mic (input)"},
      // Words of another kind do not move an error out of its own.
      {{StreamErrorKind::other, "permission busy access"},
       "[ERROR] Unknown error starting stream: permission busy access"},
      {{StreamErrorKind::device_lost, "No such entity"},
       "[ERROR] Unknown error starting stream: No such entity"},
      {{StreamErrorKind::format_not_supported, "Not supported"},
       "[ERROR] Unknown error starting stream: Not supported"},
  };
  for (const auto& c : cases) {
    auto mic = FakeDeviceScript::input("Mic");
    mic.play_error = c.error;
    host_->set_devices({mic});
    // Opening succeeds even though playing will fail: the failure happens on the stream thread and
    // shows in the log, not in the returned handle.
    auto handle = open({"Mic", false});
    EXPECT_TRUE(wait_for_line(c.line)) << c.error.text;
  }
  // None of the cases has the permission_denied kind, so this line must be absent even though one
  // text contains the word "permission".
  EXPECT_FALSE(log_.contains("PERMISSION DENIED"));
}

TEST_F(Streams, UnsupportedFormatsEndTheThreadBeforeTheHostIsAsked) {
  for (auto format : {SampleFormat::U8, SampleFormat::I32}) {
    auto mic = FakeDeviceScript::input("Mic");
    mic.default_config = StreamConfig{1, 48000, std::nullopt, format};
    auto speakers = FakeDeviceScript::output("Speakers");
    speakers.ranges = std::vector<platform::ConfigRange>{{2, 48000, 48000, std::nullopt, format}};
    host_->set_devices({mic, speakers});
    const std::string name(platform::sample_format_name(format));
    {
      auto handle = open({"Mic", false});
      EXPECT_TRUE(wait_for_line(
          "[ERROR] Failed to create audio stream: Unsupported sample format: " + name));
      // The join ends this thread's logging, so the count of lines further down cannot change
      // while it is taken.
      ASSERT_TRUE(core::join_capture_thread(handle.thread).ok());
      EXPECT_EQ(core::stop_stream(handle).error(), "sending on a closed channel");
    }
    {
      auto handle = open({"Speakers", true});
      EXPECT_TRUE(wait_for_line(
          "[WARN] Loopback failed, using fallback: Unsupported sample format for loopback: " +
          name));
      ASSERT_TRUE(core::join_capture_thread(handle.thread).ok());
      auto lines = log_.lines();
      // One line is from the microphone above, the other from the plain stream tried after
      // loopback was refused, which rejects the format too. The format's name is part of the line,
      // so the other round of the loop does not add to the count.
      EXPECT_EQ(
          std::count(lines.begin(), lines.end(),
                     "[ERROR] Failed to create audio stream: Unsupported sample format: " + name),
          2);
    }
  }
  // Zero over all four openings: an unsupported format is turned down before any stream is
  // requested, the loopback fallback included.
  EXPECT_EQ(host_->build_calls(), 0);
}

TEST_F(Streams, LoopbackFailureFallsBackToAPlainStreamAndBuildFailuresAreWrapped) {
  auto speakers = FakeDeviceScript::output("Speakers");
  speakers.loopback_error = "no loopback here";
  auto mic = FakeDeviceScript::input("Mic");
  mic.build_error = "refused";
  host_->set_devices({mic, speakers});
  auto out = open({"Speakers", true});
  auto stream = playing_stream();
  // The stream plays, but as an ordinary one: the fallback gives up loopback and not the
  // recording.
  EXPECT_FALSE(stream->loopback());
  EXPECT_TRUE(
      log_.has("[WARN] Loopback failed, using fallback: Monitor stream failed: no loopback here"));
  auto in = open({"Mic", false});
  // Each layer puts its own words in front, and the host's "refused" stays readable at the end.
  EXPECT_TRUE(wait_for_line(
      "[ERROR] Failed to create audio stream: Failed to build F32 input stream: refused"));
  EXPECT_TRUE(core::stop_stream(out).ok());
}

TEST_F(Streams, OpeningFailuresAreReported) {
  auto mic = FakeDeviceScript::input("Mic");
  // The list is present but empty, which is an error of its own and differs from the device not
  // being found, tested next.
  mic.ranges = std::vector<platform::ConfigRange>{};
  host_->set_devices({mic});
  auto no_ranges = core::init_audio_stream(
      host_, std::make_shared<const AudioDeviceSpec>(AudioDeviceSpec{"Mic", false}), running_);
  ASSERT_FALSE(no_ranges.ok());
  EXPECT_EQ(no_ranges.error(), "No supported input configurations available for device: Mic");

  host_->set_devices({});
  auto none = core::init_audio_stream(
      host_, std::make_shared<const AudioDeviceSpec>(AudioDeviceSpec{"Mic", false}), running_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "Failed to initialize audio device: Device not found or no compatible configuration "
            "available: Mic");
  EXPECT_TRUE(log_.contains("[ERROR] Failed to get device and config: "));

  // A default input configuration that cannot be read is only reported.
  mic.default_config = base::Err(std::string("no mix format"));
  // With the default unreadable, this range is what the configuration can be taken from, so the
  // opening succeeds after an error and a warning in the log.
  mic.ranges =
      std::vector<platform::ConfigRange>{{1, 48000, 48000, std::nullopt, SampleFormat::F32}};
  host_->set_devices({mic});
  auto opened = open({"Mic", false});
  EXPECT_TRUE(log_.has("[ERROR] Failed to get default input config: no mix format"));
  EXPECT_TRUE(log_.has("[WARN] Continuing with custom config despite default config error"));
  EXPECT_TRUE(core::stop_stream(opened).ok());
}

TEST_F(Streams, DroppingTheHandleClosesTheStreamWithoutTheStopLine) {
  // Held outside the inner scope so that the stream can still be asked about after the handle is
  // gone.
  std::shared_ptr<platform::FakeStream> stream;
  {
    auto handle = open({"Mic", false});
    stream = playing_stream();
  }
  // Read with no wait, so the handle's destructor must close the stream before it returns. The
  // line about stopping belongs to an explicit stop_stream, and its absence tells the two endings
  // apart.
  EXPECT_TRUE(stream->closed());
  EXPECT_FALSE(log_.has("[INFO] audio stream stopped and cleaned up"));
}

TEST_F(Streams, BlocksDeliveredBeforeStopAreAllPublished) {
  auto handle = open({"Mic", false});
  auto rx = handle.subscribe();
  auto stream = playing_stream();
  std::vector<float> block(480, 0.25f);
  // Nothing is read until after the stop, so the blocks pile up on their way to the subscriber,
  // and a limit below 1000 anywhere on that way would show as a loss.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(stream->deliver(block));
  ASSERT_TRUE(core::stop_stream(handle).ok());
  std::size_t received = 0;
  while (rx.try_recv().ok()) ++received;
  // try_recv does not wait, so the count is complete only if stop_stream publishes what is still
  // queued before it returns.
  EXPECT_EQ(received, 1000u);
}

TEST(JoinCaptureThread, AnEmptySlotIsOkAndAThrowingThreadIsReported) {
  auto slot = std::make_shared<core::JoinSlot>();
  EXPECT_TRUE(core::join_capture_thread(slot).ok());
  // The flag is set by hand because an exception leaving a std::thread would terminate the
  // process. The lambda holds its own copy of the flag's pointer and does not depend on the slot
  // while it runs.
  slot->thread.emplace([flag = slot->ended_abnormally] { flag->store(true); });
  EXPECT_EQ(core::join_capture_thread(slot).error(), "failed to join stream thread");
  // The slot is emptied even when the join reports a failure, so the error is told once and the
  // thread is not joined twice.
  EXPECT_FALSE(slot->thread.has_value());
  EXPECT_TRUE(core::join_capture_thread(slot).ok());  // a second join finds nothing
}

}  // namespace

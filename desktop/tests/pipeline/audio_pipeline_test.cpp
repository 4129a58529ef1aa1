// The pipeline driver on its own thread over scripted streams: pause and resume, back-pressure,
// lags, device switches that fail, capture loss, the final chunk, generations, and (under
// ThreadSanitizer) an end racing a switch and a stop.
#include "services/recording_service/audio_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "commands/recording_devices.h"
#include "pipeline/fake_streams.h"
#include "testing/eventually.h"

namespace {

using namespace app_lib;
using namespace app_lib::recording_service;
using namespace pipeline_test;
using namespace std::chrono_literals;

using pellix_test::eventually;

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> list;
  std::vector<std::vector<float>> failed;
  std::vector<std::pair<CaptureStage, bool>> teardowns;
  std::vector<CaptureSource> degraded;
  std::vector<std::string> crumbs;
  std::vector<nlohmann::json> named(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (auto& [n, p] : list)
      if (n == name) out.push_back(p);
    return out;
  }
  std::size_t failed_count() {
    std::lock_guard lock(mutex);
    return failed.size();
  }
};

// Records the chunks the pipeline could not hand to the sender, with their samples.
class FakeSink final : public ChunkSink {
 public:
  explicit FakeSink(Events& events) : events_(events) {}
  void write_ahead(std::uint64_t, AudioChunk&) override {}
  void keep_chunk(std::uint64_t, AudioChunk chunk) override {
    std::lock_guard lock(events_.mutex);
    events_.failed.push_back(std::move(chunk.samples));
  }
  bool journal(std::uint64_t, std::span<const float>, bool) override { return true; }

 private:
  Events& events_;
};

// Records the events, the teardowns and the capture sentinel's reports.
class FakeEvents final : public PipelineEvents {
 public:
  explicit FakeEvents(Events& events) : events_(events) {}
  void emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lock(events_.mutex);
    events_.list.emplace_back(name, payload);
  }
  void capture_failed(CaptureStage stage, bool discard) override {
    std::lock_guard lock(events_.mutex);
    events_.teardowns.emplace_back(stage, discard);
  }
  void report_capture_degraded(CaptureSource source) override {
    std::lock_guard lock(events_.mutex);
    events_.degraded.push_back(source);
  }
  void add_capture_breadcrumb(const std::string& message) override {
    std::lock_guard lock(events_.mutex);
    events_.crumbs.push_back(message);
  }

 private:
  Events& events_;
};

struct Fixture {
  explicit Fixture(std::size_t chunk_capacity = kChunkChannelCapacity, bool manual = false) {
    auto [tx, rx] = base::make_channel<AudioChunk>(chunk_capacity);
    chunk_rx.emplace(std::move(rx));
    {
      auto g = state->recording_state->write();
      g->is_recording = true;
      g->generation = 7;
    }
    mic = streams->make_stream("Mic", false, 48'000);
    system = streams->make_stream("Speakers", true, 48'000);
    args.state = state;
    args.generation = 7;
    args.streams = streams;
    args.mic_stream = mic;
    args.system_stream = system;
    args.mic_rx = mic->subscribe();
    args.system_rx = system->subscribe();
    args.running = running;
    args.chunk_tx.emplace(std::move(tx));
    if (manual) args.clock = clock;
    args.sink = std::make_shared<FakeSink>(events);
    args.events = std::make_shared<FakeEvents>(events);
  }
  ~Fixture() {
    running->store(false);
    if (thread.joinable()) thread.join();
  }
  void start() { thread = spawn_audio_pipeline(std::move(args)); }
  void stop() {
    {
      auto g = state->recording_state->write();
      g->is_finalizing = true;
    }
    running->store(false);
    thread.join();
  }
  // One second of audio on both sources (100 blocks of 10 ms at 48 kHz).
  void second(float mic_value, float system_value, std::shared_ptr<FakeStream> m = nullptr) {
    auto& mic_s = m ? m : mic;
    for (int i = 0; i < 100; ++i) {
      mic_s->publish(std::vector<float>(480, mic_value));
      system->publish(std::vector<float>(480, system_value));
    }
  }
  // One second whose first blocks the pipeline places before the rest arrive. On a clock that
  // stands still, blocks that arrive together are placed by how many there are, so the two
  // sources start at one place only when each begins with one block.
  void second_in_step(float mic_value, float system_value) {
    mic->publish(std::vector<float>(480, mic_value));
    system->publish(std::vector<float>(480, system_value));
    ASSERT_TRUE(eventually([&] { return mic->held() == 0 && system->held() == 0; }));
    // The mix after both arrived has placed them.
    const auto mixes = pipeline_counters().mix_stages.load();
    ASSERT_TRUE(eventually([&] { return pipeline_counters().mix_stages.load() >= mixes + 2; }));
    for (int i = 1; i < 100; ++i) {
      mic->publish(std::vector<float>(480, mic_value));
      system->publish(std::vector<float>(480, system_value));
    }
  }
  std::vector<AudioChunk> drain_chunks() {
    std::vector<AudioChunk> out;
    while (true) {
      auto r = chunk_rx->try_recv();
      if (!r.ok()) break;
      out.push_back(std::move(*r.value));
    }
    return out;
  }
  std::size_t streamed(const std::vector<AudioChunk>& chunks) {
    std::size_t n = 0;
    for (auto& c : chunks) n += c.samples.size();
    return n;
  }

  std::shared_ptr<AppState> state = AppState::create();
  std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
  std::shared_ptr<FakeStream> mic, system;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::optional<base::Receiver<AudioChunk>> chunk_rx;
  PipelineArgs args;
  Events events;
  std::thread thread;
};

TEST(AudioPipeline, PauseMidChunkResumeThenStopWhilePaused) {
  // The virtual clock stands still, so that where each source's blocks are placed does not depend
  // on how fast this machine hands them over.
  Fixture f(kChunkChannelCapacity, true);
  f.start();
  auto processed = [] { return pipeline_counters().processed.load(); };
  const auto before = processed();
  // The converter holds back up to 40 ms until the pause mixes them out.
  auto near = [&](std::uint64_t want) {
    const auto got = processed() - before;
    return got + 650 >= want && got <= want + 2;
  };
  f.second_in_step(0.5f, 0.5f);
  ASSERT_TRUE(eventually([&] { return near(16'000); }));
  f.state->recording_state->write()->is_paused = true;
  ASSERT_TRUE(eventually([&] { return f.mic->pauses == 1 && f.system->pauses == 1; }));
  f.state->recording_state->write()->is_paused = false;
  // The resume subscribes afresh; what was published before that is not part of the recording.
  ASSERT_TRUE(
      eventually([&] { return f.mic->subscriptions == 2 && f.system->subscriptions == 2; }));
  f.second_in_step(0.5f, 0.5f);
  ASSERT_TRUE(eventually([&] { return near(32'000); }));
  f.state->recording_state->write()->is_paused = true;
  ASSERT_TRUE(eventually([&] { return f.mic->pauses == 2; }));
  f.stop();
  EXPECT_EQ(f.mic->pauses, 2);
  auto chunks = f.drain_chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].is_final);
  // Audio from both sides of the pause, 16,000 samples a second, nothing cut at the pause.
  EXPECT_NEAR(static_cast<double>(chunks[0].samples.size()), 32'000.0, 4.0);
  EXPECT_NEAR(chunks[0].samples[8'000], 0.5f, 1e-3f);
  EXPECT_NEAR(chunks[0].samples[24'000], 0.5f, 1e-3f);
  EXPECT_TRUE(f.chunk_rx->recv_for(10ms).status == base::RecvStatus::closed);
}

TEST(AudioPipeline, BackPressurePast2sGoesToTheFailedChunkQueue) {
  Fixture f(1);
  f.start();
  for (int s = 0; s < 61; ++s) f.second(0.25f, 0.25f);  // two chunks and a bit
  // The first chunk fills the channel; nobody reads, so the second waits 2 s and is queued.
  ASSERT_TRUE(eventually([&] { return f.events.failed_count() == 1; }, 10s));
  EXPECT_EQ(f.events.failed[0].size(), CHUNK_SAMPLES);
  auto first = f.chunk_rx->recv_for(1s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value->samples.size(), CHUNK_SAMPLES);
  f.stop();  // the final hand-over waits for room, which there is now
  auto rest = f.drain_chunks();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0].is_final);
}

TEST(AudioPipeline, FinalChunkToAClosedChannelIsQueuedNotDropped) {
  Fixture f(kChunkChannelCapacity, true);  // placement independent of the machine's speed
  f.start();
  const auto before = pipeline_counters().processed.load();
  f.second_in_step(0.5f, 0.5f);
  // Less what the converter holds until the stop.
  ASSERT_TRUE(eventually([&] { return pipeline_counters().processed.load() - before >= 15'350; }));
  f.chunk_rx.reset();  // the chunk sender has gone
  f.stop();
  std::lock_guard lock(f.events.mutex);
  ASSERT_EQ(f.events.failed.size(), 1u);
  EXPECT_NEAR(static_cast<double>(f.events.failed[0].size()), 16'000.0, 4.0);
}

TEST(AudioPipeline, AStopRightAfterTheAudioKeepsAllOfIt) {
  Fixture f(kChunkChannelCapacity, true);
  f.start();
  f.second_in_step(0.5f, 0.5f);
  f.stop();  // before the pipeline has mixed, or even received, most of it
  auto chunks = f.drain_chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].is_final);
  EXPECT_NEAR(static_cast<double>(chunks[0].samples.size()), 16'000.0, 4.0);
  EXPECT_NEAR(chunks[0].samples[15'000], 0.5f, 1e-3f);
  // The pipeline's thread carries the audio: it asked for the audio threads' priority.
  EXPECT_EQ(f.streams->raised_threads(), std::vector<std::string>{"audio-pipeline"});
}

TEST(AudioPipeline, LagTakesAFreshSubscription) {
  Fixture f;
  // A receiver that fell a whole broadcast behind.
  auto small = std::make_shared<base::BroadcastSender<CaptureBlock>>(64);
  class SmallStream final : public PipelineStream {
   public:
    explicit SmallStream(std::shared_ptr<base::BroadcastSender<CaptureBlock>> tx)
        : tx_(std::move(tx)) {}
    std::uint32_t sample_rate() const override { return 48'000; }
    bool is_output() const override { return false; }
    CaptureReceiver subscribe() override { return tx_->subscribe(); }
    bool disconnected() const override { return false; }
    void mark_disconnected() override {}
    std::shared_ptr<base::BroadcastSender<CaptureBlock>> tx_;
  };
  auto stream = std::make_shared<SmallStream>(small);
  f.args.mic_stream = stream;
  f.args.mic_rx = stream->subscribe();
  for (int i = 0; i < 100; ++i) small->send(std::vector<float>(480, 0.9f));
  const auto lags_before = pipeline_counters().mic_lags.load();
  f.start();
  ASSERT_TRUE(eventually([&] { return pipeline_counters().mic_lags.load() == lags_before + 1; }));
  // The fresh receiver sees what is published from now on.
  // In batches the pipeline takes before the next, so that it never falls behind again.
  for (int batch = 0; batch < 10; ++batch) {
    for (int i = 0; i < 10; ++i) {
      small->send(std::vector<float>(480, 0.9f));
      f.system->publish(std::vector<float>(480, 0.0f));
    }
    ASSERT_TRUE(eventually([&] { return small->held() == 0 && f.system->held() == 0; }));
  }
  ASSERT_TRUE(
      eventually([&] { return f.state->recording_state->read()->last_audio_at.has_value(); }));
  f.stop();
  auto chunks = f.drain_chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(std::any_of(chunks[0].samples.begin(), chunks[0].samples.end(),
                          [](float v) { return std::abs(v - 0.7f * 0.9f) < 1e-3f; }));
}

// Waits until the pipeline has run `n` whole iterations from now: whatever it decides at the
// present (virtual) time, it has decided. Counted by its mix stage, one an iteration.
bool ran_iterations(std::uint64_t n) {
  const auto from = pipeline_counters().mix_stages.load();
  return eventually([&] { return pipeline_counters().mix_stages.load() >= from + n + 1; });
}

TEST(AudioPipeline, SwitchToADeviceThatCannotOpenKeepsTheOtherSourceFlowing) {
  Fixture f(kChunkChannelCapacity, true);
  f.streams->unopenable = {"Broken", "Default Mic"};
  f.start();
  auto args = DeviceSwitchArgs{std::string("Broken (input)"), std::nullopt};
  ASSERT_TRUE(switch_recording_devices(*f.state, *f.streams, args).ok());
  ASSERT_TRUE(eventually([&] { return f.streams->opened().size() == 1; }));
  // System audio alone reaches the streaming buffer at full scale meanwhile.
  for (int i = 0; i < 100; ++i) f.system->publish(std::vector<float>(480, 0.4f));
  ASSERT_TRUE(ran_iterations(3));
  EXPECT_EQ(f.streams->opened().size(), 1u);  // the reopen waits 1 s
  f.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return f.streams->opened().size() == 2; }));
  EXPECT_EQ(f.streams->opened(), (std::vector<std::string>{"Broken", "Default Mic"}));
  f.clock->advance(1s);
  ASSERT_TRUE(ran_iterations(3));
  EXPECT_EQ(f.streams->opened().size(), 2u);  // then 2 s
  f.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return f.streams->opened().size() == 3; }));
  f.stop();
  auto chunks = f.drain_chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_GE(chunks[0].samples.size(), 15'000u);
  // The microphone never delivered: the system audio is at full scale (past the filter's
  // first and last few samples).
  for (std::size_t i = 100; i + 100 < chunks[0].samples.size(); ++i)
    ASSERT_NEAR(chunks[0].samples[i], 0.4f, 1e-3f) << i;
  EXPECT_EQ(f.state->recording_state->read()->active_mic_name, "Broken");
  EXPECT_FALSE(f.state->recording_state->read()->device_switch_pending);
}

TEST(AudioPipeline, SwitchReplacesTheStreamAndFollowsItsRate) {
  Fixture f;
  f.streams->rates["USB Mic"] = 16'000;
  f.start();
  ASSERT_TRUE(
      switch_recording_devices(*f.state, *f.streams, {std::string("USB Mic (input)"), std::nullopt})
          .ok());
  ASSERT_TRUE(eventually([&] {
    return f.streams->latest("USB Mic") != nullptr &&
           !f.state->recording_state->read()->device_switch_pending;
  }));
  EXPECT_EQ(f.mic->stops, 1);
  auto usb = f.streams->latest("USB Mic");
  for (int i = 0; i < 100; ++i) {
    usb->publish(std::vector<float>(160, 1.0f));
    f.system->publish(std::vector<float>(480, 0.0f));
  }
  ASSERT_TRUE(eventually([&] { return usb->held() == 0 && f.system->held() == 0; }));
  f.stop();
  auto chunks = f.drain_chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_GE(chunks[0].samples.size(), 15'000u);
  // The new microphone's second at its own rate: a second of it (taken as 48 kHz it would be a
  // third of that), at 0.7 beside the silent system audio, wherever the two sources, placed by
  // arrival, begin against each other (where it is alone it enters at full scale).
  const auto heard = std::count_if(chunks[0].samples.begin(), chunks[0].samples.end(),
                                   [](float v) { return v > 0.5f; });
  EXPECT_NEAR(static_cast<double>(heard), 16'000.0, 400.0);
  EXPECT_NEAR(chunks[0].samples[chunks[0].samples.size() / 2], 0.7f, 1e-3f);
}

// A change of the default output moves the system audio capture as soon as the host's news
// of it comes, on a clock that stands still; two outputs of one name are told apart by id. A
// host without news is asked on the clock's schedule, and a user's waiting request wins.
TEST(AudioPipeline, ADefaultOutputChangeIsFollowedOnTheHostsNews) {
  struct Case {
    const char* what;
    bool news;
    const char* new_id;
    bool user_request;
    bool followed;
  };
  for (const auto& c : {Case{"the other of two twins", true, "twin_b.monitor", false, true},
                        Case{"news without a change", true, "twin_a.monitor", false, false},
                        Case{"a host without news", false, "twin_b.monitor", false, true},
                        Case{"a user's request waiting", true, "twin_b.monitor", true, true}}) {
    SCOPED_TRACE(c.what);
    Fixture f(kChunkChannelCapacity, true);
    f.streams->default_output_name = "Twin";
    f.streams->default_output_id = "twin_a.monitor";
    f.system = f.streams->make_stream("Twin", true, 48'000, "twin_a.monitor");
    f.args.system_stream = f.system;
    f.args.system_rx = f.system->subscribe();
    if (c.news) f.streams->announce_default_change();
    f.start();
    // The first look notes the default the recording started on.
    ASSERT_TRUE(eventually([&] { return f.streams->default_output_looks.load() >= 1; }));
    if (c.user_request) {
      f.state->audio_state->write()->pending_system_device = f.streams->device("Desk", true);
    }
    f.streams->change_default_output("Twin", c.new_id);
    if (c.news) {
      f.streams->announce_default_change();
    } else {
      ASSERT_TRUE(ran_iterations(3));
      EXPECT_EQ(f.streams->default_output_looks.load(), 1);
      f.clock->advance(DEFAULT_DEVICE_CHECK_INTERVAL);
    }
    ASSERT_TRUE(eventually([&] { return f.streams->default_output_looks.load() >= 2; }));
    if (c.user_request) f.state->recording_state->write()->device_switch_pending = true;
    if (!c.followed) {
      ASSERT_TRUE(ran_iterations(3));
      EXPECT_TRUE(f.streams->opened().empty());
      EXPECT_EQ(f.system->stops, 0);
      continue;
    }
    ASSERT_TRUE(eventually([&] {
      return !f.streams->opened().empty() &&
             !f.state->recording_state->read()->device_switch_pending;
    }));
    EXPECT_EQ(f.streams->opened(), (std::vector<std::string>{c.user_request ? "Desk" : "Twin"}));
    EXPECT_EQ(f.system->stops, 1);
    if (!c.user_request) {
      EXPECT_EQ(f.streams->latest("Twin")->device_id(), "twin_b.monitor");
    }
  }
}

// A switch of the system audio while the old stream's last fragment is still on its way (on a
// clock that moves only when told): the old stream runs on until it has delivered up to where
// the new one's capture begins, and the two are joined there, with no silence between them and
// no time twice.
TEST(AudioPipeline, ASwitchKeepsTheOldStreamsLastFragmentAndJoinsWhereTheNewOneBegins) {
  Fixture f(kChunkChannelCapacity, true);
  const auto t0 = f.clock->steady_now();
  // 10 ms blocks captured from `from_ms` to `to_ms`.
  auto deliver = [&](FakeStream& s, int from_ms, int to_ms, float value) {
    for (int ms = from_ms; ms < to_ms; ms += 10)
      s.publish(std::vector<float>(480, value), t0 + std::chrono::milliseconds(ms));
  };
  std::shared_ptr<FakeStream> desk;
  // Up to `to_ms`, 100 ms at a time as captured: the microphone silent, the system audio at 0.4
  // on the old stream or 0.8 on the new one.
  auto run_to = [&](int from_ms, int to_ms) {
    for (int ms = from_ms; ms < to_ms; ms += 100) {
      deliver(*f.mic, ms, ms + 100, 0.0f);
      deliver(desk ? *desk : *f.system, ms, ms + 100, desk ? 0.8f : 0.4f);
      f.clock->advance(100ms);
      ASSERT_TRUE(ran_iterations(2));
    }
  };
  f.start();
  run_to(0, 2'000);
  f.state->audio_state->write()->pending_system_device = f.streams->device("Desk", true);
  f.state->recording_state->write()->device_switch_pending = true;
  ASSERT_TRUE(eventually([&] { return f.streams->latest("Desk") != nullptr; }));
  desk = f.streams->latest("Desk");
  // The new stream captures from 2.05 s; the old one's fragment up to 2.3 s comes after.
  deliver(*f.mic, 2'000, 2'300, 0.0f);
  deliver(*desk, 2'050, 2'300, 0.8f);
  f.clock->advance(300ms);
  ASSERT_TRUE(ran_iterations(3));
  EXPECT_EQ(f.system->stops, 0);
  deliver(*f.system, 2'000, 2'300, 0.4f);
  ASSERT_TRUE(eventually([&] { return f.system->stops.load() == 1; }));
  run_to(2'300, 4'000);
  f.stop();
  std::vector<float> out;
  for (auto& c : f.drain_chunks()) out.insert(out.end(), c.samples.begin(), c.samples.end());
  ASSERT_NEAR(static_cast<double>(out.size()) / 16'000.0, 4.0, 0.01);
  // The old stream's audio to 2.05 s, the new one's from there (the converters' few samples of
  // transition aside).
  for (std::size_t i = 1'600; i + 1'600 < out.size(); ++i) {
    if (i > 32'780 - 20 && i < 32'800 + 20) continue;
    ASSERT_NEAR(out[i], SYSTEM_MIX_GAIN * (i < 32'800 ? 0.4f : 0.8f), 2e-3f) << i;
  }
  EXPECT_EQ(f.streams->opened(), (std::vector<std::string>{"Desk"}));
}

// While the system audio follows the default output, the other outputs are listened to: what
// one delivered before the news of a move to it (a sink renders ahead at the move, before a
// stream opened then could connect) is kept from the moment the change was seen, the old
// stream's audio up to there, and the output left behind is listened to on.
TEST(AudioPipeline, AMoveToAnOutputListenedToKeepsWhatItCapturedFromTheChangeOn) {
  Fixture f(kChunkChannelCapacity, true);
  const auto t0 = f.clock->steady_now();
  f.streams->default_output_name = "Twin";
  f.streams->default_output_id = "twin_a.monitor";
  f.streams->output_list = {{"Twin", "twin_a.monitor"}, {"Twin", "twin_b.monitor"}};
  f.system = f.streams->make_stream("Twin", true, 48'000, "twin_a.monitor");
  f.args.system_stream = f.system;
  f.args.system_rx = f.system->subscribe();
  f.streams->announce_default_change();
  auto deliver = [&](FakeStream& s, int from_ms, int to_ms, float value) {
    for (int ms = from_ms; ms < to_ms; ms += 10)
      s.publish(std::vector<float>(480, value), t0 + std::chrono::milliseconds(ms));
  };
  f.start();
  ASSERT_TRUE(eventually([&] { return f.streams->latest("Twin") != f.system; }));
  const auto b = f.streams->latest("Twin");
  EXPECT_EQ(b->device_id(), "twin_b.monitor");
  EXPECT_EQ(f.streams->opened(), (std::vector<std::string>{"Twin"}));
  // The first output plays 0.4, the second 0.8; at 2 s the second renders 200 ms ahead, before
  // the news comes.
  for (int ms = 0; ms < 2'000; ms += 100) {
    deliver(*f.mic, ms, ms + 100, 0.0f);
    deliver(*f.system, ms, ms + 100, 0.4f);
    deliver(*b, ms, ms + 100, 0.8f);
    f.clock->advance(100ms);
    ASSERT_TRUE(ran_iterations(2));
  }
  deliver(*b, 2'000, 2'200, 0.8f);
  ASSERT_TRUE(ran_iterations(2));
  f.streams->change_default_output("Twin", "twin_b.monitor");
  f.streams->announce_default_change();
  ASSERT_TRUE(eventually([&] { return !f.state->recording_state->read()->device_switch_pending; }));
  ASSERT_TRUE(ran_iterations(3));
  for (int ms = 2'000; ms < 4'000; ms += 100) {
    deliver(*f.mic, ms, ms + 100, 0.0f);
    deliver(*f.system, ms, ms + 100, 0.4f);
    if (ms >= 2'200) deliver(*b, ms, ms + 100, 0.8f);
    f.clock->advance(100ms);
    ASSERT_TRUE(ran_iterations(2));
  }
  // No stream opened for the move, and the first output is listened to on.
  EXPECT_EQ(f.streams->opened(), (std::vector<std::string>{"Twin"}));
  EXPECT_EQ(f.system->stops, 0);
  f.stop();
  EXPECT_EQ(f.system->stops, 1);
  std::vector<float> out;
  for (auto& c : f.drain_chunks()) out.insert(out.end(), c.samples.begin(), c.samples.end());
  ASSERT_NEAR(static_cast<double>(out.size()) / 16'000.0, 4.0, 0.01);
  for (std::size_t i = 1'600; i + 1'600 < out.size(); ++i) {
    if (i > 32'000 - 20 && i < 32'000 + 20) continue;  // the converters' transition
    ASSERT_NEAR(out[i], SYSTEM_MIX_GAIN * (i < 32'000 ? 0.4f : 0.8f), 2e-3f) << i;
  }
}

TEST(AudioPipeline, NoAudioAtStartDiscardsOnlyWithEmptyBuffers) {
  for (bool queued : {false, true}) {
    Fixture f(kChunkChannelCapacity, true);
    if (queued) f.state->recording_state->write()->failed_chunk_queue.emplace_back();
    f.start();
    // Each virtual second moves on once the pipeline has looked at the last (it ends by itself
    // when the start has failed).
    const auto failed = [&] { return !f.events.named("capture-failure").empty(); };
    for (int s = 0; s < 12 && !failed(); ++s) {
      const auto from = pipeline_counters().mix_stages.load();
      ASSERT_TRUE(eventually(
          [&] { return failed() || pipeline_counters().mix_stages.load() >= from + 2; }));
      f.clock->advance(1s);
    }
    ASSERT_TRUE(eventually([&] { return !f.events.named("capture-failure").empty(); }));
    f.thread.join();  // the pipeline ends by itself
    EXPECT_EQ(f.events.named("capture-failure")[0].dump(),
              queued ? R"({"action":"finalizing","stage":"start"})"
                     : R"({"action":"discarding","stage":"start"})");
    ASSERT_EQ(f.events.teardowns.size(), 1u);
    EXPECT_EQ(f.events.teardowns[0].second, !queued);
    EXPECT_TRUE(f.chunk_rx->recv_for(10ms).status == base::RecvStatus::closed);
  }
}

TEST(AudioPipeline, ADeadMicrophoneIsRecreatedThenReportedWhileSystemAudioFlows) {
  Fixture f(kChunkChannelCapacity, true);
  f.start();
  // Each virtual second moves on only once the pipeline has taken that second's blocks.
  for (int sec = 0; sec < 85; ++sec) {
    for (int i = 0; i < 10; ++i) f.system->publish(std::vector<float>(480, 0.2f));
    ASSERT_TRUE(eventually([&] { return f.system->held() == 0; }));
    f.clock->advance(1s);
  }
  ASSERT_TRUE(eventually([&] { return f.events.named("capture-degraded").size() == 1; }));
  f.stop();
  // Recreated on the default input three times, then given up with one report.
  EXPECT_EQ(f.streams->opened(),
            (std::vector<std::string>{"Default Mic", "Default Mic", "Default Mic"}));
  EXPECT_EQ(f.events.crumbs, (std::vector<std::string>(3, "mic stream silent — recreating")));
  EXPECT_EQ(f.events.degraded, (std::vector<CaptureSource>{CaptureSource::mic}));
  auto events = f.events.named("capture-degraded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"source":"mic"})");
  EXPECT_TRUE(f.events.named("capture-failure").empty());
}

// The sound system goes away: the state says nothing is captured while the streams are
// reopened (a source that still delivers, or a pause, says otherwise), and clears it once the
// reopened streams deliver.
TEST(AudioPipeline, TheStateTellsWhileNoSourceIsCapturedAndWhenCaptureComesBack) {
  Fixture f(kChunkChannelCapacity, true);
  f.start();
  auto interrupted = [&] { return f.state->recording_state->read()->capture_interrupted; };
  for (int sec = 0; sec < 3; ++sec) {
    for (int i = 0; i < 10; ++i) {
      f.mic->publish(std::vector<float>(480, 0.3f));
      f.system->publish(std::vector<float>(480, 0.2f));
    }
    ASSERT_TRUE(eventually([&] { return f.mic->held() == 0 && f.system->held() == 0; }));
    f.clock->advance(1s);
    ASSERT_TRUE(ran_iterations(2));
  }
  EXPECT_FALSE(interrupted());

  // The microphone is lost alone: the system audio is still captured.
  f.streams->set_unopenable({"Default Mic", "Speakers"});
  f.mic->mark_disconnected();
  for (int i = 0; i < 10; ++i) f.system->publish(std::vector<float>(480, 0.2f));
  ASSERT_TRUE(eventually([&] { return f.streams->opened().size() == 1; }));
  ASSERT_TRUE(ran_iterations(3));
  EXPECT_FALSE(interrupted());

  // Then the system audio as well: nothing is captured while both are tried again.
  f.system->mark_disconnected();
  ASSERT_TRUE(eventually(interrupted));
  for (int sec = 0; sec < 5; ++sec) {
    f.clock->advance(1s);
    ASSERT_TRUE(ran_iterations(2));
    EXPECT_TRUE(interrupted()) << sec;
  }
  EXPECT_GE(f.streams->opened().size(), 4u);

  // A pause holds the recording; the resume finds the capture still lost.
  set_paused(*f.state->recording_state->write(), true);
  ASSERT_TRUE(eventually([&] { return !interrupted(); }));
  set_paused(*f.state->recording_state->write(), false);
  ASSERT_TRUE(eventually(interrupted));

  // The sound system is back: the next reopen delivers again.
  f.streams->set_unopenable({});
  const auto opens = f.streams->opened().size();
  std::shared_ptr<FakeStream> mic, system;
  // Within the longest back-off, one virtual second (and the iterations it takes) at a time.
  for (int sec = 0; sec < 12 && !(mic && system); ++sec) {
    f.clock->advance(1s);
    ASSERT_TRUE(ran_iterations(2));
    if (f.streams->opened().size() < opens + 2) continue;
    mic = f.streams->latest("Default Mic");
    system = f.streams->latest("Speakers");
    if (mic && mic->disconnected()) mic.reset();
    if (system && system->disconnected()) system.reset();
  }
  ASSERT_TRUE(mic && system);
  ASSERT_TRUE(eventually([&] {
    mic->publish(std::vector<float>(480, 0.3f));
    system->publish(std::vector<float>(480, 0.2f));
    return !interrupted();
  }));
  EXPECT_TRUE(f.events.named("capture-failure").empty());
  f.stop();
  EXPECT_FALSE(interrupted());
}

TEST(AudioPipeline, AccessErrorIsACaptureFailureNotASilentEnd) {
  Fixture f;
  f.start();
  f.second(0.5f, 0.5f);
  ASSERT_TRUE(
      eventually([&] { return f.state->recording_state->read()->last_audio_at.has_value(); }));
  f.running->store(false);  // a stream's permission error, no stop
  f.thread.join();
  auto failures = f.events.named("capture-failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].dump(), R"({"action":"finalizing","stage":"mid"})");
  ASSERT_EQ(f.events.teardowns.size(), 1u);
  EXPECT_FALSE(f.events.teardowns[0].second);
  EXPECT_EQ(f.drain_chunks().size(), 1u);  // what was captured goes out
}

TEST(AudioPipeline, StopIsNotACaptureFailure) {
  Fixture f;
  f.start();
  // Audio until the first level is out (33 ms after the start at the earliest).
  ASSERT_TRUE(eventually([&] {
    f.mic->publish(std::vector<float>(480, 0.5f));
    f.system->publish(std::vector<float>(480, 0.5f));
    return !f.events.named("mic-level").empty();
  }));
  f.stop();
  EXPECT_TRUE(f.events.named("capture-failure").empty());
  EXPECT_FALSE(f.events.named("mic-level").empty());
}

TEST(AudioPipeline, APipelineOfAnEndedRecordingLeavesTheNextAlone) {
  Fixture f;
  f.start();
  {
    auto g = f.state->recording_state->write();
    g->generation = 8;  // clean-up, then a new start
    g->device_switch_pending = true;
    g->last_audio_at.reset();
  }
  f.second(0.5f, 0.5f);
  f.thread.join();  // it sees the new generation and ends
  auto g = f.state->recording_state->read();
  EXPECT_TRUE(g->device_switch_pending);
  EXPECT_FALSE(g->last_audio_at.has_value());
  EXPECT_EQ(f.streams->opened().size(), 0u);
}

TEST(AudioPipeline, EndRacingASwitchAndAStop) {
  // Run under ThreadSanitizer: commands on other threads while the pipeline ends.
  for (int round = 0; round < 5; ++round) {
    Fixture f;
    f.start();
    std::thread feeder([&] { f.second(0.1f, 0.1f); });
    std::thread switcher([&] {
      for (int i = 0; i < 20; ++i) {
        (void)switch_recording_devices(*f.state, *f.streams,
                                       {std::nullopt, std::string("Headset (output)")});
      }
    });
    // The stop comes after a few more of the pipeline's iterations each round.
    (void)ran_iterations(static_cast<std::uint64_t>(round));
    std::thread stopper([&] { f.stop(); });
    feeder.join();
    switcher.join();
    stopper.join();
    EXPECT_TRUE(f.chunk_rx->recv_for(100ms).status != base::RecvStatus::timeout);
  }
}

}  // namespace

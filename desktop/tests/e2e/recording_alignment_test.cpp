// The recording's alignment in the real program under Xvfb, against the development back end on
// 127.0.0.1:8000: the private PulseAudio daemon's default microphone and output are the burst
// rig's (pipeline/bursts.h), where one player at the server's default latency feeds both at the
// same instant. A recording of 40 s (PELLIX_LAYOUT_SECONDS sets another length) started and
// stopped through the page bridge must hold each second's bursts of the two sources within 20 ms
// of each other, and both steady tones from within 100 ms of each other's start to the stop,
// without a 200 ms window missing either.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_stores.h"
#include "container.h"
#include "dev_backend/dev_backend.h"
#include "e2e/program_fixture.h"
#include "e2e/recording_fixture.h"
#include "pipeline/bursts.h"
#include "pipeline/layouts.h"
#include "services/auth_service.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace pellix_test::bursts;

namespace {

std::string first_line(std::string text) { return text.substr(0, text.find('\n')); }

// How long the burst recordings run: 40 s, or PELLIX_LAYOUT_SECONDS (60 for the full check).
double recording_seconds() {
  const char* set = std::getenv("PELLIX_LAYOUT_SECONDS");
  return set ? std::atof(set) : 40.0;
}

class RecordingAlignmentE2E : public e2e_test::RecordingProgramFixture {
 protected:
  std::string name() const override { return "pellix-alignment"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs the test services' PulseAudio daemon (scripts/lib/services.sh)";
    }
    // The defaults the test services set, restored in TearDown.
    default_source_ = first_line(pactl_output("get-default-source"));
    default_sink_ = first_line(pactl_output("get-default-sink"));
    modules_ = std::make_unique<Modules>();
    ASSERT_TRUE(load_burst_rig(*modules_));
    ASSERT_EQ(std::system((std::string("pactl set-default-source ") + kBurstMic).c_str()), 0);
    ASSERT_EQ(std::system((std::string("pactl set-default-sink ") + kBurstSpeakers).c_str()), 0);
    player_ = std::make_unique<Tone>(kBurstBoth, 2, burst_signal);
    ASSERT_TRUE(player_->ok());
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  }

  void TearDown() override {
    player_.reset();
    // A failed run keeps the program's log for a look at what the capture reported.
    if (HasFailure() && !home_.empty()) {
      const fs::path log = home_ / "data" / "com.pellix.io" / "logs" / "pellix.log";
      const fs::path kept = fs::temp_directory_path() / (name() + "-failed.log");
      std::error_code ec;
      fs::copy_file(log, kept, fs::copy_options::overwrite_existing, ec);
      if (!ec) std::cout << "[ alignment ] the program's log: " << kept.string() << "\n";
    }
    if (!default_source_.empty())
      (void)std::system(("pactl set-default-source " + default_source_).c_str());
    if (!default_sink_.empty())
      (void)std::system(("pactl set-default-sink " + default_sink_).c_str());
    modules_.reset();
    e2e_test::ProgramFixture::TearDown();
  }

  std::string default_source_, default_sink_;
  std::unique_ptr<Modules> modules_;
  std::unique_ptr<Tone> player_;
};

// Not run by default, but by scripts/stress: the bursts have always paired within 16 ms here,
// quiet or beside stress-ng on every core, but with every core busy one source's tone has begun
// up to 110 ms after the other's (a monitor gives a new stream nothing its sink rendered before
// the connection), and in one run the microphone lost a 200 ms window at 28 s. Run it with
// --gtest_also_run_disabled_tests.
TEST_F(RecordingAlignmentE2E, DISABLED_FortySecondsOfBurstsIntoBothSourcesLandTogetherToTheStop) {
  std::string id;
  double recorded_s = 0;
  with_program([&] {
    sign_in();
    const auto from = mixed_samples();
    ASSERT_EQ(invoke("start_recording"), nullptr);
    const auto started = std::chrono::steady_clock::now();
    const json state = invoke("get_recording_state");
    ASSERT_TRUE(state.is_object()) << state.dump();
    ASSERT_TRUE(state["transcription_id"].is_string()) << state.dump();
    id = state["transcription_id"].get<std::string>();
    ASSERT_TRUE(mixed_for(from, recording_seconds())) << "the recording never reached its length";
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_EQ(invoke("stop_recording"), nullptr);
    recorded_s = std::chrono::duration<double>(stopping - started).count();
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed);
  const auto out = e2e_test::wav_samples(meeting->wav_path, 0, meeting->pcm_bytes / 2);
  std::cout << "[ alignment ] recorded " << recorded_s << " s, delivered "
            << static_cast<double>(out.size()) / 16'000.0 << " s\n";
  ASSERT_GE(out.size(), static_cast<std::size_t>(recording_seconds() * 0.75 * 16'000));

  expect_bursts_aligned(out, 20 * 16);
  expect_tones_throughout(out, 100 * 16, 100 * 16);
}

// The same in each layout of pipeline/layouts.h (the layout's microphone and output the
// defaults), each recording compared with a plain reader pair of the same two sources in the
// same run: every pair of bursts within 20 ms of where the readers put them, each source's
// seconds in order and its tone's level as its reader has it to the last second, the chunks
// stored in order, and no more audio than the readers heard between the start and the stop
// (expect_seconds_as_readers). Not run by default (40 s a layout); scripts/stress runs it.
class RecordingLayoutsE2E : public RecordingAlignmentE2E,
                            public ::testing::WithParamInterface<pellix_test::layouts::Layout> {
 protected:
  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs the test services' PulseAudio daemon (scripts/lib/services.sh)";
    }
    default_source_ = first_line(pactl_output("get-default-source"));
    default_sink_ = first_line(pactl_output("get-default-sink"));
    modules_ = std::make_unique<Modules>();
    for (const char* m : GetParam().modules) {
      if (modules_->load(m)) continue;
      if (on_pipewire()) GTEST_SKIP() << "this PipeWire server does not load " << m;
      FAIL() << "the server refused " << m;
    }
    ASSERT_EQ(std::system("pactl set-default-source pellix_layout_mic"), 0);
    ASSERT_EQ(std::system("pactl set-default-sink pellix_layout_out"), 0);
    if (GetParam().paplay_bursts) {
      paplay_ = std::make_unique<pellix_test::layouts::PaplayBursts>(GetParam().play_into);
      ASSERT_TRUE(paplay_->ok());
    } else {
      player_ =
          std::make_unique<Tone>(GetParam().play_into, 2, pellix_test::layouts::tagged_burst_signal,
                                 GetParam().player_buffer);
      ASSERT_TRUE(player_->ok());
    }
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  }
  void TearDown() override {
    paplay_.reset();
    RecordingAlignmentE2E::TearDown();
  }
  std::unique_ptr<pellix_test::layouts::PaplayBursts> paplay_;
};

// Checks the chunks the back end stored for meeting `id`: their numbers (the idempotency key's
// "<meeting id>:<number>") one after the other from the first, in the order they arrived,
// none missing; a chunk sent again under its key stored once; the stored audio the first
// sendings' audio and nothing more.
void expect_chunks_in_order(const std::vector<dev_backend::RecordedRequest>& requests,
                            const std::string& id, const dev_backend::MeetingInfo& meeting) {
  std::vector<long> numbers;
  std::uint64_t bytes = 0;
  int sent_again = 0;
  for (const auto& r : requests) {
    if (r.method != "PATCH" || r.path != "/api/meetings/" + id + "/stream-chunk/") continue;
    std::string key;
    for (const auto& [name, value] : r.headers) {
      if (strcasecmp(name.c_str(), "Idempotency-Key") == 0) key = value;
    }
    ASSERT_TRUE(key.starts_with(id + ":")) << "a chunk's key: " << key;
    const long number = std::atol(key.c_str() + id.size() + 1);
    if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) {
      ++sent_again;
      continue;
    }
    numbers.push_back(number);
    for (const auto& part : r.parts) {
      if (part.name == "audio") bytes += part.size;
    }
  }
  std::string text;
  for (const long n : numbers) text += " " + std::to_string(n);
  std::cout << "[ alignment ] chunks in the order stored:" << text << "; " << sent_again
            << " sent again, " << meeting.repeated_chunks << " answered as stored\n";
  ASSERT_FALSE(numbers.empty());
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "chunk " << i << " in the order stored";
  }
  EXPECT_EQ(meeting.chunks, static_cast<int>(numbers.size()));
  EXPECT_EQ(meeting.repeated_chunks, sent_again);
  EXPECT_EQ(meeting.pcm_bytes, bytes) << "the stored audio against the chunks' first sendings";
}

TEST_P(RecordingLayoutsE2E, DISABLED_BurstsLandWhereAPlainReaderPairPutsThem) {
  namespace lay = pellix_test::layouts;
  lay::PlainReader mic_reader("pellix_layout_mic");
  lay::PlainReader system_reader("pellix_layout_out.monitor");
  ASSERT_TRUE(mic_reader.ok() && system_reader.ok());
  std::string id;
  double started = 0, stopped = 0;
  with_program([&] {
    sign_in();
    const auto from = mixed_samples();
    started = lay::monotonic_seconds(std::chrono::steady_clock::now());
    ASSERT_EQ(invoke("start_recording"), nullptr);
    const json state = invoke("get_recording_state");
    ASSERT_TRUE(state.is_object() && state["transcription_id"].is_string()) << state.dump();
    id = state["transcription_id"].get<std::string>();
    ASSERT_TRUE(mixed_for(from, recording_seconds())) << "the recording never reached its length";
    ASSERT_EQ(invoke("stop_recording"), nullptr);
    stopped = lay::monotonic_seconds(std::chrono::steady_clock::now());
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  const auto out = e2e_test::wav_samples(meeting->wav_path, 0, meeting->pcm_bytes / 2);
  ASSERT_GE(out.size(), static_cast<std::size_t>(recording_seconds() * 0.75 * 16'000));
  expect_chunks_in_order(backend_->requests(), id, *meeting);
  const lay::Heard mic = mic_reader.heard(), output = system_reader.heard();
  lay::expect_near_readers(GetParam().name, lay::recorded_offsets(out),
                           lay::reader_offsets(mic, output),
                           static_cast<double>(out.size()) / 16'000.0);
  // (Bursts from players that come and go are not a second apart to begin with.)
  if (!GetParam().paplay_bursts) lay::expect_steps_as_readers(GetParam().name, out, mic, output);
  lay::expect_seconds_as_readers(GetParam().name, out, mic, output, started, stopped);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RecordingLayoutsE2E,
                         ::testing::ValuesIn(pellix_test::layouts::kLayouts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// An output whose player asks for no low latency (the server's module-sine, or a player with a
// 2 s buffer) has rendered far ahead when the recording starts: a null sink up to 2 s, which a
// monitor does not hand to a stream that connects later. The recording holds the output's tone
// from at most 100 ms after the microphone's all the same, to the stop, and the rig's microphone
// (a remap of a null sink's monitor, its player started just before) begins early as well. Not
// run by default (scripts/stress and scripts/pipewire run it).
class RecordingRenderAheadE2E : public RecordingAlignmentE2E,
                                public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs the test services' PulseAudio daemon (scripts/lib/services.sh)";
    }
    default_source_ = first_line(pactl_output("get-default-source"));
    default_sink_ = first_line(pactl_output("get-default-sink"));
    modules_ = std::make_unique<Modules>();
    ASSERT_TRUE(
        modules_->load("module-null-sink sink_name=pellix_ahead_out "
                       "sink_properties=device.description=AheadOutput"));
    if (GetParam()) {
      if (on_pipewire()) GTEST_SKIP() << "PipeWire's pulse server has no module-sine";
      ASSERT_TRUE(modules_->load("module-sine sink=pellix_ahead_out frequency=1000"));
    } else {
      player_ = std::make_unique<Tone>("pellix_ahead_out", 1'000.0, 0.5f, 2'000ms);
      ASSERT_TRUE(player_->ok());
    }
    mic_tone_ = std::make_unique<Tone>("pellix_mic_feed", 440.0, 0.5f);
    ASSERT_TRUE(mic_tone_->ok());
    ASSERT_EQ(std::system("pactl set-default-source pellix_mic"), 0);
    ASSERT_EQ(std::system("pactl set-default-sink pellix_ahead_out"), 0);
    // PipeWire's sinks render a processing cycle at a time; PulseAudio's null sink renders its
    // whole latency at once and then waits.
    if (!on_pipewire()) {
      ASSERT_TRUE(e2e_test::eventually(
          [] { return rendered_ahead_ms("pellix_ahead_out").value_or(0) > 500; }, 10s));
    }
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  }
  void TearDown() override {
    mic_tone_.reset();
    RecordingAlignmentE2E::TearDown();
  }
  std::unique_ptr<Tone> mic_tone_;
};

TEST_P(RecordingRenderAheadE2E, DISABLED_TheOutputIsRecordedFromTheStart) {
  std::string id;
  const auto ahead = rendered_ahead_ms("pellix_ahead_out");
  with_program([&] {
    sign_in();
    const auto from = mixed_samples();
    ASSERT_EQ(invoke("start_recording"), nullptr);
    const json state = invoke("get_recording_state");
    ASSERT_TRUE(state.is_object() && state["transcription_id"].is_string()) << state.dump();
    id = state["transcription_id"].get<std::string>();
    ASSERT_TRUE(mixed_for(from, 10.0)) << "the recording never reached 10 s of audio";
    ASSERT_EQ(invoke("stop_recording"), nullptr);
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  const auto out = e2e_test::wav_samples(meeting->wav_path, 0, meeting->pcm_bytes / 2);
  ASSERT_GE(out.size(), 8u * 16'000u);
  // The program's word of what it asked of the sink.
  std::ifstream log(home_ / "data" / "com.pellix.io" / "logs" / "pellix.log");
  std::string restarted;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Output pellix_ahead_out had rendered") != std::string::npos) restarted = line;
  }
  std::cout << "[ render-ahead ] the program's log: "
            << (restarted.empty() ? "no restart of the sink"
                                  : restarted.substr(restarted.find("Output")))
            << "\n";
  const auto mic_at = presence(out, 440.0, 0.7 * 0.5 / 2);
  const auto system_at = presence(out, 1'000.0, 0.3 * 0.5 / 2);
  std::cout << "[ render-ahead ] " << (GetParam() ? "module-sine" : "2 s player") << ", the sink "
            << ahead.value_or(-1) << " ms ahead before the start: the microphone's tone from "
            << static_cast<double>(mic_at.first) / 16.0 << " ms, the output's from "
            << static_cast<double>(system_at.first) / 16.0 << " ms, to "
            << static_cast<double>(system_at.last) / 16.0 << " ms of "
            << static_cast<double>(out.size()) / 16.0 << " ms\n";
  EXPECT_LE(static_cast<long>(system_at.first) - static_cast<long>(mic_at.first), 1'600);
  // With the microphone's feed sink left as it was, its tone began 10 to 510 ms in; restarted,
  // 0 to 180 ms.
  EXPECT_LE(mic_at.first, 8'000u) << "the microphone's tone begins late";
  for (const auto* p : {&mic_at, &system_at}) {
    EXPECT_GE(p->last + 320 + 1'600, out.size());
    for (const auto at : p->missing) ADD_FAILURE() << "a tone is missing at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Players, RecordingRenderAheadE2E, ::testing::Bool(),
                         [](const auto& param) {
                           return std::string(param.param ? "ModuleSine" : "TwoSecondPlayer");
                         });

}  // namespace

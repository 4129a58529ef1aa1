// Recording in the real program under Xvfb, with the private PulseAudio daemon playing a 440 Hz
// tone into the microphone and a 1 kHz tone into the speakers, against the development back end
// on 127.0.0.1:8000:
//   - a recording of about 35 s started and stopped through the page bridge reaches the meeting
//     as one full chunk and a final one, is finalized, and the meeting's WAV holds both tones;
//   - a program killed (SIGKILL) in mid-recording, while the back end refuses the chunks, leaves
//     them on disk; started again, it delivers them to their meeting and finalizes it: nothing
//     lost, nothing twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "app_stores.h"
#include "container.h"
#include "dev_backend/dev_backend.h"
#include "e2e/program_fixture.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChildHome = "PELLIX_E2E_RECORDING_HOME";

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void end(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The largest amplitude of a component within 5 Hz of `hz` in 16 kHz samples (the capture
// clocks of the two sources may differ a little from the player's).
double tone(const std::vector<float>& x, double hz) {
  double best = 0;
  for (double f = hz - 5; f <= hz + 5; f += 0.1) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double phase = 2 * std::numbers::pi * f * static_cast<double>(i) / 16000.0;
      re += x[i] * std::cos(phase);
      im += x[i] * std::sin(phase);
    }
    best = std::max(best, 2 * std::sqrt(re * re + im * im) / static_cast<double>(x.size()));
  }
  return best;
}

std::vector<float> wav_samples(const fs::path& wav, std::size_t from, std::size_t count) {
  std::ifstream in(wav, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(44 + 2 * from));
  std::vector<std::int16_t> raw(count);
  in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(2 * count));
  std::vector<float> out(static_cast<std::size_t>(in.gcount()) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = raw[i] / 32767.0f;
  return out;
}

std::vector<fs::path> chunk_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), e; !ec && it != e; it.increment(ec)) {
    if (it->path().extension() == ".bin" && it->path().parent_path().parent_path().filename() == "failed_chunks") {
      out.push_back(it->path());
    }
  }
  return out;
}

class RecordingE2E : public e2e::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-recording"; }

  void SetUp() override {
    e2e::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs the test services' PulseAudio daemon (scripts/lib/services.sh)";
    }
    if (const char* home = std::getenv(kChildHome)) {
      // The child of the kill test records into its parent's home.
      home_ = home;
      ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
      child_ = true;
      return;
    }
    // Two tones of 3 minutes, played into the microphone's feed and into the speakers.
    const fs::path a440 = home_ / "a440.wav", a1000 = home_ / "a1000.wav";
    ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 1 -b 16 " + a440.string() + " synth 180 sine 440 vol 0.5").c_str()), 0);
    ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 1 -b 16 " + a1000.string() + " synth 180 sine 1000 vol 0.5").c_str()), 0);
    players_.push_back(spawn({"paplay", "-d", "pellix_mic_feed", a440.string()}));
    players_.push_back(spawn({"paplay", "-d", "pellix_speakers", a1000.string()}));
    pellix::dev_backend::DevBackendOptions options;
    options.data_dir = home_ / "backend";
    backend_ = std::make_unique<pellix::dev_backend::DevBackend>(options);
    if (backend_->start(8000) != 8000) GTEST_SKIP() << "port 8000 is taken on this machine";
  }

  void TearDown() override {
    for (pid_t p : players_) end(p, SIGTERM);
    if (backend_) backend_->stop();
    if (!child_) e2e::ProgramFixture::TearDown();
  }

  void sign_in() {
    auto container = handle_->try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    app_lib::StoredAuthData record;
    record.user_token = "pellix-dev-token";
    ASSERT_TRUE(container->auth_service->save_auth_data(app_lib::auth_store(*handle_), record).ok());
  }

  json invoke(const std::string& command) {
    return page("main", "try { return await window.__PELLIX_INTERNALS__.invoke('" + command +
                            "', {}); } catch (e) { return 'error: ' + String(e.message || e); }");
  }

  bool child_ = false;
  std::vector<pid_t> players_;
  std::unique_ptr<pellix::dev_backend::DevBackend> backend_;
};

TEST_F(RecordingE2E, ThirtyFiveSecondsThroughThePageBridgeHoldBothTones) {
  if (child_) GTEST_SKIP() << "parent test only";
  std::string id;
  with_program([&] {
    sign_in();
    ASSERT_EQ(invoke("start_recording"), nullptr);
    const json state = invoke("get_recording_state");
    ASSERT_TRUE(state.is_object()) << state.dump();
    EXPECT_EQ(state["is_recording"], true);
    ASSERT_TRUE(state["transcription_id"].is_string()) << state.dump();
    id = state["transcription_id"].get<std::string>();
    std::this_thread::sleep_for(35s);
    ASSERT_EQ(invoke("stop_recording"), nullptr);
    const json after = invoke("get_recording_state");
    EXPECT_EQ(after["is_recording"], false);
    EXPECT_EQ(after["transcription_id"], nullptr);
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed);
  EXPECT_EQ(meeting->chunks, 2);  // one full 30 s chunk and the final one
  const double seconds = static_cast<double>(meeting->pcm_bytes) / 32000.0;
  EXPECT_GT(seconds, 33.0);
  EXPECT_LT(seconds, 40.0);
  // A second of the middle of the recording holds both tones (0.7 x 0.5 and 0.3 x 0.5).
  const auto middle = wav_samples(meeting->wav_path, 16000 * 15, 16000);
  EXPECT_NEAR(tone(middle, 440.0), 0.35, 0.05);
  EXPECT_NEAR(tone(middle, 1000.0), 0.15, 0.04);
  EXPECT_LT(tone(middle, 700.0), 0.02);
  // Nothing was left on disk.
  EXPECT_TRUE(chunk_files(home_ / "data").empty());
}

// Run by the next test as a child process: records until it is killed.
TEST_F(RecordingE2E, ChildRecordsUntilKilled) {
  if (!child_) GTEST_SKIP() << "run as the child of KilledMidRecordingDeliversItsChunksAtTheNextStart";
  with_program([&] {
    sign_in();
    ASSERT_EQ(invoke("start_recording"), nullptr);
    std::ofstream(home_ / "recording-started") << "1";
    std::this_thread::sleep_for(300s);
  });
}

TEST_F(RecordingE2E, KilledMidRecordingDeliversItsChunksAtTheNextStart) {
  if (child_) GTEST_SKIP() << "parent test only";
  // The back end takes no chunk: the recording's chunks go to disk.
  backend_->set_override("/api/meetings/*/stream-chunk/", pellix::dev_backend::ScriptedResponse::respond(503, "{}"));
  ::setenv(kChildHome, home_.c_str(), 1);
  const pid_t child = spawn({"/proc/self/exe", "--gtest_filter=RecordingE2E.ChildRecordsUntilKilled"});
  ::unsetenv(kChildHome);
  ASSERT_GT(child, 0);
  // Wait for the first chunk on disk (30 s of audio, then the upload's attempts), and a little.
  std::vector<fs::path> files;
  for (int i = 0; i < 900 && files.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    files = chunk_files(home_ / "data");
  }
  std::this_thread::sleep_for(2s);
  end(child, SIGKILL);
  files = chunk_files(home_ / "data");
  ASSERT_FALSE(files.empty()) << "no chunk reached the disk";
  const std::string id = files.front().parent_path().filename().string();
  ASSERT_TRUE(backend_->meeting(id));
  EXPECT_EQ(backend_->meeting(id)->chunks, 0);
  EXPECT_FALSE(backend_->meeting(id)->processed);

  // Started again with a working back end: the chunks reach their meeting and it is finalized.
  backend_->clear_scripts();
  with_program([&] {
    for (int i = 0; i < 300; ++i) {
      const auto m = backend_->meeting(id);
      if (m && m->processed) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed);
  EXPECT_EQ(meeting->chunks, static_cast<int>(files.size()));
  EXPECT_EQ(meeting->pcm_bytes, files.size() * 480'000u * 2u);  // full chunks, each once
  const auto middle = wav_samples(meeting->wav_path, 16000 * 15, 16000);
  EXPECT_NEAR(tone(middle, 440.0), 0.35, 0.05);
  EXPECT_NEAR(tone(middle, 1000.0), 0.15, 0.04);
  EXPECT_TRUE(chunk_files(home_ / "data").empty());
}

}  // namespace

// Faults of the machine under a recording, in the real program under Xvfb, with a PulseAudio
// daemon of the test's own (so that it may be killed) playing a 440 Hz tone into the
// microphone, and the development back end on 127.0.0.1:8000:
//   - a stop that fails (the back end unreachable, the sign-in refused, the finalize refused),
//     asked for by the capture failing (the sound server killed) or from the tray: main's card
//     says that nothing is captured and what waits here, the state agrees, the tray offers
//     the finalize again, and Finalize again delivers;
//   - a disk that drops the writes of the chunk files (a preloaded library) during an outage:
//     the seconds lost are on the page, and after a kill and a new start the meeting is
//     finalized, never left open;
//   - a quit (SIGTERM) with the data folder on a small tmpfs that is full: every line the quit
//     logs about the audio holds for what is on the disk afterwards;
//   - a start with a data folder that cannot be written: a dialog says why, and the start ends
//     with code 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container.h"
#include "dev_backend/dev_backend.h"
#include "e2e/program_fixture.h"
#include "e2e/recording_fixture.h"
#include "services/app_state.h"
#include "services/recording_service/chunk_persistence.h"
#include "shell/plugins/tray.h"
#include "testing/temp_dir.h"
#include "windows/system_tray.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using e2e_test::eventually;

// Set in a child of these tests: the home it records into, and the case it plays.
constexpr const char* kChildHome = "PELLIX_E2E_FAULTS_HOME";
constexpr const char* kChildCase = "PELLIX_E2E_FAULTS_CASE";

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& file, const std::string& text) {
  const fs::path tmp = file.string() + ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, file);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs `args` with this process's environment and `extra` ("NAME=value") set.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = extra;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    });
    if (!replaced) env.emplace_back(*e);
  }
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// The exit status of `pid` once it ends, or nothing when it runs on after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  std::optional<int> out;
  eventually(
      [&] {
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        out = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return out;
}

void end(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  (void)wait_exit(pid, 20s);
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// The chunk files of every meeting and recording under the data folder `data` (those waiting
// for delivery, not those kept aside), with their samples.
struct OnDisk {
  std::size_t chunks = 0;
  std::uint64_t samples = 0;
  std::size_t journals = 0;
  std::size_t finalize_marks = 0;
};
OnDisk on_disk(const fs::path& data) {
  OnDisk out;
  for (const std::string_view stores : {app_lib::kFailedChunksDir, app_lib::kPendingChunksDir}) {
    std::error_code ec;
    for (fs::directory_iterator it(data / std::string(stores), ec), e; !ec && it != e;
         it.increment(ec)) {
      if (!it->is_directory()) continue;
      for (const auto& file : app_lib::list_chunk_files(app_lib::ChunkStore(it->path()))) {
        ++out.chunks;
        out.samples += file.sample_count;
      }
      out.journals += fs::exists(it->path() / std::string(app_lib::kJournalFile)) ? 1 : 0;
      out.finalize_marks +=
          fs::exists(it->path() / std::string(app_lib::kFinalizePendingMark)) ? 1 : 0;
    }
  }
  return out;
}

class RecordingFaultsE2E : public e2e_test::RecordingProgramFixture {
 protected:
  std::string name() const override { return "pellix-faults"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pulseaudio --version >/dev/null") != 0)
      GTEST_SKIP() << "needs the test services and pulseaudio (scripts/lib/services.sh)";
    if (const char* home = std::getenv(kChildHome)) {
      // A child records into its parent's home, on its parent's sound server.
      fs::remove_all(home_);
      home_ = home;
      pellix_test::FreshHome::enter(home_, pellix_test::FreshHome::Runtime::yes);
      child_ = true;
      return;
    }
    start_sound_server();
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  }

  void TearDown() override {
    if (child_) return;
    stop_sound_server();
    e2e_test::ProgramFixture::TearDown();
  }

  // A PulseAudio daemon of this test's own, with the sinks of the shared one and a tone of
  // 15 minutes played into the microphone's feed: the test may kill it.
  void start_sound_server() {
    const fs::path dir = home_ / "pulse";
    fs::create_directories(dir / "state");
    const std::string socket = (dir / "native").string();
    if (const char* shared = std::getenv("PULSE_SERVER")) shared_pulse_ = shared;
    pulse_ =
        spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
               "--system=false", "--disable-shm=yes", "-n",
               "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
               "--load=module-null-sink sink_name=pellix_speakers",
               "--load=module-null-sink sink_name=pellix_mic_feed",
               "--load=module-remap-source source_name=pellix_mic "
               "master=pellix_mic_feed.monitor"},
              // Off the session bus, where the shared daemon holds the server's name.
              {"PULSE_RUNTIME_PATH=" + dir.string(), "PULSE_STATE_PATH=" + (dir / "state").string(),
               "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    ASSERT_GT(pulse_, 0);
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ASSERT_TRUE(eventually([] { return std::system("pactl info >/dev/null 2>&1") == 0; }))
        << "the test's PulseAudio daemon did not start";
    ASSERT_EQ(std::system("pactl set-default-sink pellix_speakers && "
                          "pactl set-default-source pellix_mic"),
              0);
    const fs::path tone = home_ / "a440.wav";
    ASSERT_EQ(std::system(
                  ("sox -q -n -r 16000 -c 1 -b 16 " + tone.string() + " synth 900 sine 440 vol 0.5")
                      .c_str()),
              0);
    player_ = spawn({"paplay", "--latency-msec=100", "-d", "pellix_mic_feed", tone.string()});
  }

  void stop_sound_server() {
    end(player_, SIGTERM);
    end(pulse_, SIGTERM);
    player_ = pulse_ = -1;
    if (!shared_pulse_.empty()) ::setenv("PULSE_SERVER", shared_pulse_.c_str(), 1);
  }

  // Polls main's page until `expression` is true.
  bool wait_until(const std::string& expression,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return page("main", "return !!(" + expression + ");") == true; },
                      limit);
  }
  static std::string find_button(const std::string& text) {
    return "Array.from(document.querySelectorAll('button')).find(b => !b.disabled && "
           "b.textContent.trim() === " +
           json(text).dump() + ")";
  }
  bool click_button(const std::string& text) {
    return wait_until("(() => { const b = " + find_button(text) +
                      "; if (b) b.click(); return b; })()");
  }
  json state() { return invoke("get_recording_state"); }

  // Starts a recording from main's page; its meeting.
  std::string start_from_the_page() {
    if (!click_button("Start taking notes")) return {};
    if (!wait_until("document.body.textContent.includes('Taking notes')")) return {};
    std::string id;
    eventually([&] {
      const json s = state();
      if (s.is_object() && s["transcription_id"].is_string()) id = s["transcription_id"];
      return !id.empty();
    });
    return id;
  }

  // A child of this test running `test` (another test of this suite) in this home.
  pid_t spawn_child(const std::string& test, const std::string& which,
                    std::vector<std::string> extra = {}, std::vector<std::string> wrap = {}) {
    extra.push_back(std::string(kChildHome) + "=" + home_.string());
    extra.push_back(std::string(kChildCase) + "=" + which);
    wrap.push_back(self_exe());
    wrap.push_back("--gtest_filter=RecordingFaultsE2E." + test);
    return spawn(wrap, extra);
  }
  bool child_ = false;
  pid_t pulse_ = -1;
  pid_t player_ = -1;
  std::string shared_pulse_;
};

// ---- a stop that fails ----------------------------------------------------------------------

struct FailedStopCase {
  const char* name;
  enum class Ask { capture_failure, tray } ask;
  enum class BackEnd { unreachable, sign_in_refused, finalize_refused } back_end;
};
void PrintTo(const FailedStopCase& c, std::ostream* os) { *os << c.name; }

class FailedStop : public RecordingFaultsE2E,
                   public ::testing::WithParamInterface<FailedStopCase> {};

// However the stop was asked for, once it failed nothing is captured and main's card says so,
// with the seconds kept here, and offers to finalize again; the state and the tray agree.
TEST_P(FailedStop, LeavesACardThatSaysNothingIsCapturedAndFinalizesAgain) {
  if (child_) GTEST_SKIP() << "parent test only";
  const FailedStopCase c = GetParam();
  write_signed_in_record();
  std::string id;
  with_program([&] {
    const auto from = mixed_samples();
    id = start_from_the_page();
    ASSERT_FALSE(id.empty()) << "the recording did not start from the page";
    ASSERT_TRUE(mixed_for(from, 4.0)) << "nothing was captured";
    switch (c.back_end) {
      case FailedStopCase::BackEnd::unreachable:
        backend_->stop();
        break;
      case FailedStopCase::BackEnd::sign_in_refused:
        backend_->set_override("/api/meetings/*/stream-chunk/",
                               dev_backend::ScriptedResponse::respond(401, R"({"detail":"x"})"));
        backend_->set_override("/api/meetings/*/process-audio/",
                               dev_backend::ScriptedResponse::respond(401, R"({"detail":"x"})"));
        break;
      case FailedStopCase::BackEnd::finalize_refused:
        backend_->set_override("/api/meetings/*/process-audio/",
                               dev_backend::ScriptedResponse::respond(413, "{}"));
        break;
    }
    const std::string card = "document.querySelector('[data-testid=recording-card]')";
    if (c.ask == FailedStopCase::Ask::capture_failure) {
      // The sound server ends; a new connection is refused.
      const auto killed = std::chrono::steady_clock::now();
      ::kill(player_, SIGKILL);
      ::kill(pulse_, SIGKILL);
      // While the capture is reopened nothing is captured, and no window says otherwise.
      ASSERT_TRUE(eventually([&] { return state()["capture_interrupted"] == true; }, 30s))
          << state().dump();
      EXPECT_EQ(state()["is_recording"], true);
      EXPECT_TRUE(wait_until(card + ".dataset.state === 'interrupted'"));
      std::cout << "[ " << c.name << " ] the card said nothing is captured "
                << std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count()
                << " s after the kill\n";
      const std::string text = page("main", "return " + card + ".textContent;").get<std::string>();
      EXPECT_NE(text.find("Not capturing: the sound system stopped"), std::string::npos) << text;
      EXPECT_EQ(page("main", "return document.body.textContent.includes('Taking notes');"), false);
      auto& tray = dynamic_cast<shell::plugins::HeadlessTray&>(
          *handle_->state<app_lib::system_tray::TrayIcon>().tray);
      EXPECT_TRUE(eventually([&] {
        return tray.tooltip().value_or("").starts_with("Not capturing, the sound system stopped");
      })) << tray.tooltip().value_or("");
    } else {
      app_lib::system_tray::on_tray_menu_event(*handle_, "finalize_meeting");
    }
    // The stop closes the capture first: from then on no window shows a recording. (A capture
    // that ends is given up once each source was opened again three times, about 80 s on.)
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return state()["is_recording"] == false; }, 150s))
        << state().dump();
    const auto captured_until = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until(card + ".dataset.state !== 'recording'"));
    ASSERT_TRUE(eventually([&] { return state()["finalization_failed"] == true; }, 200s))
        << state().dump();
    ASSERT_TRUE(wait_until(card + ".dataset.state === 'finalize-failed'"));
    std::cout
        << "[ " << c.name << " ] capture ended "
        << std::chrono::duration<double>(captured_until - asked).count()
        << " s after the fault, the stop failed "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - captured_until).count()
        << " s later\n";
    const json s = state();
    EXPECT_EQ(s["is_recording"], false) << s.dump();
    EXPECT_EQ(s["is_finalizing"], false) << s.dump();
    {
      auto container = handle_->try_state<app_lib::Container>();
      ASSERT_TRUE(container);
      const auto audio = container->app_state->audio_state->read();
      EXPECT_FALSE(audio->mic_stream) << "the microphone's stream is still open";
      EXPECT_FALSE(audio->system_stream) << "the system audio's stream is still open";
    }
    const std::string text = page("main", "return " + card + ".textContent;").get<std::string>();
    EXPECT_NE(text.find("Not captured, not yet delivered"), std::string::npos) << text;
    EXPECT_EQ(text.find("Taking notes"), std::string::npos) << text;
    // Nor does any other part of the page.
    EXPECT_EQ(page("main", "return document.body.textContent.includes('Taking notes');"), false);
    if (c.back_end == FailedStopCase::BackEnd::finalize_refused) {
      // Every chunk reached the service: only the finalize waits.
      EXPECT_EQ(s["waiting_seconds"], 0.0) << s.dump();
      EXPECT_NE(text.find("audio has reached the service"), std::string::npos) << text;
    } else {
      const double waiting = s["waiting_seconds"].get<double>();
      EXPECT_GT(waiting, 3.0) << s.dump();
      // The card names the seconds kept here, as the page formats them.
      const json shown = page("main", "return (" + card +
                                          ".textContent.match(/(\\d+(?:[.,]\\d+)?) s of this "
                                          "meeting are kept/) || [])[1] || null;");
      ASSERT_TRUE(shown.is_string()) << text;
      EXPECT_NEAR(std::stod(shown.get<std::string>()), waiting, 1.0) << text;
    }
    if (c.back_end == FailedStopCase::BackEnd::sign_in_refused) {
      EXPECT_EQ(s["delivery_stall"], "sign_in") << s.dump();
      EXPECT_NE(text.find("sign in again"), std::string::npos) << text;
    }
    EXPECT_FALSE(page("main", "return !!" + find_button("Pause") + ";").get<bool>());
    EXPECT_FALSE(page("main", "return !!" + find_button("Start taking notes") + ";").get<bool>());
    // The tray offers to finalize the meeting, and nothing to start.
    auto& tray = dynamic_cast<shell::plugins::HeadlessTray&>(
        *handle_->state<app_lib::system_tray::TrayIcon>().tray);
    std::vector<std::string> ids;
    for (const auto& item : tray.menu()) ids.push_back(item.id);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "finalize_meeting"), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "take_notes"), ids.end());

    // The service is back: Finalize again delivers what waited and ends the meeting.
    if (c.back_end == FailedStopCase::BackEnd::unreachable) {
      ASSERT_TRUE(start_back_end()) << "port 8000 was taken meanwhile";
    } else {
      backend_->clear_scripts();
    }
    ASSERT_TRUE(click_button("Finalize again"));
    ASSERT_TRUE(wait_until(find_button("Start taking notes"), 200s));
    EXPECT_EQ(state()["finalization_failed"], false);
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed);
  EXPECT_GE(meeting->pcm_bytes, 4u * 32000u) << "less than the 4 s recorded arrived";
  EXPECT_EQ(on_disk(home_ / "data" / "com.pellix.io").chunks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStop,
                         ::testing::Values(FailedStopCase{"SoundServerKilledBackEndUnreachable",
                                                          FailedStopCase::Ask::capture_failure,
                                                          FailedStopCase::BackEnd::unreachable},
                                           FailedStopCase{"SoundServerKilledSignInRefused",
                                                          FailedStopCase::Ask::capture_failure,
                                                          FailedStopCase::BackEnd::sign_in_refused},
                                           FailedStopCase{
                                               "TrayFinalizeRefused413", FailedStopCase::Ask::tray,
                                               FailedStopCase::BackEnd::finalize_refused}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- a disk that drops writes ---------------------------------------------------------------

// Chunk files under the data folder `data`, whatever they hold (an empty one included).
std::size_t chunk_files_written(const fs::path& data) {
  std::size_t n = 0;
  for (const std::string_view stores : {app_lib::kFailedChunksDir, app_lib::kPendingChunksDir}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data / std::string(stores), ec), e; !ec && it != e;
         it.increment(ec)) {
      if (it->path().extension() == ".bin" && it->is_regular_file()) ++n;
    }
  }
  return n;
}

// A child's program runs on until its parent ends it (SIGKILL, or SIGTERM and the program's
// quit); bounded by the parent's end, so that an orphaned child does not outlive it.
void run_until_ended() {
  const pid_t parent = ::getppid();
  eventually([&] { return ::getppid() != parent; }, 300s);
}

// Writes `file` once `condition` holds, or "child-failed" with `what` after `limit`.
template <class F>
bool child_step(const fs::path& home, const fs::path& file, const std::string& what, F&& condition,
                std::chrono::seconds limit) {
  if (eventually(condition, limit)) {
    write_text(home / file, "");
    return true;
  }
  write_text(home / "child-failed", what);
  return false;
}

// Run by the next test as a child, with the shim preloaded: records during an outage until the
// first chunk is on disk; with "heal" it then waits for the seconds lost to be on main's page
// (the parent ends the outage meanwhile). Ends when it is killed.
TEST_F(RecordingFaultsE2E, ChildRecordsOnADiskThatDropsWrites) {
  if (!child_) GTEST_SKIP() << "run as the child of the dropped-write tests";
  const std::string which = std::getenv(kChildCase);
  const fs::path data = home_ / "data" / "com.pellix.io";
  with_program([&] {
    const std::string id = start_from_the_page();
    if (id.empty()) return write_text(home_ / "child-failed", "the recording did not start");
    write_text(home_ / "started", id);
    if (!child_step(
            home_, "chunk-on-disk", "no chunk file was written",
            [&] { return chunk_files_written(data) > 0; }, 150s))
      return;
    if (which == "heal") {
      double lost = 0;
      if (!child_step(
              home_, "lost-in-state", "the state counted no lost seconds: " + state().dump(),
              [&] {
                lost = state()["lost_seconds"].get<double>();
                return lost > 0;
              },
              150s))
        return;
      // The page's lasting warning names them.
      json shown;
      const bool told = eventually(
          [&] {
            shown = page("main",
                         "return (document.body.textContent.match(/Part of the recording was "
                         "lost.*?(\\d+(?:[.,]\\d+)?) s of this meeting's audio could not be read "
                         "back/) || [])[1] || null;");
            return shown.is_string();
          },
          30s);
      if (!told) return write_text(home_ / "child-failed", "the page did not tell the loss");
      write_text(home_ / "lost-on-page",
                 json{{"state", state()["lost_seconds"]}, {"page", shown}}.dump());
    }
    run_until_ended();
  });
}

struct DroppedWritesCase {
  const char* name;
  const char* mode;  // the shim's: "empty" or "short"
  bool heal;         // the outage ends while the program still records
};
void PrintTo(const DroppedWritesCase& c, std::ostream* os) { *os << c.name; }

class DroppedWrites : public RecordingFaultsE2E,
                      public ::testing::WithParamInterface<DroppedWritesCase> {};

// A disk that drops the writes of the chunk files during an outage: once the back end is back,
// the program reads a chunk back empty or short and says on the page how many seconds are
// lost; killed and started again, the meeting gets what is left and is finalized once,
// nothing of it left open on disk.
TEST_P(DroppedWrites, TheLostSecondsAreOnThePageAndTheMeetingIsFinalizedAfterARestart) {
  if (child_) GTEST_SKIP() << "parent test only";
  const DroppedWritesCase c = GetParam();
  write_signed_in_record();
  backend_->set_override("/api/meetings/*/stream-chunk/",
                         dev_backend::ScriptedResponse::respond(503, "{}"));
  const pid_t child = spawn_child(
      "ChildRecordsOnADiskThatDropsWrites", c.heal ? "heal" : "outage",
      {"LD_PRELOAD=" PELLIX_DROPPED_WRITES_SHIM, std::string("PELLIX_DROP_WRITES=") + c.mode});
  ASSERT_GT(child, 0);
  struct Kill {
    pid_t pid;
    ~Kill() { end(pid, SIGKILL); }
  } kill_child{child};
  auto step = [&](const char* file, std::chrono::seconds limit) {
    const bool done = eventually(
        [&] { return fs::exists(home_ / file) || fs::exists(home_ / "child-failed"); }, limit);
    return done && !fs::exists(home_ / "child-failed");
  };
  ASSERT_TRUE(step("started", 120s)) << read_text(home_ / "child-failed");
  const std::string id = read_text(home_ / "started");
  ASSERT_TRUE(step("chunk-on-disk", 180s)) << read_text(home_ / "child-failed");
  if (c.heal) {
    backend_->clear_scripts();
    ASSERT_TRUE(step("lost-on-page", 200s)) << read_text(home_ / "child-failed");
    const json lost = json::parse(read_text(home_ / "lost-on-page"));
    const double seconds = lost["state"].get<double>();
    // Half of a chunk's bytes, or all of them (30 s).
    if (std::string(c.mode) == "short") {
      EXPECT_NEAR(seconds, 15.0, 1.0) << lost.dump();
    } else {
      EXPECT_NEAR(seconds, 30.0, 0.1) << lost.dump();
    }
    EXPECT_NEAR(std::stod(lost["page"].get<std::string>()), seconds, 1.0) << lost.dump();
  }
  end(child, SIGKILL);

  // Started again on a sound disk with the back end working.
  backend_->clear_scripts();
  // Until the meeting is processed and the program has cleared what it kept of it.
  with_program([&] {
    eventually(
        [&] {
          const auto m = backend_->meeting(id);
          const OnDisk kept = on_disk(home_ / "data" / "com.pellix.io");
          return m && m->processed && kept.chunks + kept.journals + kept.finalize_marks == 0;
        },
        120s);
  });
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed) << "the meeting was left open";
  EXPECT_EQ(meeting->finalize_requests, 1);
  const OnDisk left = on_disk(home_ / "data" / "com.pellix.io");
  EXPECT_EQ(left.chunks, 0u);
  EXPECT_EQ(left.journals, 0u);
  EXPECT_EQ(left.finalize_marks, 0u);
  // A short chunk keeps its 30 s (its tail silent), so the audio after it keeps its time.
  if (std::string(c.mode) == "short") {
    for (const auto& r : backend_->requests()) {
      bool first = false;
      for (const auto& [header, value] : r.headers)
        first |= header == "Idempotency-Key" && value == id + ":0";
      if (!first) continue;
      std::size_t audio = r.body_size;
      for (const auto& part : r.parts) audio = part.name == "audio" ? part.size : audio;
      EXPECT_NEAR(static_cast<double>(audio) / 32000.0, 30.0, 0.1) << "the first chunk's upload";
    }
  }
  std::cout << "[ " << c.name << " ] delivered "
            << static_cast<double>(meeting->pcm_bytes) / 32000.0 << " s in " << meeting->chunks
            << " chunk(s)\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedWrites,
    ::testing::Values(DroppedWritesCase{"EmptyWhileRecording", "empty", true},
                      DroppedWritesCase{"ShortWhileRecording", "short", true},
                      DroppedWritesCase{"EmptyFoundAtTheNextStart", "empty", false},
                      DroppedWritesCase{"ShortFoundAtTheNextStart", "short", false}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- a quit on a full disk ------------------------------------------------------------------

// Whether a child can have a mount namespace of its own here (with a user namespace where this
// is not root).
std::vector<std::string> private_mounts() {
  const std::vector<std::string> wrap = ::geteuid() == 0
                                            ? std::vector<std::string>{"unshare", "-m"}
                                            : std::vector<std::string>{"unshare", "-rm"};
  std::string probe;
  for (const auto& w : wrap) probe += w + " ";
  if (std::system((probe + "true >/dev/null 2>&1").c_str()) != 0) return {};
  return wrap;
}

// Fills the file system of `dir` until a write fails.
void fill(const fs::path& dir) {
  const std::string block(64 * 1024, 'x');
  FILE* f = std::fopen((dir / "filler").c_str(), "wb");
  if (!f) return;
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

// Run by the next test as a child, its data folder a small tmpfs: records during an outage,
// fills the disk (at once, or once a chunk is on it) and waits until a chunk is held in memory
// only. Ends on its SIGTERM, as the program does.
TEST_F(RecordingFaultsE2E, ChildRecordsOnAFullDisk) {
  if (!child_) GTEST_SKIP() << "run as the child of the full-disk tests";
  app_lib::system_tray::install_termination_signals();
  const std::string which = std::getenv(kChildCase);
  const fs::path data = home_ / "data" / "com.pellix.io";
  write_text(home_ / "program.pid", std::to_string(::getpid()));
  with_program([&] {
    sign_in();
    const auto from = mixed_samples();
    if (invoke("start_recording") != nullptr)
      return write_text(home_ / "child-failed", "the recording did not start");
    write_text(home_ / "started", state()["transcription_id"].dump());
    if (which == "after-a-chunk" && !child_step(
                                        home_, "chunk-on-disk", "no chunk reached the disk",
                                        [&] { return on_disk(data).chunks > 0; }, 150s))
      return;
    fill(data);
    if (!child_step(
            home_, "disk-full", "no write failed: " + state().dump(),
            [&] { return state()["disk_write_failed"] == true; }, 60s))
      return;
    // The next cut after the disk filled: that chunk cannot be written.
    const double cut_at = which == "after-a-chunk" ? 61.0 : 31.0;
    if (!child_step(
            home_, "memory-only", "the recording did not reach its next cut",
            [&] { return static_cast<double>(mixed_samples() - from) >= cut_at * 16'000; }, 150s))
      return;
    run_until_ended();
  });
}

class FullDiskQuit : public RecordingFaultsE2E,
                     public ::testing::WithParamInterface<const char*> {};

// What the quit logs about the recording's audio is what the disk holds afterwards: the chunks
// and seconds it names are there, "stays on disk" only where something does, and what was held
// in memory is said to be lost.
TEST_P(FullDiskQuit, EveryLineOfTheQuitHoldsForWhatIsOnTheDisk) {
  if (child_) GTEST_SKIP() << "parent test only";
  const auto wrap = private_mounts();
  if (wrap.empty()) GTEST_SKIP() << "no private mount namespace here (unshare -m)";
  const fs::path data = home_ / "data" / "com.pellix.io";
  fs::create_directories(data);
  const fs::path after = home_ / "after", log = home_ / "child.log";
  backend_->set_override("/api/meetings/*/stream-chunk/",
                         dev_backend::ScriptedResponse::respond(503, "{}"));
  std::vector<std::string> shell = wrap;
  for (const std::string& part : std::vector<std::string>{
           "sh", "-c",
           "mount -t tmpfs -o size=6m,mode=0700 pellix-full \"$1\" || exit 99; data=$1 after=$2 "
           "log=$3; shift 3; \"$@\" >\"$log\" 2>&1; rc=$?; cp -a \"$data\" \"$after\"; exit $rc",
           "sh", data.string(), after.string(), log.string()})
    shell.push_back(part);
  const pid_t child = spawn_child("ChildRecordsOnAFullDisk", GetParam(), {}, shell);
  ASSERT_GT(child, 0);
  struct Kill {
    pid_t pid;
    ~Kill() { end(pid, SIGKILL); }
  } kill_child{child};
  auto step = [&](const char* file, std::chrono::seconds limit) {
    const bool done = eventually(
        [&] { return fs::exists(home_ / file) || fs::exists(home_ / "child-failed"); }, limit);
    return done && !fs::exists(home_ / "child-failed");
  };
  ASSERT_TRUE(step("started", 120s)) << read_text(home_ / "child-failed") << read_text(log);
  ASSERT_TRUE(step("memory-only", 240s)) << read_text(home_ / "child-failed");
  const pid_t program = std::stoi(read_text(home_ / "program.pid"));
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  const auto status = wait_exit(child, 90s);
  ASSERT_TRUE(status) << "the quit did not end the program";
  EXPECT_EQ(*status, 0) << read_text(log);
  kill_child.pid = -1;

  // The quit's lines, from the signal on.
  const std::string text = read_text(log);
  const auto from = text.find("Termination signal");
  ASSERT_NE(from, std::string::npos) << text;
  std::vector<std::string> lines;
  {
    std::istringstream in(text.substr(from));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const OnDisk disk = on_disk(after);
  std::cout << "[ " << GetParam() << " ] on disk after the quit: " << disk.chunks << " chunk(s), "
            << static_cast<double>(disk.samples) / 16000.0 << " s, " << disk.finalize_marks
            << " finalize mark(s)\n";
  std::smatch m;
  bool loss_told = false;
  for (const auto& line : lines) {
    if (line.find("chunk") == std::string::npos && line.find("disk") == std::string::npos &&
        line.find("finalize") == std::string::npos)
      continue;
    std::cout << "  " << line << "\n";
    SCOPED_TRACE(line);
    if (std::regex_search(line, m, std::regex(R"((\d+) chunk\(s\), ([\d.]+) s of audio)"))) {
      EXPECT_EQ(std::stoul(m[1]), disk.chunks);
      EXPECT_NEAR(std::stod(m[2]), static_cast<double>(disk.samples) / 16000.0, 0.06);
    }
    if (std::regex_search(line, m, std::regex(R"((\d+) audio chunk\(s\) stay on disk)"))) {
      EXPECT_EQ(std::stoul(m[1]), disk.chunks);
    }
    // A line that says, without a number, that audio stays on disk.
    if (std::regex_search(line, std::regex(R"([a-z] (stays?|are kept) on disk)")) &&
        line.find("held in memory only") == std::string::npos) {
      EXPECT_GT(disk.chunks, 0u);
    }
    if (line.find("none is on disk") != std::string::npos) {
      EXPECT_EQ(disk.chunks, 0u);
    }
    if (line.find("is finalized at the next start") != std::string::npos) {
      EXPECT_EQ(disk.finalize_marks, 1u);
    }
    loss_told |= line.find("are lost") != std::string::npos;
  }
  EXPECT_TRUE(loss_told) << "the quit did not say that the audio held in memory is lost";
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskQuit, ::testing::Values("at-start", "after-a-chunk"),
                         [](const auto& p) {
                           return std::string(p.param) == "at-start" ? "FullFromTheStart"
                                                                     : "FullAfterAChunk";
                         });

// ---- a start that cannot work ---------------------------------------------------------------

struct StartFailureCase {
  const char* name;
  bool read_only;  // a read-only mount; otherwise a file where the folder belongs
  const char* why;
};
void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class StartFailure : public ::testing::TestWithParam<StartFailureCase> {};

// The data folder cannot be written: a dialog on the display says why, and once it is closed
// the start ends with code 1, blaming nothing else.
TEST_P(StartFailure, ADialogSaysWhyAndTheStartEndsWithCodeOne) {
  const StartFailureCase c = GetParam();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || std::system("xdotool version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs an X display and xdotool (scripts/test starts Xvfb)";
  pellix_test::TempDir home;
  const fs::path data = home.path() / "data" / "com.pellix.io";
  fs::create_directories(home.path() / "runtime");
  fs::permissions(home.path() / "runtime", fs::perms::owner_all);
  std::vector<std::string> args;
  std::string exec = "exec " PELLIX_BIN " >" + quoted((home / "out").string()) + " 2>" +
                     quoted((home / "err").string());
  if (c.read_only) {
    fs::create_directories(data);
    args = private_mounts();
    if (args.empty()) GTEST_SKIP() << "no private mount namespace here (unshare -m)";
    exec = "mount --bind " + quoted(data) + " " + quoted(data) + " && mount -o remount,bind,ro " +
           quoted(data) + " && " + exec;
  } else {
    fs::create_directories(data.parent_path());
    std::ofstream(data) << "not a folder";
  }
  args.insert(args.end(), {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                           "XDG_DATA_HOME=" + (home / "data").string(),
                           "XDG_CONFIG_HOME=" + (home / "config").string(),
                           "XDG_CACHE_HOME=" + (home / "cache").string(),
                           "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                           std::string("DISPLAY=") + display, "sh", "-c", exec});
  const pid_t pid = spawn(args);
  ASSERT_GT(pid, 0);
  struct Kill {
    pid_t pid;
    ~Kill() { end(pid, SIGKILL); }
  } kill_program{pid};
  // The program's window named after it.
  std::string window;
  const bool shown = eventually(
      [&] {
        FILE* p = ::popen(("xdotool search --pid " + std::to_string(pid) +
                           " --onlyvisible --name '^Pellix$' 2>/dev/null")
                              .c_str(),
                          "r");
        char line[64] = {};
        const bool got = p && std::fgets(line, sizeof line, p) != nullptr;
        if (p) ::pclose(p);
        if (got) window = std::to_string(std::atol(line));
        return got;
      },
      60s);
  ASSERT_TRUE(shown) << "no dialog appeared; the program "
                     << (::waitpid(pid, nullptr, WNOHANG) == pid ? "ended" : "runs on")
                     << "; its error output: " << read_text(home / "err");
  const std::string err = read_text(home / "err");
  const std::string why =
      "Pellix cannot start. The data folder " + data.string() + " cannot be written: " + c.why;
  EXPECT_NE(err.find(why), std::string::npos) << err;
  // Kept for people to look at, beside the other pictures of the test run.
  if (const char* dir = std::getenv("PELLIX_E2E_SCREENSHOTS"); dir && *dir) {
    fs::create_directories(dir);
    (void)std::system(
        ("maim -i " + window + " " +
         quoted((fs::path(dir) / ("start-failure-" + std::string(c.name) + ".png")).string()) +
         " 2>/dev/null")
            .c_str());
  }
  // Closed as a user closes it (Escape, the dialog's own key).
  std::optional<int> code;
  for (const char* key : {"Escape", "Return"}) {
    (void)std::system(
        ("xdotool windowactivate --sync " + window + " key --clearmodifiers " + key).c_str());
    if ((code = wait_exit(pid, 20s))) break;
  }
  ASSERT_TRUE(code) << "closing the dialog did not end the start";
  kill_program.pid = -1;
  EXPECT_EQ(*code, 1) << read_text(home / "out") << err;
  EXPECT_EQ((read_text(home / "out") + err).find("Another instance"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(StartFailureCase{"ReadOnlyDataFolder", true, "Read-only file system"},
                      StartFailureCase{"AFileInPlaceOfTheDataFolder", false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

// Recording in the real program under Xvfb, with the private PulseAudio daemon playing a 440 Hz
// tone into the microphone and a 1 kHz tone into the speakers, against the development back end
// on 127.0.0.1:8000:
//   - a recording of 40 s started and stopped through the page bridge reaches the meeting as
//     one full chunk and a final one of as many seconds as it ran, is finalized, and the
//     meeting's WAV holds both tones at their weights in every 2 s window (and in every 200 ms
//     piece at no less than half of them), with no aliasing;
//   - a program killed (SIGKILL) or ended (SIGTERM) while the back end refuses or holds the
//     chunks, in mid-recording, 1 s after a stop or during the first upload, leaves its audio on
//     disk; started again, it delivers it to its meeting and finalizes it once: nothing lost,
//     nothing twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <set>
#include <thread>

#include "app_stores.h"
#include "container.h"
#include "dev_backend/dev_backend.h"
#include "e2e/program_fixture.h"
#include "e2e/recording_fixture.h"
#include "services/auth_service.h"
#include "services/recording_service/recording_controller.h"
#include "windows/system_tray.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using e2e_test::eventually;
using e2e_test::wav_samples;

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

// The amplitude of a component within 5 Hz of `hz` in 16 kHz samples, as the mean over pieces
// of 200 ms: the capture clocks of the two sources may differ a little from the player's, and
// the recording's drift correction moves a tone by up to a tenth of a percent while it runs,
// which one long window would count as lost level.
double tone(const std::vector<float>& x, double hz) {
  const std::size_t piece = std::min<std::size_t>(x.size(), 3200);
  double sum = 0;
  int pieces = 0;
  for (std::size_t at = 0; piece > 0 && at + piece <= x.size(); at += piece, ++pieces) {
    double best = 0;
    for (double f = hz - 5; f <= hz + 5; f += 0.5) {
      double re = 0, im = 0;
      for (std::size_t i = 0; i < piece; ++i) {
        const double phase = 2 * std::numbers::pi * f * static_cast<double>(i) / 16000.0;
        re += x[at + i] * std::cos(phase);
        im += x[at + i] * std::sin(phase);
      }
      best = std::max(best, 2 * std::sqrt(re * re + im * im) / static_cast<double>(piece));
    }
    sum += best;
  }
  return pieces ? sum / pieces : 0.0;
}

std::vector<fs::path> chunk_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), e; !ec && it != e; it.increment(ec)) {
    if (it->path().extension() == ".bin" &&
        it->path().parent_path().parent_path().filename() == "failed_chunks") {
      out.push_back(it->path());
    }
  }
  return out;
}

constexpr const char* kPlayerLatency = "--latency-msec=100";

class RecordingE2E : public e2e_test::RecordingProgramFixture {
 protected:
  std::string name() const override { return "pellix-recording"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs the test services' PulseAudio daemon (scripts/lib/services.sh)";
    }
    if (const char* home = std::getenv(kChildHome)) {
      // The child of the kill test records into its parent's home.
      home_ = home;
      pellix_test::FreshHome::enter(home_, pellix_test::FreshHome::Runtime::yes);
      child_ = true;
      return;
    }
    // Two tones of 15 minutes, played into the microphone's feed and into the speakers: longer
    // than the longest test here takes on a loaded machine, since a sink left without a player
    // stops rendering and its monitor then delivers nothing. (16 kHz keeps the files small.)
    // The players ask for 100 ms of latency: the null sinks then render in pieces that short,
    // so a capture that connects misses little, and a player on a loaded machine still has
    // enough queued not to run dry (which a monitor would record as silence).
    const fs::path a440 = home_ / "a440.wav", a1000 = home_ / "a1000.wav";
    ASSERT_EQ(std::system(
                  ("sox -q -n -r 16000 -c 1 -b 16 " + a440.string() + " synth 900 sine 440 vol 0.5")
                      .c_str()),
              0);
    ASSERT_EQ(std::system(("sox -q -n -r 16000 -c 1 -b 16 " + a1000.string() +
                           " synth 900 sine 1000 vol 0.5")
                              .c_str()),
              0);
    players_.push_back(spawn({"paplay", kPlayerLatency, "-d", "pellix_mic_feed", a440.string()}));
    players_.push_back(spawn({"paplay", kPlayerLatency, "-d", "pellix_speakers", a1000.string()}));
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  }

  void TearDown() override {
    for (pid_t p : players_) end(p, SIGTERM);
    if (backend_) backend_->stop();
    if (!child_) e2e_test::ProgramFixture::TearDown();
  }

  // Polls the main page until `expression` is true (20 s).
  bool wait_until(const std::string& expression) {
    return eventually([&] { return page("main", "return !!(" + expression + ");") == true; });
  }

  static std::string find_button(const std::string& text) {
    return "Array.from(document.querySelectorAll('button')).find(b => !b.disabled && "
           "b.textContent.trim() === " +
           json(text).dump() + ")";
  }
  bool wait_for_button(const std::string& text) { return wait_until(find_button(text)); }
  bool click_button(const std::string& text) {
    return wait_until("(() => { const b = " + find_button(text) +
                      "; if (b) b.click(); return b; })()");
  }

  // Keeps a picture of the main window where the test run collects its screenshots.
  void screenshot(const std::string& label) {
    const char* dir = std::getenv("PELLIX_E2E_SCREENSHOTS");
    if (!dir || !*dir) return;
    fs::create_directories(dir);
    const std::string file = (fs::path(dir) / ("recording-" + label + ".png")).string();
    // Two frames painted by the page, then time for the window to reach the X server.
    page("main",
         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return "
         "true;");
    std::this_thread::sleep_for(1500ms);
    // The main window is the program's largest visible window named "Pellix".
    (void)std::system(
        ("w=$(for w in $(xdotool search --onlyvisible --name '^Pellix$'); do"
         " eval \"$(xdotool getwindowgeometry --shell \"$w\")\"; echo \"$((WIDTH * HEIGHT)) $w\";"
         " done | sort -n | tail -1 | cut -d' ' -f2); [ -n \"$w\" ] && maim -i \"$w\" '" +
         file + "'")
            .c_str());
  }

  bool child_ = false;
  std::vector<pid_t> players_;
  // Runs the crash cases of one signal (the hanging-session case, or the others) in children of
  // this test, each followed by a start with a working back end. Split in three so that each
  // test stays well inside its time-out on a loaded machine.
  void crash_and_restart(bool hanging_session_case, int signal);
};

// What arrives is what was recorded: as many seconds as the recording ran, the two sources
// mixed 0.7 / 0.3 throughout, and a 12 kHz tone played into the speakers stays out of the band
// instead of folding down to 4 kHz.
TEST_F(RecordingE2E, FortySecondsThroughThePageBridgeArriveAsRecordedWithBothTones) {
  if (child_) GTEST_SKIP() << "parent test only";
  const fs::path a12k = home_ / "a12000.wav";
  ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 1 -b 16 " + a12k.string() +
                         " synth 180 sine 12000 vol 0.25")
                            .c_str()),
            0);
  players_.push_back(spawn({"paplay", kPlayerLatency, "-d", "pellix_speakers", a12k.string()}));
  std::string id;
  double recorded_s = 0;
  with_program([&] {
    sign_in();
    const auto from = mixed_samples();
    ASSERT_EQ(invoke("start_recording"), nullptr);
    const auto started = std::chrono::steady_clock::now();
    const json state = invoke("get_recording_state");
    ASSERT_TRUE(state.is_object()) << state.dump();
    EXPECT_EQ(state["is_recording"], true);
    ASSERT_TRUE(state["transcription_id"].is_string()) << state.dump();
    id = state["transcription_id"].get<std::string>();
    ASSERT_TRUE(mixed_for(from, 40.0)) << "the recording never reached 40 s of audio";
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_EQ(invoke("stop_recording"), nullptr);
    recorded_s = std::chrono::duration<double>(stopping - started).count();
    const json after = invoke("get_recording_state");
    EXPECT_EQ(after["is_recording"], false);
    EXPECT_EQ(after["transcription_id"], nullptr);
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed);
  EXPECT_EQ(meeting->chunks, 2);  // one full 30 s chunk and the final one
  const double delivered_s = static_cast<double>(meeting->pcm_bytes) / 32000.0;
  std::cout << "[ recording ] recorded " << recorded_s << " s, delivered " << delivered_s << " s\n";
  // The start answer comes back once the capture runs; the stop takes what was captured.
  EXPECT_NEAR(delivered_s, recorded_s, 1.5);
  // Every 2 s window up to the stop holds both tones at their weights (0.7 x 0.5 and 0.3 x 0.5),
  // and no 12 kHz energy folded to 4 kHz (0.3 x 0.25 = 0.075 if it were not filtered). The last
  // window ends with the audio, so a weak or missing tail shows.
  const std::size_t window = 2 * 16000;
  const std::size_t total = meeting->pcm_bytes / 2;
  ASSERT_GT(total, 6 * window);
  std::vector<std::size_t> starts;
  for (std::size_t from = window; from + window <= total; from += window) starts.push_back(from);
  starts.push_back(total - window);
  for (const std::size_t from : starts) {
    const auto x = wav_samples(meeting->wav_path, from, window);
    const double mic = tone(x, 440.0), sys = tone(x, 1000.0);
    SCOPED_TRACE("window at " + std::to_string(from / 16000) + " s: 440 Hz " + std::to_string(mic) +
                 ", 1 kHz " + std::to_string(sys));
    EXPECT_NEAR(mic, 0.35, 0.05);
    EXPECT_NEAR(sys, 0.15, 0.04);
    EXPECT_LT(tone(x, 4000.0), 0.002);
    EXPECT_LT(tone(x, 700.0), 0.02);
  }
  // Every 200 ms piece from the first second to the last 100 ms holds both tones at no less
  // than half their weights: the program put no silence where the server delivered audio.
  const auto all = wav_samples(meeting->wav_path, 0, total);
  constexpr std::size_t kPiece = 3200;
  for (std::size_t from = 16000; from + kPiece + 1600 <= all.size(); from += kPiece) {
    const std::vector<float> piece(all.begin() + static_cast<std::ptrdiff_t>(from),
                                   all.begin() + static_cast<std::ptrdiff_t>(from + kPiece));
    const double mic = tone(piece, 440.0), sys = tone(piece, 1000.0);
    EXPECT_TRUE(mic > 0.35 / 2 && sys > 0.15 / 2)
        << "the 200 ms at " << static_cast<double>(from) / 16000.0 << " s: 440 Hz " << mic
        << ", 1 kHz " << sys;
  }
  // Nothing was left on disk.
  EXPECT_TRUE(chunk_files(home_ / "data").empty());
}

// The page's own controls, clicked as a user would: start, the meter following the tone, pause
// and resume, another microphone from the picker, finalize; then a second recording discarded
// and a third finalized from another device.
TEST_F(RecordingE2E, ThePageControlsStartPauseSwitchFinalizeAndDiscard) {
  if (child_) GTEST_SKIP() << "parent test only";
  // A second microphone for the picker: it hears what the speakers play (the 1 kHz tone).
  FILE* loaded = ::popen(
      "pactl load-module module-remap-source source_name=pellix_headset "
      "master=pellix_speakers.monitor "
      "source_properties=device.description=Headset",
      "r");
  ASSERT_TRUE(loaded);
  char module[32] = {};
  const bool read = std::fgets(module, sizeof module, loaded) != nullptr;
  ASSERT_EQ(::pclose(loaded), 0);
  ASSERT_TRUE(read);
  const std::string unload = "pactl unload-module " + std::to_string(std::atoi(module));
  struct Unload {
    std::string command;
    ~Unload() { (void)std::system(command.c_str()); }
  } unload_headset{unload};
  write_signed_in_record();
  std::string kept, discarded, elsewhere;
  json chosen;
  with_program([&] {
    ASSERT_TRUE(click_button("Start taking notes"));
    ASSERT_TRUE(wait_for_button("Pause")) << "the controls did not follow the start";
    ASSERT_TRUE(wait_for_button("Finalize"));
    const json state = invoke("get_recording_state");
    ASSERT_EQ(state["is_recording"], true) << state.dump();
    ASSERT_TRUE(state["transcription_id"].is_string()) << state.dump();
    kept = state["transcription_id"].get<std::string>();
    // The meter follows the 440 Hz tone of the microphone.
    EXPECT_TRUE(
        wait_until("Number(document.querySelector('[data-testid=mic-meter]')?.dataset.level) > 50"))
        << "the level meter did not move";
    screenshot("recording");
    // The meter moves with the first blocks: hold the microphone a while, so that the start of
    // the recording is its tone whatever the pace of the clicks that follow.
    std::this_thread::sleep_for(3s);

    ASSERT_TRUE(click_button("Pause"));
    ASSERT_TRUE(wait_for_button("Resume"));
    EXPECT_EQ(invoke("is_paused"), true);
    EXPECT_TRUE(
        wait_until("document.querySelector('[data-testid=mic-meter]')?.dataset.level === '0.0'"));
    screenshot("paused");
    ASSERT_TRUE(click_button("Resume"));
    ASSERT_TRUE(wait_for_button("Pause"));
    EXPECT_EQ(invoke("is_paused"), false);

    // The picker lists the inputs; the headset is chosen.
    const std::string picker = "document.querySelector('button[aria-label^=\"Microphone:\"]')";
    ASSERT_TRUE(wait_until(picker + " && !" + picker + ".disabled"))
        << "the microphone picker stayed disabled";
    page("main",
         "const t = " + picker +
             "; t.dispatchEvent(new PointerEvent('pointerdown', "
             "{bubbles: true, cancelable: true, button: 0, pointerType: 'mouse'})); return true;");
    ASSERT_TRUE(wait_until("document.querySelectorAll('[role=menuitem]').length > 1"))
        << "the microphone menu did not open";
    const json items = page("main",
                            "return Array.from(document.querySelectorAll('[role=menuitem]')).map(i "
                            "=> i.textContent.trim());");
    screenshot("microphones");
    chosen = page("main",
                  "const i = Array.from(document.querySelectorAll('[role=menuitem]'))"
                  ".find(i => i.textContent.trim() === 'Headset'); if (!i) return null; i.click(); "
                  "return i.textContent.trim();");
    ASSERT_TRUE(chosen.is_string()) << items.dump();
    (void)eventually([&] { return invoke("get_recording_state")["active_mic_name"] == chosen; });
    EXPECT_EQ(invoke("get_recording_state")["active_mic_name"], chosen);
    // The menu closed, and the home page's picker shows the choice too.
    EXPECT_TRUE(wait_until(
        "document.querySelectorAll('[role=menuitem]').length === 0 && " + picker +
        ".getAttribute('aria-label') === 'Microphone: Headset' && Array.from("
        "document.querySelectorAll('button')).some(b => b.textContent.trim() === 'Headset')"));
    std::this_thread::sleep_for(8s);
    screenshot("switched");

    ASSERT_TRUE(click_button("Finalize"));
    ASSERT_TRUE(wait_for_button("Start taking notes")) << "the controls did not follow the stop";
    EXPECT_EQ(invoke("is_recording"), false);

    // A second recording, thrown away.
    ASSERT_TRUE(click_button("Start taking notes"));
    ASSERT_TRUE(wait_for_button("Discard"));
    const json second = invoke("get_recording_state");
    ASSERT_TRUE(second["transcription_id"].is_string()) << second.dump();
    discarded = second["transcription_id"].get<std::string>();
    ASSERT_TRUE(click_button("Discard"));
    ASSERT_TRUE(wait_for_button("Start taking notes"));

    // A third one, finalized from another device: the page notices within a few seconds, says
    // so, and stops here too.
    ASSERT_TRUE(click_button("Start taking notes"));
    ASSERT_TRUE(wait_for_button("Finalize"));
    const json third = invoke("get_recording_state");
    ASSERT_TRUE(third["transcription_id"].is_string()) << third.dump();
    elsewhere = third["transcription_id"].get<std::string>();
    backend_->finalize_elsewhere(elsewhere);
    EXPECT_TRUE(wait_until(
        "document.body.textContent.includes('The recording was finalized from another device.')"));
    EXPECT_TRUE(wait_for_button("Start taking notes"));
    screenshot("finalized-elsewhere");
    // Said once, though every recording control of the page keeps its own watch.
    EXPECT_EQ(
        page("main",
             "return document.body.textContent.split('finalized from another device').length - 1;"),
        1);
    EXPECT_EQ(invoke("is_recording"), false);
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto meeting = backend_->meeting(kept);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed);
  EXPECT_GE(meeting->chunks, 1);
  // Before the switch the microphone heard the 440 Hz tone; at the end it is the headset that
  // hears the speakers' 1 kHz tone. Both sources then carry one tone with some delay between
  // them, so it adds up to between 0.7 x 0.5 - 0.3 x 0.5 and 0.7 x 0.5 + 0.3 x 0.5; the
  // system audio alone would give 0.15.
  const std::size_t total = meeting->pcm_bytes / 2;
  ASSERT_GT(total, 16000u * 8);
  // From 1 s on: the two captures may begin a few hundred milliseconds apart.
  const auto first = wav_samples(meeting->wav_path, 16000, 16000);
  EXPECT_NEAR(tone(first, 440.0), 0.35, 0.05);
  EXPECT_NEAR(tone(first, 1000.0), 0.15, 0.04);
  const auto last = wav_samples(meeting->wav_path, total - 16000 * 2, 16000);
  EXPECT_GT(tone(last, 1000.0), 0.18);
  EXPECT_LT(tone(last, 1000.0), 0.55);
  EXPECT_LT(tone(last, 440.0), 0.02);
  EXPECT_FALSE(backend_->meeting(discarded)) << "the discarded meeting is still on the back end";
  ASSERT_TRUE(backend_->meeting(elsewhere));
  EXPECT_TRUE(backend_->meeting(elsewhere)->processed);
  EXPECT_TRUE(chunk_files(home_ / "data").empty());
}

// A finalize asked for from the tray that fails (the service no longer accepts the sign-in):
// capture ends at once, and main's card says that nothing is captured and the audio waits here,
// never "Taking notes"; the meetings list and the meeting's page say the same; a new start is
// refused, also from the meeting-detected card, which then says why; Finalize again on the
// meeting's page delivers it once signed in.
TEST_F(RecordingE2E, AStopThatFailsFromTheTrayLeavesACardThatSaysNothingIsCaptured) {
  if (child_) GTEST_SKIP() << "parent test only";
  write_signed_in_record();
  std::string id;
  with_program([&] {
    ASSERT_TRUE(click_button("Start taking notes"));
    ASSERT_TRUE(wait_for_button("Pause"));
    const json started = invoke("get_recording_state");
    ASSERT_TRUE(started["transcription_id"].is_string()) << started.dump();
    id = started["transcription_id"].get<std::string>();
    ASSERT_TRUE(wait_until("document.body.textContent.includes('Taking notes')"));
    backend_->set_override("/api/meetings/*/stream-chunk/",
                           dev_backend::ScriptedResponse::respond(401, R"({"detail":"expired"})"));
    app_lib::system_tray::on_tray_menu_event(*handle_, "finalize_meeting");
    // The finalize runs: nothing is captured from its first moment.
    ASSERT_TRUE(eventually([&] { return invoke("is_recording") == false; }));
    const std::string card = "document.querySelector('[data-testid=recording-card]')";
    EXPECT_TRUE(wait_until(card + ".dataset.state !== 'recording'"));
    // It fails: the card says so, with the seconds kept here and the sign-in to renew.
    ASSERT_TRUE(eventually(
        [&] { return invoke("get_recording_state")["finalization_failed"] == true; }, 120s));
    ASSERT_TRUE(wait_until(card + ".dataset.state === 'finalize-failed'"));
    const json state = invoke("get_recording_state");
    EXPECT_EQ(state["is_recording"], false) << state.dump();
    EXPECT_EQ(state["delivery_stall"], "sign_in") << state.dump();
    EXPECT_GT(state["waiting_seconds"].get<double>(), 0.0) << state.dump();
    const json text = page("main", "return " + card + ".textContent;");
    EXPECT_NE(text.get<std::string>().find("Not captured, not yet delivered"), std::string::npos)
        << text;
    EXPECT_NE(text.get<std::string>().find("sign in again"), std::string::npos) << text;
    EXPECT_EQ(text.get<std::string>().find("Taking notes"), std::string::npos) << text;
    EXPECT_FALSE(page("main", "return !!" + find_button("Pause") + ";").get<bool>());
    EXPECT_FALSE(page("main", "return !!" + find_button("Start taking notes") + ";").get<bool>());
    EXPECT_EQ(invoke("start_recording").get<std::string>().find("error: "), 0u);
    screenshot("finalize-failed");

    // The meeting detected offers a start; pressed, it is refused and the card says why.
    ASSERT_TRUE(
        handle_
            ->emit("show-mic-notification",
                   json{{"titleKey", "mic_notification_meeting_detected"}, {"appName", "Zoom"}})
            .ok());
    const std::string notice =
        "const c = document.querySelector('[data-testid=notification-card]');";
    ASSERT_TRUE(eventually([&] {
      return page("notification", notice +
                                      "return !!c && c.dataset.visible === 'true' && "
                                      "c.dataset.kind === 'meeting-detected';") == true;
    }));
    page("notification",
         notice + "c.querySelector('.pellix-notification-action').click(); return true;");
    ASSERT_TRUE(eventually([&] {
      return page("notification", notice + "return c.dataset.kind === 'start-refused';") == true;
    })) << page("notification", notice + "return c.textContent;");
    const json refused = page("notification", notice + "return c.textContent;");
    EXPECT_NE(refused.get<std::string>().find("Last recording not delivered"), std::string::npos)
        << refused;
    EXPECT_EQ(refused.get<std::string>().find("Start Note Taking"), std::string::npos) << refused;
    // Nothing covers the card: the lasting warnings are main's alone.
    EXPECT_EQ(page("notification", "return document.querySelectorAll('[data-toast-id]').length;"),
              0);
    EXPECT_GE(page("main", "return document.querySelectorAll('[data-toast-id]').length;"), 1);
    EXPECT_EQ(invoke("get_recording_state")["finalization_failed"], true);
    EXPECT_EQ(invoke("is_recording"), false);

    // The meetings list and the meeting's page: not yet delivered, to be finalized again.
    ASSERT_TRUE(
        wait_until("(() => { const a = document.querySelector(\"a[href='/meetings']\"); "
                   "if (a) a.click(); return a; })()"));
    const std::string badge =
        "document.querySelector(\"a[data-meeting-id='" + id + "'] [data-status]\")";
    ASSERT_TRUE(wait_until(badge + "?.dataset.status === 'undelivered'")) << page(
        "main", "return document.querySelector('[data-testid=meetings-list]')?.textContent;");
    EXPECT_EQ(page("main", "return " + badge + ".textContent;"), "Not yet delivered");
    ASSERT_TRUE(wait_until("(() => { const a = document.querySelector(\"a[data-meeting-id='" + id +
                           "']\"); if (a) a.click(); return a; })()"));
    ASSERT_TRUE(wait_until("location.pathname === '/meetings/detail'"));
    const std::string pending = "document.querySelector('[data-testid=meeting-pending]')";
    ASSERT_TRUE(wait_until(pending + "?.textContent.includes('not yet delivered')"));
    EXPECT_EQ(page("main", "return " + pending + ".textContent.includes('is recording');"), false);

    backend_->clear_scripts();
    ASSERT_TRUE(wait_until("(() => { const b = Array.from(" + pending +
                           ".querySelectorAll('button')).find(b => !b.disabled && "
                           "b.textContent.trim() === 'Finalize again'); if (b) b.click(); return "
                           "b; })()"));
    ASSERT_TRUE(eventually(
        [&] { return invoke("get_recording_state")["finalization_failed"] == false; }, 120s));
    ASSERT_TRUE(eventually([&] { return wait_for_button("Start taking notes"); }, 120s));
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed);
  EXPECT_GE(meeting->chunks, 1);
  EXPECT_TRUE(chunk_files(home_ / "data").empty());
}

// Whether more than one socket listens on 127.0.0.1:8000: the server library binds with
// SO_REUSEPORT, so a second development back end (another test run on this machine) would
// share the program's requests with ours, and no outcome could be trusted.
bool back_end_port_shared() {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  int listeners = 0;
  while (std::getline(tcp, line)) {
    // "sl local_address rem_address st ...": 0100007F:1F40 is 127.0.0.1:8000, state 0A LISTEN.
    if (line.find(":1F40 00000000:0000 0A") != std::string::npos) ++listeners;
  }
  return listeners > 1;
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t read_ms(const fs::path& file) {
  std::ifstream in(file);
  std::uint64_t ms = 0;
  in >> ms;
  return ms;
}

// Run by the next test as a child process: records until it is killed or ends on its signal.
// With PELLIX_E2E_STOP_AFTER_S set it starts a stop that many seconds into the recording.
TEST_F(RecordingE2E, ChildRecordsUntilKilled) {
  if (!child_) GTEST_SKIP() << "run as the child of the crash tests";
  app_lib::system_tray::install_termination_signals();
  const char* stop_after = std::getenv("PELLIX_E2E_STOP_AFTER_S");
  with_program([&] {
    sign_in();
    std::ofstream(home_ / "start-requested") << wall_ms();
    if (std::getenv("PELLIX_E2E_SESSION_HANGS")) {
      // The start answers only once its session does: it runs on while the test waits.
      auto container = handle_->try_state<app_lib::Container>();
      std::thread([container, app = *handle_] {
        (void)container->recording->start_recording(app);
      }).detach();
      std::this_thread::sleep_for(300s);
      return;
    }
    ASSERT_EQ(invoke("start_recording"), nullptr);
    std::ofstream(home_ / "recording-started") << wall_ms();
    if (stop_after) {
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(stop_after)));
      std::ofstream(home_ / "stop-requested") << wall_ms();
      auto container = handle_->try_state<app_lib::Container>();
      std::thread([container, app = *handle_] {
        (void)container->recording->stop_recording(app);
      }).detach();
    }
    std::this_thread::sleep_for(300s);
  });
}

// The program killed (SIGKILL) or told to end (SIGTERM) while the back end refuses or holds the
// chunks, at three moments; started again with a healthy back end it delivers what was
// recorded to its meeting, each payload once, and finalizes the meeting once.
void RecordingE2E::crash_and_restart(bool hanging_session_case, int signal) {
  if (child_) GTEST_SKIP() << "parent test only";
  enum class Moment { mid_recording, after_stop, first_upload, hanging_session };
  const struct Case {
    const char* name;
    int signal;
    Moment moment;
    double tolerance_s;
  } cases[] = {
      // The session request never answers: nothing but the recording's own store holds the
      // audio when the program dies.
      {"kill -9 at 45 s while the session request hangs", SIGKILL, Moment::hanging_session, 5.0},
      {"kill -9 mid-recording", SIGKILL, Moment::mid_recording, 5.0},
      {"kill -9 1 s after stop", SIGKILL, Moment::after_stop, 5.0},
      {"kill -9 during the first upload", SIGKILL, Moment::first_upload, 5.0},
      {"SIGTERM mid-recording", SIGTERM, Moment::mid_recording, 1.5},
      {"SIGTERM 1 s after stop", SIGTERM, Moment::after_stop, 1.5},
      {"SIGTERM during the first upload", SIGTERM, Moment::first_upload, 1.5},
  };
  const fs::path root = home_;
  int round = 0;
  std::set<std::string> seen;
  // Watched for the whole test: a shared port makes every outcome meaningless.
  std::atomic<bool> shared{false};
  std::jthread watch([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (back_end_port_shared()) shared = true;
      std::this_thread::sleep_for(200ms);
    }
  });
  for (const auto& c : cases) {
    if ((c.moment == Moment::hanging_session) != hanging_session_case || c.signal != signal)
      continue;
    SCOPED_TRACE(c.name);

    // A fresh home for each case, under the fixture's.
    home_ = root / ("case-" + std::to_string(round++));
    pellix_test::FreshHome::enter(home_, pellix_test::FreshHome::Runtime::yes);
    backend_->clear_scripts();
    backend_->clear_requests();
    if (c.moment == Moment::hanging_session) {
      backend_->set_override("/api/meetings/start-stream/", dev_backend::ScriptedResponse::hang());
    } else if (c.moment == Moment::first_upload) {
      backend_->set_override("/api/meetings/*/stream-chunk/",
                             dev_backend::ScriptedResponse::hang());
    } else {
      backend_->set_override("/api/meetings/*/stream-chunk/",
                             dev_backend::ScriptedResponse::respond(503, "{}"));
    }
    ::setenv(kChildHome, home_.c_str(), 1);
    if (c.moment == Moment::after_stop) ::setenv("PELLIX_E2E_STOP_AFTER_S", "35", 1);
    if (c.moment == Moment::hanging_session) ::setenv("PELLIX_E2E_SESSION_HANGS", "1", 1);
    const pid_t child =
        spawn({"/proc/self/exe", "--gtest_filter=RecordingE2E.ChildRecordsUntilKilled"});
    ::unsetenv(kChildHome);
    ::unsetenv("PELLIX_E2E_STOP_AFTER_S");
    ::unsetenv("PELLIX_E2E_SESSION_HANGS");
    ASSERT_GT(child, 0);
    auto wait_for_file = [&](const fs::path& file, std::chrono::seconds limit) {
      return eventually([&] { return fs::exists(file); }, limit);
    };
    const bool hanging = c.moment == Moment::hanging_session;
    // A start whose session hangs does not answer before the kill.
    ASSERT_TRUE(wait_for_file(home_ / (hanging ? "start-requested" : "recording-started"), 60s));
    const std::uint64_t started = read_ms(home_ / "start-requested");
    std::uint64_t recorded_until = 0;
    switch (c.moment) {
      case Moment::hanging_session:
        std::this_thread::sleep_until(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(started + 45'000)));
        break;
      case Moment::mid_recording:
        // One chunk cut, some seconds in the streaming buffer.
        std::this_thread::sleep_until(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(started + 42'000)));
        break;
      case Moment::after_stop:
        ASSERT_TRUE(wait_for_file(home_ / "stop-requested", 60s));
        recorded_until = read_ms(home_ / "stop-requested");
        std::this_thread::sleep_for(1s);
        break;
      case Moment::first_upload: {
        auto uploading = [&] {
          for (const auto& r : backend_->requests()) {
            if (r.path.find("/stream-chunk/") != std::string::npos) return true;
          }
          return false;
        };
        ASSERT_TRUE(eventually(uploading, 60s));
        break;
      }
    }
    const std::uint64_t signalled = wall_ms();
    if (recorded_until == 0) recorded_until = signalled;
    ::kill(child, c.signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (::waitpid(child, &status, WNOHANG) != child) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the program did not end within 40 s of the signal";
      }
      std::this_thread::sleep_for(50ms);
    }
    backend_->release_hangs();
    if (c.signal == SIGTERM) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The capture begins between the start request and its answer (which comes once the capture
    // runs; seconds apart on a loaded machine): every second after the answer must arrive, and
    // nothing beyond the whole span since the request.
    // (Without an answer, the capture began within moments of the request.)
    const std::uint64_t answered = hanging ? started : read_ms(home_ / "recording-started");
    ASSERT_GE(answered, started);
    const double recorded_s = static_cast<double>(recorded_until - answered) / 1000.0;
    const double requested_s = static_cast<double>(recorded_until - started) / 1000.0;
    std::string id;
    for (const auto& m : backend_->meetings()) {
      if (seen.insert(m.transcription_id).second) id = m.transcription_id;
    }
    if (shared)
      GTEST_SKIP() << "another development back end listened on 127.0.0.1:8000 during the test";
    if (hanging) {
      ASSERT_TRUE(id.empty()) << "a hanging session request opened a meeting";
    } else {
      ASSERT_FALSE(id.empty()) << "the recording opened no meeting";
      // Nothing was stored during the outage.
      EXPECT_EQ(backend_->meeting(id)->chunks, 0);
    }

    // Started again with a working back end: the audio reaches its meeting, which is finalized
    // (a recording that never had one gets it now).
    backend_->clear_scripts();
    backend_->clear_requests();
    with_program([&] {
      for (int i = 0; i < 600; ++i) {
        if (id.empty()) {
          for (const auto& m : backend_->meetings()) {
            if (seen.insert(m.transcription_id).second) id = m.transcription_id;
          }
        }
        const auto m = id.empty() ? std::nullopt : backend_->meeting(id);
        if (m && m->processed) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    ASSERT_FALSE(id.empty()) << "no meeting received the recording";
    if (shared)
      GTEST_SKIP() << "another development back end listened on 127.0.0.1:8000 during the test";
    const auto meeting = backend_->meeting(id);
    ASSERT_TRUE(meeting);
    EXPECT_TRUE(meeting->processed);
    EXPECT_EQ(meeting->finalize_requests, 1);
    const double delivered_s = static_cast<double>(meeting->pcm_bytes) / 2.0 / 16000.0;
    EXPECT_GE(delivered_s, recorded_s - c.tolerance_s);
    EXPECT_LE(delivered_s, requested_s + c.tolerance_s);
    // Each payload once: one stored chunk per idempotency key.
    std::set<std::string> keys;
    for (const auto& r : backend_->requests()) {
      if (r.path.find(id + "/stream-chunk/") == std::string::npos) continue;
      for (const auto& [name, value] : r.headers) {
        if (name == "Idempotency-Key") keys.insert(value);
      }
    }
    EXPECT_EQ(static_cast<std::size_t>(meeting->chunks), keys.size());
    EXPECT_TRUE(chunk_files(home_ / "data").empty());
    std::cout << "[ " << c.name << " ] recorded " << recorded_s << " s after the start's answer ("
              << requested_s << " s after its request), delivered " << delivered_s << " s in "
              << meeting->chunks << " chunk(s)\n";
  }
  home_ = root;
}

// kill -9, or SIGTERM, during a back-end outage, each started again with a working back end:
// what was recorded arrives once, and the meeting is finalized once.
TEST_F(RecordingE2E, CrashesDuringAnOutageLoseNothing) { crash_and_restart(false, SIGKILL); }
TEST_F(RecordingE2E, QuitsDuringAnOutageLoseNothing) { crash_and_restart(false, SIGTERM); }

// kill -9 at 45 s while the session request never answers: the recording's own store kept it.
TEST_F(RecordingE2E, AKillWhileTheSessionRequestHangsLosesNothing) {
  crash_and_restart(true, SIGKILL);
}

}  // namespace

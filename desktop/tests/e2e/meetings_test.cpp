// The meetings in the real program against the development back end: a recorded meeting found
// in the list, finalized on its own page, followed to processing and completed, its transcript
// saved through the save dialog and the meeting deleted; an audio file uploaded from the
// dashboard becoming a meeting; and a deep link opening a meeting's page.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/recording_fixture.h"
#include "shell/plugins/dialog.h"

// Handed to the spawned player so that it runs in the test's own environment.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using e2e_test::eventually;

// Starts a program found through PATH without waiting for it and returns its process id, or -1
// when it could not be started. The argument pointers borrow from `args`, which outlives the call.
// The caller has to end and reap the child.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// A 16 kHz mono 16-bit WAV of `seconds` of a quiet 440 Hz tone.
void write_wav(const fs::path& path, int seconds) {
  const std::uint32_t samples = 16000u * static_cast<std::uint32_t>(seconds);
  std::ofstream out(path, std::ios::binary);
  const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file: 36 bytes of remaining header plus 2
  // per sample. Three seconds are 48000 samples, so 96000 bytes of data and 96036 here.
  put32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  // Bytes per second: 16000 samples of 2 bytes each.
  put32(32000);
  put16(2);
  put16(16);
  out.write("data", 4);
  put32(samples * 2);
  // The sign flips every 18 samples, so a full wave takes 36 and 16000 / 36 gives about 444 Hz, a
  // square wave.
  for (std::uint32_t i = 0; i < samples; ++i)
    put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(3000 * ((i / 18) % 2 ? 1 : -1))));
}

// Runs the program signed in against a back end of its own, and adds helpers that drive the page
// by polling it. A test may leave a player running in `player_`; TearDown ends it.
class MeetingsE2E : public e2e_test::RecordingProgramFixture {
 protected:
  std::string name() const override { return "pellix-meetings"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    // A skip in the base's SetUp only returns from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
    write_signed_in_record();
  }

  void TearDown() override {
    // The check matters beyond tidiness: kill() with -1 would signal every process the user may
    // signal. TearDown also runs after a failed ASSERT, so the player ends in that case too.
    if (player_ > 0) {
      ::kill(player_, SIGTERM);
      ::waitpid(player_, nullptr, 0);
    }
    e2e_test::ProgramFixture::TearDown();
  }

  // The cast throws std::bad_cast if the program holds another kind of dialogs, so a test cannot
  // go on with real ones.
  shell::plugins::HeadlessDialogs& dialogs() {
    return dynamic_cast<shell::plugins::HeadlessDialogs&>(
        handle_->state<shell::plugins::Dialogs>());
  }

  // Polls the main page until `expression` is true.
  bool wait_until(const std::string& expression,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The double negation turns an element, null or undefined into a plain boolean, which is what
    // the comparison with `true` needs.
    return eventually([&] { return page("main", "return !!(" + expression + ");") == true; },
                      limit);
  }
  // Clicks the first enabled element that `selector` finds, once there is one.
  bool click(const std::string& selector) {
    // Looking and clicking are one expression: a poll that finds nothing clicks nothing, and the
    // first that finds the element clicks it and ends the wait. Links have no `disabled` property
    // and so pass the filter.
    return wait_until("(() => { const e = Array.from(document.querySelectorAll(" +
                      json(selector).dump() + ")).find(e => !e.disabled); if (e) e.click(); " +
                      "return e; })()");
  }
  // Clicks the enabled button whose text is `text` inside `scope` (a selector).
  bool click_button(const std::string& text, const std::string& scope = "body") {
    // The text must match the whole label after trimming, so "Connect" does not find "Connect
    // Google". `scope` should be a single selector: with "a, b" only b would get the " button"
    // suffix.
    return wait_until("(() => { const b = Array.from(document.querySelectorAll(" +
                      json(scope + " button").dump() +
                      ")).find(b => !b.disabled && b.textContent.trim() === " + json(text).dump() +
                      "); if (b) b.click(); return b; })()");
  }
  // Path and query of the main page, or an empty string when the page gives back no string.
  std::string route() {
    const json r = page("main", "return location.pathname + location.search;");
    return r.is_string() ? r.get<std::string>() : "";
  }

  pid_t player_ = -1;
};

TEST_F(MeetingsE2E, ARecordedMeetingIsFinalizedOnItsPageDownloadedAndDeleted) {
  // The recording needs a PulseAudio daemon that answers, not just the variable.
  if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pactl info >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs the test services' PulseAudio daemon (scripts/lib/services.sh)";
  const fs::path tone = home_ / "a440.wav";
  // Ten minutes of tone, far more than the 40 s recorded, so that the microphone feed does not run
  // dry during the test.
  ASSERT_EQ(
      std::system(("sox -q -n -r 16000 -c 1 -b 16 " + tone.string() + " synth 600 sine 440 vol 0.5")
                      .c_str()),
      0);
  // Playback starts before the program does, so there is sound to record from the first sample.
  player_ = spawn({"paplay", "--latency-msec=100", "-d", "pellix_mic_feed", tone.string()});
  const fs::path saved = home_ / "Documents" / "notes.txt";
  fs::create_directories(saved.parent_path());

  with_program([&] {
    // A first start: the list is empty and says how to record.
    ASSERT_TRUE(click("a[href='/meetings']"));
    ASSERT_TRUE(wait_until("document.querySelector('[data-testid=meetings-empty]')"));
    ASSERT_TRUE(click("a[href='/']"));

    // Taken before the click, so that the 40 s awaited below are counted from the start of this
    // recording.
    const auto from = mixed_samples();
    ASSERT_TRUE(click_button("Start taking notes"));
    ASSERT_TRUE(
        wait_until("document.querySelector('[data-testid=recording-card]')?.dataset.state "
                   "=== 'recording'"));
    // The id ties the later steps together: the row in the list, the page's address and the back
    // end's record are all looked up by it.
    const json state = invoke("get_recording_state");
    ASSERT_TRUE(state["transcription_id"].is_string()) << state.dump();
    const std::string id = state["transcription_id"];
    ASSERT_TRUE(mixed_for(from, 40)) << "the recording did not reach 40 s";

    // The dashboard lists the meeting as recorded here; it opens from there.
    const std::string row = "a[data-meeting-id='" + id + "']";
    // The selector has single quotes inside because it is placed in a double-quoted JavaScript
    // string.
    ASSERT_TRUE(wait_until("document.querySelector(\"" + row + " [data-status=recording]\")"))
        << "the meeting was not marked as recorded here";
    ASSERT_TRUE(click(row));
    ASSERT_TRUE(wait_until("location.pathname === '/meetings/detail'"));
    EXPECT_EQ(route(), "/meetings/detail?id=" + id);

    // Finalize on the meeting's own page: processing, then completed once the service is done.
    ASSERT_TRUE(click_button("Finalize", "[data-testid=meeting-pending]"));
    ASSERT_TRUE(
        wait_until("document.querySelector('[data-testid=meeting-body]')?.dataset.status "
                   "=== 'processing'",
                   60s))
        << "the page did not follow the finalize";
    const auto stored = backend_->meeting(id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->processed);
    // 39 s at 32000 bytes per second (16000 samples of 2 bytes) is 1248000 bytes. One second less
    // than the 40 awaited leaves room for audio not yet delivered at the end.
    EXPECT_GE(stored->pcm_bytes, 39u * 32000u) << "the meeting's audio is short";
    EXPECT_EQ(invoke("is_recording"), false);
    // The transcript is stored before the processing completes, so that it is there when the page
    // learns of the completion.
    ASSERT_TRUE(backend_->set_transcript(id, "Dev: the forty seconds of this meeting."));
    ASSERT_TRUE(backend_->complete_processing(id));
    ASSERT_TRUE(
        wait_until("document.querySelector('[data-testid=meeting-transcript]')"
                   "?.textContent === 'Dev: the forty seconds of this meeting.'"));

    // The transcript through the save dialog.
    dialogs().script({.confirmed = false, .paths = {saved}});
    // The dialog's answer has to be scripted before this click, since the click is what opens the
    // dialog.
    ASSERT_TRUE(click_button("Download transcript"));
    // Waiting for content and not just for the file keeps the read below from seeing it between
    // its creation and the write.
    ASSERT_TRUE(eventually([&] { return fs::exists(saved) && fs::file_size(saved) > 0; }));
    std::ifstream in(saved);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}),
              "Dev: the forty seconds of this meeting.");
    const auto shown = dialogs().shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().type, shell::plugins::HeadlessDialogs::Shown::Type::save);
    // The suggested name differs from the "notes.txt" chosen above, so the test also shows that
    // the text goes to the chosen path.
    EXPECT_EQ(shown.back().save.default_path, fs::path("transcript.txt"));
    ASSERT_FALSE(shown.back().save.filters.empty());
    EXPECT_EQ(shown.back().save.filters[0].name, "Text Files");

    // Delete, confirmed: the page goes back to the dashboard it was opened from.
    ASSERT_TRUE(click_button("Delete", "[data-route='/meetings/detail']"));
    // Both buttons read "Delete"; the scopes tell the one on the page from the one that confirms
    // in the dialog.
    ASSERT_TRUE(click_button("Delete", "[role=dialog]"));
    ASSERT_TRUE(wait_until("location.pathname === '/'"));
    // The page may change before the back end has dropped the meeting, so this is polled as well.
    EXPECT_TRUE(eventually([&] { return !backend_->meeting(id); }));
    EXPECT_TRUE(wait_until("!document.querySelector(\"" + row + "\")"));
  });
}

// Needs no sound service: the audio is a generated file that the scripted open dialog hands over.
TEST_F(MeetingsE2E, AnUploadFromTheDashboardBecomesAMeetingThatADeepLinkOpens) {
  const fs::path wav = home_ / "Music" / "Planning call.wav";
  fs::create_directories(wav.parent_path());
  write_wav(wav, 3);
  with_program([&] {
    dialogs().script({.confirmed = false, .paths = {wav}});
    ASSERT_TRUE(click_button("Upload audio", "[data-testid=recent-meetings]"));
    ASSERT_TRUE(click_button("Choose file", "[role=dialog]"));
    ASSERT_TRUE(wait_until("document.body.textContent.includes('Uploaded: Planning call.wav')"))
        << page("main", "return document.body.textContent;").dump();
    const auto shown = dialogs().shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().type, shell::plugins::HeadlessDialogs::Shown::Type::open);
    ASSERT_FALSE(shown.back().open.filters.empty());
    EXPECT_EQ(shown.back().open.filters[0].name, "Audio Files");

    const auto meetings = backend_->meetings();
    // The list starts empty, so a size of one also shows that the upload was not stored twice.
    ASSERT_EQ(meetings.size(), 1u);
    const auto& made = meetings[0];
    EXPECT_EQ(made.source, "upload");
    // The title is the file's name without its extension.
    EXPECT_EQ(made.title, "Planning call");
    // Both should be 96044 bytes, 44 of header and 96000 of samples. Only the sizes are compared,
    // not the contents.
    EXPECT_EQ(fs::file_size(made.wav_path), fs::file_size(wav));
    const std::string row =
        "[data-testid=recent-meetings] a[data-meeting-id='" + made.transcription_id + "']";
    ASSERT_TRUE(wait_until("document.querySelector(\"" + row +
                           "\")?.textContent.includes('Planning call')"));

    // A deep link from a second launch opens the meeting's page in the running program.
    const std::string command = std::string(PELLIX_BIN) +
                                " 'pellix://meetings/detail?id=" + made.transcription_id +
                                "' >/dev/null 2>&1";
    // The call returns once the second launch has exited, so its status 0 shows that it handed the
    // link over and did not stay open. The quotes keep the shell from reading the "?" in the link
    // as a pattern.
    EXPECT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(
        wait_until("document.querySelector('[data-testid=meeting-title]')?.textContent "
                   "=== 'Planning call'"));
    EXPECT_EQ(route(), "/meetings/detail?id=" + made.transcription_id);

    // Share: the link under the development web application, and the access chosen in the
    // dialog's menu reaches the back end.
    ASSERT_TRUE(click_button("Share", "[data-route='/meetings/detail']"));
    // Only the link's text is compared; the test does not load it.
    ASSERT_TRUE(
        wait_until("document.querySelector('#meeting-share-link')?.value === " +
                   json("http://127.0.0.1:3118/shared?id=" + made.transcription_id).dump()));
    // An element's click() sends no pointerdown, which is what this menu opens on, so the event is
    // built by hand.
    page("main",
         "const t = document.querySelector('[role=dialog] button[aria-label^=\"Sharing\"]');"
         "t.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, cancelable: true, "
         "button: 0, pointerType: 'mouse'})); return true;");
    // The items must be on the page before the next script looks for one, as its find() would
    // otherwise give undefined.
    ASSERT_TRUE(wait_until("document.querySelectorAll('[role=menuitem]').length === 2"));
    page("main",
         "Array.from(document.querySelectorAll('[role=menuitem]')).find(i => "
         "i.textContent.includes('Everyone in your workspace')).click(); return true;");
    httplib::Client api("127.0.0.1", backend_->port());
    // Asked over HTTP and polled, because the menu closes without waiting for the back end to
    // store the choice.
    EXPECT_TRUE(eventually([&] {
      auto res = api.Get("/api/meetings/" + made.transcription_id + "/",
                         {{"Authorization", "Token pellix-dev-token"}});
      return res && res->status == 200 &&
             json::parse(res->body).value("general_access", "") == "organization";
    }));
    EXPECT_TRUE(wait_until("document.querySelector('[role=dialog]')"))
        << "the share dialog closed with the menu";
    // The link is copied for the user to paste elsewhere.
    ASSERT_TRUE(click_button("Copy link", "[role=dialog]"));
    EXPECT_TRUE(wait_until("document.body.textContent.includes('Link copied')"))
        << page("main", "return document.body.textContent;").dump();
  });
}

}  // namespace

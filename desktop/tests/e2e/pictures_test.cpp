// Pictures of every window of the real program in each of its states, light and dark, in English
// and in Danish (a parameter "dark-da" is the dark theme in Danish), for people
// to look at (no pixel comparison): the main window's home, settings and meeting pages, the overlay
// while recording and paused, each notification card, the Ask panel collapsed and expanded (and
// expanded in Spanish, whose placeholder runs longest; the cards with the longest texts in
// Spanish and Slovak). Each
// picture waits for its page to show the state (its own ready signal), then for two painted
// frames. Runs only when PELLIX_PICTURES_DIR names a directory (scripts/screenshots sets it);
// the overlay pictures need the test services' PulseAudio daemon for a real recording.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "container.h"
#include "dev_backend/dev_backend.h"
#include "e2e/fetching_browser.h"
#include "e2e/program_fixture.h"
#include "shell/plugins/dialog.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using e2e_test::eventually;

// The Ask panel's launcher, its page listening to the native side's events, with no return to
// the launcher pending: a showing's event reaches a listening page before any later script does,
// and the page marks the return as due while it handles it (an event before the page listened
// was not delivered).
constexpr const char* kLauncherAfterShowing =
    "document.querySelector('[data-ask-pellix-panel][role=button][data-listening]"
    ":not([data-reset-pending])')";

class Pictures : public e2e_test::ProgramFixture,
                 public ::testing::WithParamInterface<const char*> {
 protected:
  std::string name() const override { return std::string("pellix-pictures-") + GetParam(); }
  // What the run sets up differently: signed out, or a back end that no longer supports this
  // version.
  virtual bool signed_in() const { return true; }
  virtual std::string min_version() const { return "1.0.0"; }

  void SetUp() override {
    const char* dir = std::getenv("PELLIX_PICTURES_DIR");
    if (!dir || !*dir) GTEST_SKIP() << "PELLIX_PICTURES_DIR names no directory";
    out_ = dir;
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(out_);
    const fs::path data = home_ / "data" / "com.pellix.io";
    fs::create_directories(data);
    json settings{
        {"color_theme", theme()}, {"overlay_enabled", true}, {"mic_monitoring_enabled", false}};
    if (!locale().empty()) settings["user_locale"] = locale();
    std::ofstream(data / "settings.json") << settings.dump();
    if (signed_in()) write_signed_in_record();
    dev_backend::DevBackendOptions options;
    options.min_version = min_version();
    if (!start_back_end(options)) GTEST_SKIP() << "port 8000 is taken on this machine";
  }
  // The parameter: the theme, then "-" and a language other than English.
  std::string theme() const {
    const std::string p = GetParam();
    return p.substr(0, p.find('-'));
  }
  std::string locale() const {
    const std::string p = GetParam();
    const auto dash = p.find('-');
    return dash == std::string::npos ? std::string() : p.substr(dash + 1);
  }
  bool shows(const std::string& label, const std::string& condition) {
    return eventually([&] { return page(label, "return !!(" + condition + ");") == true; });
  }
  json invoke(const std::string& label, const std::string& command,
              const json& args = json::object()) {
    return page(label, "return await window.__PELLIX_INTERNALS__.invoke(" + json(command).dump() +
                           ", " + args.dump() + ");");
  }

  // The window of `label` (its frame included) as it is on the screen, what lies behind it
  // included, after two frames its page painted, once the screen holds still there: two
  // pictures in a row alike (a card's countdown never holds still; it gets the last one).
  void picture(const std::string& label, const std::string& state) {
    SCOPED_TRACE(label + " " + state);
    auto window = handle_->window(label);
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(window->is_visible().value_or(false)) << label << " is not shown";
    page(label,
         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return "
         "true;");
    auto position = window->outer_position();
    auto size = window->outer_size();
    ASSERT_TRUE(position.ok() && size.ok()) << label;
    const std::string file = (out_ / (label + "-" + GetParam() + "-" + state + ".png")).string();
    const std::string geometry = std::to_string(size->width) + "x" + std::to_string(size->height) +
                                 "+" + std::to_string(position->x) + "+" +
                                 std::to_string(position->y);
    const std::string take = "maim -u -g " + geometry + " '" + file + "'";
    ASSERT_EQ(std::system(take.c_str()), 0) << file;
    (void)eventually(
        [&] {
          const std::string before = pellix_test::read_text(file);
          return std::system(take.c_str()) == 0 && pellix_test::read_text(file) == before;
        },
        5s);
  }
  // Once the card has slid in: its own transitions (not its countdown's) have ended.
  bool card_settled() {
    return shows("notification",
                 "(() => { const c = document.querySelector('[data-testid=notification-card]');"
                 " return c && c.dataset.visible === 'true' && c.getAnimations().length === 0 &&"
                 " getComputedStyle(c).opacity === '1'; })()");
  }

  // A notification card as the native side raises it.
  struct Card {
    const char* event;
    json payload;
    const char* kind;
  };
  // Raises `c` and waits until its card shows and has settled; false when it does not show.
  bool raise_card(const Card& c) {
    const std::string card = "document.querySelector('[data-testid=notification-card]')";
    if (!handle_->emit(c.event, c.payload).ok()) return false;
    if (!shows("notification", card + " && " + card + ".dataset.visible === 'true' && " + card +
                                   ".dataset.kind === '" + c.kind + "'")) {
      return false;
    }
    EXPECT_TRUE(card_settled()) << c.kind;
    return true;
  }

  fs::path out_;
};

TEST_P(Pictures, EveryWindowAndState) {
  with_program([&] {
    auto main = handle_->window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(main->set_size(shell::LogicalSize{1366, 768}).ok());
    ASSERT_TRUE(main->set_position(shell::LogicalPosition{0, 0}).ok());
    // The page's own signal: its heading, with the top bar's navigation beside it.
    ASSERT_TRUE(shows(
        "main",
        "['/', '/index.html'].includes(location.pathname) && document.querySelector('main h1') && "
        "document.querySelector('nav a[href=\"/settings\"]')"))
        << page("main", "return document.body.innerText;").dump();
    picture("main", "home");
    page("main", "document.querySelector('nav a[href=\"/settings\"]').click(); return true;");
    ASSERT_TRUE(shows(
        "main",
        "location.pathname === '/settings' && document.querySelectorAll('[role=switch]').length"));
    picture("main", "settings");
    // A link to a small window's page, followed in main: Home with its top bar.
    ASSERT_TRUE(
        handle_->emit("deep-link://new-url", json::array({"pellix://ask-pellix-panel"})).ok());
    ASSERT_TRUE(shows("main",
                      "location.pathname === '/ask-pellix-panel' && document.querySelector('main "
                      "h1') && document.querySelector('nav a[href=\"/settings\"]')"))
        << page("main", "return location.pathname + ' ' + document.body.innerText;").dump();
    picture("main", "small-window-link");
    page("main", "document.querySelector('nav a[href=\"/\"]').click(); return true;");
    // The smallest size: the top bar's links as icons.
    ASSERT_TRUE(main->set_size(shell::LogicalSize{800, 600}).ok());
    ASSERT_TRUE(shows("main",
                      "['/', '/index.html'].includes(location.pathname) && innerWidth === 800 && "
                      "document.querySelector('nav a[href=\"/\"] .sr-only')"));
    picture("main", "home-800");

    // Each notification card, as the native side raises it.
    const std::string card = "document.querySelector('[data-testid=notification-card]')";
    const Card cards[] = {
        {"show-mic-notification",
         json{{"titleKey", "mic_notification_meeting_detected"}, {"appName", "Zoom"}},
         "meeting-detected"},
        {"show-auto-pause-reminder", json::object(), "auto-pause-reminder"},
        {"recording-silence-warning", json::object(), "silence-warning"},
    };
    for (const auto& c : cards) {
      if (!raise_card(c)) {
        ADD_FAILURE() << "no " << c.kind << " card";
        continue;
      }
      picture("notification", c.kind);
      invoke("notification", "close_notification_panel");
    }

    // The Ask panel: the launcher, then the panel.
    invoke("main", "set_ask_pellix_panel_restriction", {{"restricted", false}});
    invoke("main", "show_ask_pellix_panel");
    // The launcher, once the page's return to it after the showing has run.
    ASSERT_TRUE(shows("ask-pellix-panel", kLauncherAfterShowing));
    picture("ask-pellix-panel", "collapsed");
    invoke("ask-pellix-panel", "set_ask_pellix_panel_expanded", {{"expanded", true}});
    ASSERT_TRUE(
        shows("ask-pellix-panel", "document.querySelector('[data-ask-pellix-panel] textarea')"));
    ASSERT_TRUE(eventually([&] {
      auto size = handle_->window("ask-pellix-panel")->inner_size();
      return size.ok() && size->width == 400 && size->height == 600;
    }));
    picture("ask-pellix-panel", "expanded");
    // The page reloaded (as the liveness probe does): still the panel, its input focused.
    page("ask-pellix-panel",
         "window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;");
    ASSERT_TRUE(shows("ask-pellix-panel",
                      "!window.__beforeReload && "
                      "document.querySelector('[data-ask-pellix-panel] textarea') && "
                      "document.activeElement === "
                      "document.querySelector('[data-ask-pellix-panel] textarea')"));
    picture("ask-pellix-panel", "expanded-reloaded");
    // The other theme chosen in main reaches the panel without a reload.
    const std::string other = theme() == "dark" ? "light" : "dark";
    const auto switch_theme = [&](const std::string& to) {
      page("main", "localStorage.setItem('theme', " + json(to).dump() + "); return true;");
    };
    switch_theme(other);
    ASSERT_TRUE(shows("ask-pellix-panel",
                      "document.documentElement.classList.contains(" + json(other).dump() + ")"));
    picture("ask-pellix-panel", "expanded-theme-from-main");
    switch_theme(theme());
    ASSERT_TRUE(shows("ask-pellix-panel",
                      "document.documentElement.classList.contains(" + json(theme()).dump() + ")"));
    invoke("main", "close_ask_pellix_panel");

    // The overlay while a real recording runs, then paused.
    if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pactl info >/dev/null 2>&1") != 0) {
      std::fprintf(stderr, "pictures: no PulseAudio daemon, no overlay pictures\n");
      return;
    }
    // The overlay shows while a recording runs and "main" is not focused.
    EXPECT_EQ(invoke("main", "start_recording"), nullptr);
    // The home page and its top bar while taking notes, with the elapsed time and the level.
    if (shows("main", "document.querySelector('[data-testid=recording-elapsed]')")) {
      picture("main", "recording");
    } else {
      ADD_FAILURE() << "the home page does not show the recording";
    }
    ASSERT_TRUE(main->hide().ok());
    invoke("main", "update_overlay_visibility");
    ASSERT_TRUE(
        eventually([&] { return handle_->window("overlay")->is_visible().value_or(false); }));
    ASSERT_TRUE(shows("overlay", "document.querySelector('img[data-state=active]')"));
    picture("overlay", "recording");
    switch_theme(other);
    ASSERT_TRUE(shows("overlay",
                      "document.documentElement.classList.contains(" + json(other).dump() + ")"));
    picture("overlay", "recording-theme-from-main");
    switch_theme(theme());
    ASSERT_TRUE(shows("overlay",
                      "document.documentElement.classList.contains(" + json(theme()).dump() + ")"));
    EXPECT_EQ(invoke("main", "pause_recording"), nullptr);
    ASSERT_TRUE(shows("overlay", "document.querySelector('img[data-state=paused]')"));
    picture("overlay", "paused");
    // The meeting-ended card is raised for a running recording.
    ASSERT_TRUE(handle_->emit("show-meeting-end-notification", json{{"appName", "Zoom"}}).ok());
    if (shows("notification", card + " && " + card + ".dataset.visible === 'true' && " + card +
                                  ".dataset.kind === 'meeting-ended'")) {
      EXPECT_TRUE(card_settled());
      picture("notification", "meeting-ended");
    } else {
      ADD_FAILURE() << "no meeting-ended card";
    }
    // Main again, paused; then the back end refuses audio twice: one warning, kept.
    ASSERT_TRUE(main->show().ok());
    ASSERT_TRUE(shows("main", "document.querySelector('[data-testid=recording-elapsed]')"));
    picture("main", "paused");
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(handle_
                      ->emit("recording-audio-refused", json{{"transcription_id", "m"},
                                                             {"refused_seconds", 30 * (i + 1)},
                                                             {"refused_chunks", i + 1}})
                      .ok());
    }
    EXPECT_TRUE(shows("main", "document.querySelectorAll('[data-toast-id]').length === 1"))
        << page("main", "return document.querySelectorAll('[data-toast-id]').length;").dump();
    picture("main", "audio-refused");
    // The service refuses the sign-in at the finalize.
    backend_->set_override("/api/meetings/*/process-audio/",
                           {.action = dev_backend::ScriptedResponse::Action::respond,
                            .status = 401,
                            .body = R"({"detail":"Invalid token."})"});
    page("main",
         "document.querySelectorAll('[data-toast-id] button').forEach(b => b.click());"
         "const f = Array.from(document.querySelectorAll('[data-testid=recording-card] button'))"
         ".at(-1); f.click();"
         "return true;");
    if (eventually([&] {
          auto state = invoke("main", "get_recording_state");
          return state.is_object() && state.value("finalization_failed", false);
        })) {
      // The card says what happened and offers Finalize again.
      EXPECT_TRUE(shows("main",
                        "document.querySelector('[data-testid=recording-card]')?.dataset.state === "
                        "'finalize-failed'"));
      picture("main", "finalize-refused-sign-in");
    } else {
      ADD_FAILURE() << "the finalize did not fail";
    }
    backend_->clear_scripts();
    invoke("main", "discard_recording");
  });
}

INSTANTIATE_TEST_SUITE_P(Themes, Pictures,
                         ::testing::Values("light", "dark", "light-da", "dark-da"));

class PicturesSignedOut : public Pictures {
 protected:
  // A home of its own: the program's stores are kept per file for the whole process.
  std::string name() const override {
    return std::string("pellix-pictures-signed-out-") + GetParam();
  }
  bool signed_in() const override { return false; }
};

TEST_P(PicturesSignedOut, TheSignInScreen) {
  with_program([&] {
    ASSERT_TRUE(shows("main", "document.querySelector('.pellix-login button')"));
    picture("main", "signed-out");
    // No browser here to open the approval page: the sign-in error, in the page's language.
    page("main", "document.querySelector('.pellix-login button').click(); return true;");
    if (shows("main", "document.querySelector('.pellix-login-error:not([hidden])')")) {
      picture("main", "sign-in-error");
    } else {
      ADD_FAILURE() << "no sign-in error";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Themes, PicturesSignedOut,
                         ::testing::Values("light", "dark", "light-da", "dark-da"));

// The Ask panel in Spanish, whose texts run longest: its input's placeholder fits.
class PicturesAskPanel : public Pictures {
 protected:
  std::string name() const override {
    return std::string("pellix-pictures-ask-panel-") + GetParam();
  }
};

TEST_P(PicturesAskPanel, ThePlaceholder) {
  with_program([&] {
    ASSERT_TRUE(shows("main", "document.querySelector('main h1')"));
    invoke("main", "set_ask_pellix_panel_restriction", {{"restricted", false}});
    invoke("main", "show_ask_pellix_panel");
    ASSERT_TRUE(shows("ask-pellix-panel", kLauncherAfterShowing));
    invoke("ask-pellix-panel", "set_ask_pellix_panel_expanded", {{"expanded", true}});
    const std::string input = "document.querySelector('[data-ask-pellix-panel] textarea')";
    ASSERT_TRUE(shows("ask-pellix-panel", input + " && " + input + ".placeholder"));
    ASSERT_TRUE(eventually([&] {
      auto size = handle_->window("ask-pellix-panel")->inner_size();
      return size.ok() && size->width == 400 && size->height == 600;
    }));
    // In Spanish, and the placeholder as wide as the box's text at most.
    EXPECT_TRUE(shows("ask-pellix-panel", "document.documentElement.lang === 'es'"));
    EXPECT_EQ(
        page("ask-pellix-panel", "const a = " + input +
                                     "; const s = getComputedStyle(a);"
                                     " const c = document.createElement('canvas').getContext('2d');"
                                     " c.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;"
                                     " return c.measureText(a.placeholder).width <= a.clientWidth -"
                                     " parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);"),
        true);
    picture("ask-pellix-panel", "placeholder");
  });
}

INSTANTIATE_TEST_SUITE_P(Themes, PicturesAskPanel, ::testing::Values("light-es", "dark-es"));

// The cards whose texts run longest in Spanish and Slovak: the auto-pause reminder and the
// meeting-detected card, their title and subtitle whole (no ellipsis).
class PicturesCards : public Pictures {
 protected:
  std::string name() const override { return std::string("pellix-pictures-cards-") + GetParam(); }
};

TEST_P(PicturesCards, TheLongerTexts) {
  with_program([&] {
    ASSERT_TRUE(shows("main", "document.querySelector('main h1')"));
    const std::string card = "document.querySelector('[data-testid=notification-card]')";
    const Card cards[] = {
        // First the card the native side holds back until the page is ready for cards: the
        // others go out at once.
        {"show-mic-notification",
         json{{"titleKey", "mic_notification_meeting_detected"}, {"appName", "Zoom"}},
         "meeting-detected"},
        {"show-auto-pause-reminder", json::object(), "auto-pause-reminder"},
    };
    for (const auto& c : cards) {
      ASSERT_TRUE(raise_card(c)) << c.kind;
      EXPECT_EQ(page("notification",
                     "return Array.from(" + card +
                         ".querySelectorAll('p')).every(p => p.scrollWidth <= p.clientWidth);"),
                true)
          << c.kind;
      picture("notification", c.kind);
      invoke("notification", "close_notification_panel");
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Themes, PicturesCards, ::testing::Values("light-es", "light-sk"));

// The meeting pages with meetings of each kind: an upload being processed, a completed recording
// with its transcript and a recording waiting to be finalized.
class PicturesMeetings : public Pictures {
 protected:
  std::string name() const override {
    return std::string("pellix-pictures-meetings-") + GetParam();
  }
  void SetUp() override {
    Pictures::SetUp();
    if (IsSkipped()) return;
    httplib::Client api("127.0.0.1", backend_->port());
    const httplib::Headers auth{{"Authorization", "Token pellix-dev-token"}};
    // Silence of `seconds` as one chunk of 16-bit samples.
    const auto chunk = [&](const std::string& id, int seconds) {
      const std::string boundary = "pictures";
      const std::string body =
          "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"c.pcm\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" +
          std::string(static_cast<std::size_t>(seconds) * 32000, '\0') + "\r\n--" + boundary +
          "--\r\n";
      api.Patch("/api/meetings/" + id + "/stream-chunk/", auth, body,
                "multipart/form-data; boundary=" + boundary);
    };
    const auto recording = [&] {
      auto res = api.Post("/api/meetings/start-stream/", auth,
                          R"({"stream_source":"desktop_recording"})", "application/json");
      return res ? json::parse(res->body).value("transcription_id", "") : "";
    };
    done_ = recording();
    chunk(done_, 1500);
    api.Patch("/api/meetings/" + done_ + "/process-audio/", auth, "{}", "application/json");
    backend_->set_transcript(done_,
                             "Dev: Thanks for joining. Let's go through the launch plan.\n"
                             "Ana: The release notes are ready; the store listing needs pictures.\n"
                             "Dev: Then we ship on Thursday and look at the numbers on Monday.");
    backend_->complete_processing(done_);
    std::string wav = "RIFF";
    const auto put32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const std::uint32_t bytes = 65 * 32000;
    put32(36 + bytes);
    wav += "WAVEfmt ";
    put32(16);
    wav += std::string("\x01\x00\x01\x00", 4);
    put32(16000);
    put32(32000);
    wav += std::string("\x02\x00\x10\x00", 4);
    wav += "data";
    put32(bytes);
    wav += std::string(bytes, '\0');
    api.Post("/api/meetings/upload-audio/", auth,
             httplib::MultipartFormDataItems{
                 {"audio_file", wav, "Customer interview.wav", "audio/wav"}});
    pending_ = recording();
    chunk(pending_, 95);
  }
  std::string done_, pending_;
};

TEST_P(PicturesMeetings, TheMeetingPages) {
  with_program([&] {
    auto main = handle_->window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(main->set_size(shell::LogicalSize{1366, 768}).ok());
    ASSERT_TRUE(main->set_position(shell::LogicalPosition{0, 0}).ok());
    ASSERT_TRUE(shows("main",
                      "document.querySelectorAll('[data-testid=recent-meetings] "
                      "a[data-meeting-id]').length === 3"));
    picture("main", "home-meetings");
    page("main", "document.querySelector('nav a[href=\"/meetings\"]').click(); return true;");
    ASSERT_TRUE(shows("main",
                      "location.pathname === '/meetings' && "
                      "document.querySelectorAll('[data-testid=meetings-list] a').length === 3"));
    picture("main", "meetings");
    page("main",
         "document.querySelector(\"a[data-meeting-id='" + done_ + "']\").click(); return true;");
    ASSERT_TRUE(shows("main", "document.querySelector('[data-testid=meeting-transcript]')"));
    picture("main", "meeting-completed");
    page("main", "document.querySelector('main button[data-action=share]').click(); return true;");
    ASSERT_TRUE(shows(
        "main", "document.querySelector('#meeting-share-link')?.value.includes('/shared?id=')"));
    picture("main", "meeting-share");
    page("main",
         "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
         "return true;");
    ASSERT_TRUE(shows("main", "!document.querySelector('[role=dialog]')"));
    page("main", "history.back(); return true;");
    ASSERT_TRUE(shows("main", "location.pathname === '/meetings'"));
    page("main",
         "document.querySelector(\"a[data-meeting-id='" + pending_ + "']\").click(); return true;");
    ASSERT_TRUE(shows("main", "document.querySelector('[data-testid=meeting-pending] button')"));
    picture("main", "meeting-pending");
    page("main", "document.querySelector('nav a[href=\"/\"]').click(); return true;");
    ASSERT_TRUE(shows("main", "document.querySelector('[data-testid=recent-meetings] button')"));
    page("main",
         "document.querySelector('[data-testid=recent-meetings] button').click(); return true;");
    ASSERT_TRUE(shows("main", "document.querySelector('[data-testid=audio-upload]')"));
    picture("main", "upload");
  });
}

INSTANTIATE_TEST_SUITE_P(Themes, PicturesMeetings,
                         ::testing::Values("light", "dark", "light-da", "dark-da"));

class PicturesUnsupportedVersion : public Pictures {
 protected:
  std::string name() const override {
    return std::string("pellix-pictures-unsupported-") + GetParam();
  }
  std::string min_version() const override { return "99.0.0"; }
};

TEST_P(PicturesUnsupportedVersion, TheForcedUpdate) {
  with_program([&] {
    ASSERT_TRUE(shows("main", "document.querySelector('[role=alertdialog]')"));
    picture("main", "unsupported-version");
  });
}

INSTANTIATE_TEST_SUITE_P(Themes, PicturesUnsupportedVersion,
                         ::testing::Values("light", "dark", "light-da", "dark-da"));

// The dashboard's calendar panel and the settings' integrations: not connected, waiting for the
// browser, connected. The "browser" loads the address, and nothing answers it (no web host), so
// a connection stays pending until the test connects the calendar itself.
class PicturesIntegrations : public Pictures {
 protected:
  std::string name() const override {
    return std::string("pellix-pictures-integrations-") + GetParam();
  }
  void SetUp() override {
    Pictures::SetUp();
    if (IsSkipped()) return;
    e2e_test::install_fetching_browser(home_);
  }
  // Brings `selector` into the window's view.
  void scroll_to(const std::string& selector) {
    page("main", "document.querySelector(" + json(selector).dump() +
                     ").scrollIntoView({block: 'center'}); return true;");
  }
  // Connects Google Calendar as a browser elsewhere would.
  void connect_calendar() {
    httplib::Client api("127.0.0.1", backend_->port());
    auto res = api.Post("/api/calendar/authorize/", {{"Authorization", "Token pellix-dev-token"}},
                        R"({"provider":"google","source":"web"})", "application/json");
    ASSERT_TRUE(res && res->status == 200);
    const std::string url = json::parse(res->body)["authorization_url"];
    EXPECT_EQ(backend_->open_authorization(url.substr(url.find("flow=") + 5)).first, 200);
  }
};

TEST_P(PicturesIntegrations, TheCalendarPanelAndTheIntegrations) {
  with_program([&] {
    auto main = handle_->window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(main->set_size(shell::LogicalSize{1366, 768}).ok());
    ASSERT_TRUE(main->set_position(shell::LogicalPosition{0, 0}).ok());
    const std::string panel = "document.querySelector('[data-testid=calendar-panel]')";
    ASSERT_TRUE(shows("main", panel + "?.dataset.state === 'idle'"));
    scroll_to("[data-testid=calendar-panel]");
    picture("main", "home-calendar");
    page("main", panel + ".querySelector('button').click(); return true;");
    ASSERT_TRUE(shows("main", panel + "?.dataset.state === 'waiting'"));
    picture("main", "home-calendar-waiting");
    connect_calendar();
    ASSERT_TRUE(shows("main", panel + "?.dataset.state === 'connected'"));
    picture("main", "home-calendar-connected");

    page("main", "document.querySelector('nav a[href=\"/settings\"]').click(); return true;");
    const std::string slack = "document.querySelector('[data-integration=slack]')";
    ASSERT_TRUE(shows("main", slack + "?.dataset.state === 'not_connected'"));
    scroll_to("[data-testid=integrations-settings]");
    picture("main", "settings-integrations");
    page("main", slack + ".querySelector('button').click(); return true;");
    ASSERT_TRUE(shows("main", slack + "?.dataset.state === 'waiting'"));
    picture("main", "settings-integrations-waiting");
  });
}

INSTANTIATE_TEST_SUITE_P(Themes, PicturesIntegrations,
                         ::testing::Values("light", "dark", "light-sk", "dark-da"));

// The Ask chat with attached files (one refused), the integration link's confirmation, the
// refusal of a page that belongs in the browser, and the account menu's links.
class PicturesChatAndLinks : public Pictures {
 protected:
  std::string name() const override { return std::string("pellix-pictures-chat-") + GetParam(); }
};

TEST_P(PicturesChatAndLinks, TheAttachmentsAndTheLinks) {
  const fs::path docs = home_ / "Documents";
  fs::create_directories(docs);
  std::ofstream(docs / "Q3 plan.pdf") << "%PDF-1.4\n%%EOF\n";
  std::ofstream(docs / "whiteboard.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  std::ofstream(docs / "setup.sh") << "#!/bin/sh\n";
  with_program([&] {
    auto main = handle_->window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(main->set_size(shell::LogicalSize{1366, 768}).ok());
    ASSERT_TRUE(main->set_position(shell::LogicalPosition{0, 0}).ok());
    ASSERT_TRUE(shows("main", "document.querySelector('nav a[href=\"/settings\"]')"));
    ASSERT_TRUE(handle_->emit("deep-link://new-url", json::array({"pellix://ask-pellix"})).ok());
    ASSERT_TRUE(shows("main", "document.querySelector('[data-testid=chat-attach]')"));
    dynamic_cast<shell::plugins::HeadlessDialogs&>(handle_->state<shell::plugins::Dialogs>())
        .script({.confirmed = false,
                 .paths = {docs / "Q3 plan.pdf", docs / "whiteboard.png", docs / "setup.sh"}});
    page("main", "document.querySelector('[data-testid=chat-attach]').click(); return true;");
    ASSERT_TRUE(shows("main",
                      "document.querySelectorAll('ul[aria-label] li').length === 2 && "
                      "!document.querySelector('ul[aria-label] .animate-spin') && "
                      "document.querySelector('[data-testid=attachment-problems]')"));
    picture("main", "ask-attachments");

    ASSERT_TRUE(
        handle_->emit("deep-link://new-url", json::array({"pellix://auth/arcade?flow_id=f-42"}))
            .ok());
    ASSERT_TRUE(shows("main",
                      "document.querySelector('[data-testid=arcade-confirm]')?.textContent."
                      "includes('dev@pellix.local')"));
    picture("main", "arcade-confirm");

    ASSERT_TRUE(
        handle_->emit("deep-link://new-url", json::array({"pellix://auth/desktop?code=c-42"}))
            .ok());
    ASSERT_TRUE(shows("main", "document.querySelector('[data-testid=browser-only] h1')"));
    picture("main", "browser-only");

    ASSERT_TRUE(handle_->emit("deep-link://new-url", json::array({"pellix://"})).ok());
    ASSERT_TRUE(shows("main", "document.querySelector('.pellix-account-menu button')"));
    page("main",
         "document.querySelector('.pellix-account-menu button').dispatchEvent(new "
         "PointerEvent('pointerdown', {bubbles: true, cancelable: true, button: 0, pointerType: "
         "'mouse'})); return true;");
    ASSERT_TRUE(shows("main", "document.querySelectorAll('[role=menuitem]').length === 7"));
    picture("main", "account-menu");
  });
}

INSTANTIATE_TEST_SUITE_P(Themes, PicturesChatAndLinks,
                         ::testing::Values("light", "dark", "light-sk", "dark-es"));

}  // namespace

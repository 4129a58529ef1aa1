// The sign-in commands around the record: open_browser, login completion, logout, the
// monitoring start gates, and the deep-link listener.
#include <gio/gio.h>

#include <chrono>
#include <thread>

#include "auth_fixture.h"
#include "services/app_state.h"
#include "setup/deep_links.h"
#include "testing/eventually.h"
#include "testing/fresh_home.h"

namespace auth_test {
namespace {

using app_lib::StoredAuthData;
using nlohmann::json;

// Invokes the sign-in commands by name in a running headless application and checks their answers,
// the hook calls, the log and the files left on disk. A typical test writes the record file,
// adjusts the hooks, starts the application and then invokes, because the hooks are moved into the
// dispatcher while the application is being built. Hook and window calls land in one shared list,
// so comparing the whole list checks order as well as count. The default-handler test calls the
// opener directly instead, and the deep-link test emits an application event.
constexpr const char* kSignedIn =
    R"({"auth_data":{"auth_token":"code","user_token":"tok","user_data":{"id":1}}})";

// Replaces the URL opener with one that records and succeeds, so no browser starts. URLs go to a
// list of their own, apart from the other hook calls.
class OpenBrowserTest : public AuthTest {
 protected:
  AuthApp& start_recording_urls() {
    auto hooks = recording_hooks();
    hooks.open_url = [this](const std::string& url) -> base::Status<std::string> {
      opened_.add(url);
      return base::ok();
    };
    return start(std::move(hooks));
  }
  // Written to by a hook that the application owns. The base TearDown destroys the application
  // before this member goes away.
  CallLog opened_;
};

TEST_F(OpenBrowserTest, OnlyWebAndMailUrlsAreOpened) {
  auto& app = start_recording_urls();
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "ftp://files.test/x", "pellix://auth?code=1",
        "/auth/desktop?code=1", "", "xdg-open", "-https://x.test", "smb://host/share"}) {
    SCOPED_TRACE(url);
    auto answer = app.invoke("open_browser", {{"url", url}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "Failed to open browser: only http, https and mailto URLs are opened");
  }
  // Refusal has to come before the opener is reached; an error answer alone would not show that
  // nothing was launched.
  EXPECT_TRUE(opened_.calls().empty());

  // The handler gets the URL whole, shell characters and all; the log never shows the query.
  const std::vector<std::string> accepted = {
      "https://app.test/auth/desktop?code=SECRET1&next=%2F;rm -rf ~ $(id) `id` | x > y",
      "HTTP://app.test/page#SECRET2?x=1",
      "mailto:help@pellix.test?subject=SECRET3",
  };
  for (const auto& url : accepted) {
    EXPECT_EQ(app.invoke("open_browser", {{"url", url}}).value, json(nullptr));
  }
  // The URLs arrive byte for byte, including the upper-case scheme: the scheme check ignores case
  // but does not rewrite what it passes on.
  EXPECT_EQ(opened_.calls(), accepted);
  const std::string log = log_text();
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Opening browser with URL: https://app.test/auth/desktop\n"),
            std::string::npos);
  EXPECT_NE(log.find("Opening browser with URL: HTTP://app.test/page\n"), std::string::npos);
  EXPECT_NE(log.find("Opening browser with URL: mailto:help@pellix.test\n"), std::string::npos);
}

TEST_F(OpenBrowserTest, MissingArgumentAndFailingHandler) {
  auto hooks = recording_hooks();
  hooks.open_url = [](const std::string&) -> base::Status<std::string> {
    return base::Err(std::string("No such file or directory"));
  };
  auto& app = start(std::move(hooks));
  auto missing = app.invoke("open_browser");
  EXPECT_FALSE(missing.ok);
  // The message has to name the argument, since the caller gets no other hint about what was left
  // out.
  EXPECT_NE(missing.error.find("`url`"), std::string::npos) << missing.error;
  EXPECT_FALSE(logged("Opening browser"));  // the body did not run
  EXPECT_EQ(app.invoke("open_browser", {{"url", "https://x.test"}}).error,
            "Failed to open browser: No such file or directory");
}

// The real opener: GIO finds the desktop's default handler for the scheme and starts it with the
// URL as one argument. The handler here is a script that writes its arguments to a file.
TEST(DefaultHandler, ReceivesTheUrlAsOneArgumentAndNothingElseRuns) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path out = dir.path() / "args.txt";
  const fs::path witness = dir.path() / "ran";
  // The script prints one argument per line, so a URL split in two would show up as an extra line.
  // It writes to a temporary name and renames it at the end, so a test waiting for the file never
  // reads a half-written one.
  write_text(dir.path() / "browser.sh",
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out.string() +
                 ".tmp && mv " + out.string() + ".tmp " + out.string() + "\n");
  fs::permissions(dir.path() / "browser.sh", fs::perms::owner_all);
  // %u hands over a single URL. The entry claims https only, which is what leaves http without a
  // handler for the last part of the test.
  write_text(data / "applications" / "pellix-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                 (dir.path() / "browser.sh").string() + " %u\nMimeType=x-scheme-handler/https;\n");
  write_text(dir.path() / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=pellix-test-browser.desktop\n");
  // The environment must be in place before GLib first looks up its folders. The two system-wide
  // search paths point to a folder that is never created, so that handlers installed on the
  // machine cannot take part.
  pellix_test::FreshHome::enter(dir.path());
  ::setenv("XDG_DATA_DIRS", (dir.path() / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir.path() / "none").c_str(), 1);
  // GLib works out its user folders once and keeps them for the life of the process. If an earlier
  // test triggered that, the new environment has no effect and the handler above would not be
  // found.
  if (fs::path(g_get_user_data_dir()) != data) {
    GTEST_SKIP() << "GLib read its folders earlier in this process; run this test on its own";
  }

  // A shell would split this at the semicolon, expand the $(...) part and drop the quotes; either
  // of the two touch commands would create the witness file.
  const std::string url = "https://app.test/auth/desktop?code=c&x=1;touch " + witness.string() +
                          " $(touch " + witness.string() + ") 'q' \"d\"";
  ASSERT_TRUE(platform::make_desktop_opener()->open(url).ok());
  EXPECT_TRUE(pellix_test::eventually([&] { return fs::exists(out); }));
  // Exactly one line equal to the URL means one argument, with its spaces and quotes intact.
  EXPECT_EQ(read_text(out), url + "\n");
  EXPECT_FALSE(fs::exists(witness));

  // No handler for the scheme: the command reports GIO's reason.
  app_lib::AuthHooks no_hooks;
  const auto container = app_lib::Container::create();
  auto refused = app_lib::open_browser("http://app.test/", container.get(), no_hooks);
  ASSERT_FALSE(refused.ok());
  // Position 0 makes this a starts-with test. The reason after the prefix is GIO's own wording, so
  // only its presence is checked, by length.
  EXPECT_EQ(refused.error().rfind("Failed to open browser: ", 0), 0u);
  EXPECT_GT(refused.error().size(), std::string("Failed to open browser: ").size());
}

TEST_F(AuthTest, LoginCompletionEnablesAutostartOncePerStoredSignIn) {
  write_auth_file(kSignedIn);
  auto& app = start();
  // The recording hooks do not replace enable_autostart, so a real entry is written under the
  // temporary tree.
  const fs::path entry = dir_.path() / "config" / "autostart" / "Pellix.desktop";

  EXPECT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
  EXPECT_TRUE(app.container->app_state->authenticated->load());
  // The preference is saved before the tray is refreshed, and each happens once.
  EXPECT_EQ(calls_.calls(), (std::vector<std::string>{"pref:true", "tray"}));
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(read_text(entry).find("--hidden"), std::string::npos);
  // Marking the record rewrites it, so the other three fields are checked too: losing the user
  // token here would sign the user out at the next start.
  auto record = app.auth().load_auth_data(app.store()).value();
  EXPECT_EQ(record.autostart_enabled_for_user, true);
  EXPECT_EQ(record.auth_token, "code");
  EXPECT_EQ(record.user_token, "tok");
  EXPECT_EQ(record.user_data, (json{{"id", 1}}));
  EXPECT_TRUE(logged("First successful login detected - enabling autostart"));
  EXPECT_TRUE(logged("Autostart enabled successfully on first login"));
  EXPECT_TRUE(
      logged("Login completion handled - mic monitoring will start after permission check"));

  // The user switched it off meanwhile: a later completion of the same sign-in leaves it off.
  fs::remove(entry);
  EXPECT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
  // The decision rests on the flag in the record, not on whether the entry exists. Going by the
  // file would undo the user's choice at every completion. The tray is still refreshed, hence the
  // second "tray" below.
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(logged("Autostart already enabled for this user - skipping"));
  EXPECT_EQ(calls_.calls(), (std::vector<std::string>{"pref:true", "tray", "tray"}));
}

TEST_F(AuthTest, LoginCompletionWhenEnablingFailsTriesAgainNextTime) {
  write_auth_file(kSignedIn);
  auto hooks = recording_hooks();
  // Shared between the test and the hook, which is moved into the application, so the test can
  // change the outcome while the application runs.
  auto fail = std::make_shared<std::atomic<bool>>(true);
  hooks.enable_autostart = [this, fail](const shell::AppHandle&) -> base::Status<std::string> {
    calls_.add("enable");
    if (*fail) return base::Err(std::string("read-only file system"));
    return base::ok();
  };
  auto& app = start(std::move(hooks));
  const std::string before = read_text(app.auth_file().parent_path() / "pellix_auth.json");
  EXPECT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
  EXPECT_TRUE(logged("[ERROR] Failed to enable autostart on first login: read-only file system"));
  // A failed enable does not stop the completion: the tray is still refreshed. No "pref:true"
  // appears, because the preference is saved only after enabling succeeds.
  EXPECT_EQ(calls_.calls(), (std::vector<std::string>{"enable", "tray"}));
  // The file is unchanged, so the record does not carry the flag and the next completion tries
  // again.
  EXPECT_EQ(read_text(app.auth_file()), before);

  *fail = false;
  EXPECT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
  // The first completion adds "enable" and "tray"; the second adds "enable", "pref:true" and
  // "tray".
  EXPECT_EQ(calls_.calls(),
            (std::vector<std::string>{"enable", "tray", "enable", "pref:true", "tray"}));
  EXPECT_TRUE(app.auth().has_autostart_been_enabled_for_user(app.store()));
}

// A development build signs in as any other but writes no autostart entry, and says so; the
// record stays unmarked, so that an installed copy's first sign-in still switches it on.
TEST_F(AuthTest, LoginCompletionOfADevelopmentBuildWritesNoAutostartEntry) {
  write_auth_file(kSignedIn);
  auto hooks = recording_hooks();
  // Makes the command treat this process as a development build, wherever the tests happen to run
  // from.
  hooks.development_build = [] { return true; };
  auto& app = start(std::move(hooks));
  EXPECT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
  EXPECT_TRUE(app.container->app_state->authenticated->load());
  EXPECT_FALSE(fs::exists(dir_.path() / "config" / "autostart" / "Pellix.desktop"));
  // Neither the entry nor the preference is written; only the tray refresh remains of the usual
  // steps.
  EXPECT_EQ(calls_.calls(), (std::vector<std::string>{"tray"}));
  EXPECT_FALSE(app.auth().has_autostart_been_enabled_for_user(app.store()));
  EXPECT_TRUE(
      logged("Development build (run from its build tree): no login autostart entry is "
             "written at sign-in"));
}

// Calling handle_login_completion without a completed sign-in on record must not sign in.
TEST_F(AuthTest, LoginCompletionWithoutAStoredSignInChangesNothing) {
  // Holds a code but no user token, the state between asking for a sign-in and its approval.
  write_auth_file(R"({"auth_data":{"auth_token":"pending-code"}})");
  auto& app = start();
  EXPECT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
  EXPECT_FALSE(app.container->app_state->authenticated->load());
  // Not even the tray is refreshed: the command returns before its first side effect, yet still
  // answers without an error.
  EXPECT_TRUE(calls_.calls().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "config" / "autostart" / "Pellix.desktop"));
}

TEST_F(AuthTest, LogoutOrderLeavesRecordAndSettingsAlone) {
  write_auth_file(kSignedIn);
  const fs::path settings = dir_.path() / "data" / "com.pellix.io" / "settings.json";
  write_text(settings, R"({"mic_monitoring_enabled":false,"autostart_enabled":true})");
  // The panel reports a failure here. The full call list below then shows that logout logs it and
  // carries on with the remaining steps.
  windows_->on_hide_ask_panel = [this]() -> base::Status<std::string> {
    calls_.add("hide");
    return base::Err(std::string("Ask Pellix panel window not found"));
  };
  auto& app = start();
  // Set directly instead of through a login completion, which would add its own calls to the list
  // and write to the files compared below.
  app.container->app_state->authenticated->store(true);
  // This listener records into the same list as the hooks, which fixes the event's place among
  // them. It also tells a null payload from any other.
  ASSERT_TRUE(app.handle()
                  .listen("auth-state-changed",
                          [this](const json& payload) {
                            calls_.add(payload.is_null() ? "event" : "event with payload");
                          })
                  .ok());
  auto panel = app.app->controller().listen("ask-pellix-panel", "auth-state-changed");
  auto main = app.app->controller().listen("main", "auth-state-changed");
  // Waits until both windows are registered; an event sent before that would not reach them.
  ASSERT_TRUE(panel.get().ok);
  ASSERT_TRUE(main.get().ok);
  const std::string record_before = read_text(app.auth_file());

  EXPECT_EQ(app.invoke("handle_logout").value, json(nullptr));
  EXPECT_FALSE(app.container->app_state->authenticated->load());
  // The panel is hidden first and windows are told before the monitor stops. The tray comes last,
  // when the signed-out state is already set.
  EXPECT_EQ(calls_.calls(), (std::vector<std::string>{"hide", "event", "stop", "tray"}));
  EXPECT_TRUE(
      logged("Handling logout - stopping mic monitoring service (preserving user preference)"));
  EXPECT_TRUE(logged(
      "[ERROR] Failed to hide Ask Pellix panel on logout: Ask Pellix panel window not found"));
  // Logout does not remove the stored record or touch the settings, so the monitoring preference
  // survives to the next sign-in.
  EXPECT_EQ(read_text(app.auth_file()), record_before);
  EXPECT_EQ(read_text(settings), R"({"mic_monitoring_enabled":false,"autostart_enabled":true})");

  // The event went to every window that listens, so that none stays signed in.
  for (const char* label : {"ask-pellix-panel", "main"}) {
    (void)pellix_test::eventually([&] { return !app.app->controller().received(label).empty(); });
    auto got = app.app->controller().received(label);
    // Exactly one each: a second copy would mean that the event was sent both to everyone and to
    // the window by name.
    ASSERT_EQ(got.size(), 1u) << label;
    EXPECT_EQ(got[0].event, "auth-state-changed");
    EXPECT_TRUE(got[0].payload.is_null());
  }

  // A completion without a new sign-in (a page re-checking while the record is still stored)
  // leaves the process signed out, and the monitor stopped; so does a permission check that
  // settles between the sign-out and the record's removal.
  EXPECT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
  // The record on disk still has a user token, so a check of the file alone would sign the process
  // in again. The sign-out has to be remembered separately.
  EXPECT_FALSE(app.container->app_state->authenticated->load());
  EXPECT_EQ(app.invoke("start_mic_monitoring_after_permissions").value, json(nullptr));
  EXPECT_TRUE(logged("User no longer authenticated - skipping mic monitoring"));
  auto calls = calls_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 0);
}

// One row of the start-gate table. A null auth_file means that no record is written. The last
// field says whether the monitor's start is reached, so it is true even for the row where that
// start fails.
struct GateCase {
  const char* name;
  const char* auth_file;
  bool monitoring_enabled;
  bool start_fails;
  const char* expected_log;
  bool starts;
};

TEST_F(AuthTest, MonitoringStartGates) {
  const std::vector<GateCase> cases = {
      {"nothing stored", nullptr, true, false,
       "User not authenticated - skipping mic monitoring startup", false},
      {"pending only", R"({"auth_data":{"auth_token":"c"}})", true, false,
       "User not authenticated - skipping mic monitoring startup", false},
      {"switched off", kSignedIn, false, false,
       "Mic monitoring disabled in settings - skipping startup", false},
      {"signed in", kSignedIn, true, false,
       "User authenticated and monitoring enabled - starting mic monitoring", true},
      {"start fails", kSignedIn, true, true,
       "User authenticated and monitoring enabled - starting mic monitoring", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own root, "0" to "4", so that no record or settings file carries over from
    // the row before.
    const fs::path root = dir_.path() / std::to_string(i++);
    if (c.auth_file) write_text(root / "data" / "com.pellix.io" / "pellix_auth.json", c.auth_file);
    CallLog calls;
    app_lib::AuthHooks hooks;
    hooks.read_mic_monitoring_enabled = [&c](const shell::AppHandle&) {
      return c.monitoring_enabled;
    };
    // The hooks hold references to this row's data and call list. Both are declared ahead of the
    // application, so they are still alive when it is destroyed at the end of the pass.
    hooks.monitor = std::make_shared<FakeMonitor>([&]() -> base::Status<std::string> {
      calls.add("start");
      if (c.start_fails) return base::Err(std::string("Failed to start monitoring: no source"));
      return base::ok();
    });
    AuthApp app(root, std::move(hooks));
    ASSERT_TRUE(app.app->ok());
    auto answer = app.invoke("start_mic_monitoring_if_authenticated");
    // The monitor's message reaches the caller unchanged, with no prefix added by the command.
    if (c.start_fails) {
      EXPECT_EQ(answer.error, "Failed to start monitoring: no source");
    } else {
      EXPECT_EQ(answer.value, json(nullptr)) << answer.error;
    }
    EXPECT_TRUE(logged(c.expected_log));
    // A row that is skipped also answers null without an error, so only this count tells a skipped
    // start from a successful one.
    EXPECT_EQ(calls.calls().size(), c.starts ? 1u : 0u);
  }
  EXPECT_TRUE(logged("Checking authentication before starting mic monitoring"));

  // The other gate: the same rule with its own texts.
  write_text(dir_.path() / "after" / "data" / "com.pellix.io" / "pellix_auth.json", kSignedIn);
  // The rows above recorded into their own lists, so the fixture's list is still empty here and
  // must end with exactly one "start".
  AuthApp app(dir_.path() / "after", recording_hooks());
  EXPECT_EQ(app.invoke("start_mic_monitoring_after_permissions").value, json(nullptr));
  EXPECT_TRUE(logged("Starting mic monitoring after permissions granted"));
  EXPECT_TRUE(logged("Starting mic monitoring with confirmed permissions"));
  EXPECT_EQ(calls_.calls(), std::vector<std::string>{"start"});
}

TEST_F(AuthTest, DeepLinkBringsMainForwardWithoutLoggingQueries) {
  auto& app = start();
  app_lib::register_deep_link_listener(app.handle());
  auto main = app.handle().window("main");
  ASSERT_TRUE(main);
  // Hidden first, so that being visible afterwards can only come from the listener.
  ASSERT_TRUE(main->hide().ok());

  ASSERT_TRUE(
      app.handle()
          .emit(app_lib::kDeepLinkOpenedEvent,
                json::array({"pellix://auth/callback?code=SECRET", "com.pellix.io://open#SECRET"}))
          .ok());
  // Checked without waiting: the listener has already run by the time emit returns.
  EXPECT_TRUE(main->is_visible().value());
  EXPECT_TRUE(main->is_focused().value());
  const std::string log = log_text();
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  // Both links are logged up to the '?' or '#', which keeps the sign-in code out of the log while
  // still showing which link arrived.
  EXPECT_NE(log.find("🚀 Deep link received: [pellix://auth/callback, com.pellix.io://open]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("✅ App opened and focused - polling will handle the rest!"),
            std::string::npos);

  // A payload that is not a list of URLs does not reach the listener.
  ASSERT_TRUE(main->hide().ok());
  // An object instead of an array. Emitting it succeeds, but the window hidden just before stays
  // hidden.
  ASSERT_TRUE(app.handle().emit(app_lib::kDeepLinkOpenedEvent, json{{"url", "pellix://x"}}).ok());
  EXPECT_FALSE(main->is_visible().value());
}

}  // namespace
}  // namespace auth_test

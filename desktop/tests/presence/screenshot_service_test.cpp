// Screenshots: file names, pruning, and the outcomes of a real capture tool run by path (a
// script standing in for the area-selection tool), checked against the file it leaves.
#include "services/screenshot_service.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "platform/fake/scripted_screen_capture.h"
#include "platform/portal_screen_capture.h"
#include "platform/tool_screen_capture.h"
#include "presence_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_screenshot_portal.h"

namespace presence_test {
namespace {

namespace shots = app_lib::screenshot_service;
using namespace std::chrono_literals;

// 2 x 2 RGBA pictures: every pixel fully transparent (what an X11 tool reads from the X server of
// a Wayland session), and every pixel opaque.
const std::string kClearPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02"
    "\x00\x00\x00\x02\x08\x06\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x0b\x49\x44\x41"
    "\x54\x78\xda\x63\x60\x40\x07\x00\x00\x12\x00\x01\xe4\x55\x8d\xe7\x00\x00\x00\x00"
    "\x49\x45\x4e\x44\xae\x42\x60\x82",
    68);
// The length is passed explicitly because the bytes contain zeros; built from the bare literal,
// the string would end at the first of them.
const std::string kOpaquePng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02"
    "\x00\x00\x00\x02\x08\x06\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41"
    "\x54\x78\xda\x63\x10\xd1\xb0\xf9\x0f\xc2\x0c\x30\x06\x00\x2f\x24\x05\xdd\x58\x4f"
    "\x30\xa1\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);
// Shared by the tool and portal tests, which expect the same text whichever way the transparent
// picture arrived.
constexpr const char* kTransparentError =
    "Screen capture produced a fully transparent image: the screen could not be read";

// The zone is pinned first, since the names are in local time and would otherwise depend on the
// machine. `timegm` reads the fields as UTC, so `base` is 15:30:12 UTC whatever the zone is.
TEST(ScreenshotNameTest, LocalTimeToTheMillisecondTruncated) {
  pellix_test::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // `tm_year` counts from 1900 and `tm_mon` from 0, so these fields mean 14 January 2025.
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 14;
  tm.tm_hour = 15;
  tm.tm_min = 30;
  tm.tm_sec = 12;
  const auto base = std::chrono::system_clock::from_time_t(::timegm(&tm));
  // 45700 us is 45.7 ms: truncation gives 045, where rounding would give 046.
  EXPECT_EQ(shots::file_name_for(base + 45700us), "screenshot_20250114_153012_045.png");
  EXPECT_EQ(shots::file_name_for(base), "screenshot_20250114_153012_000.png");
  // 999.999 ms must stay 999; rounded up, it would need a fourth digit or a carry into the
  // seconds.
  EXPECT_EQ(shots::file_name_for(base + 999999us), "screenshot_20250114_153012_999.png");
  {
    // POSIX zone strings count westwards, so "UTC-2" is two hours ahead of UTC and 15:30 becomes
    // 17:30. `tzset` has to follow each change for the C library to take it up.
    pellix_test::ScopedEnv local("TZ", "UTC-2");
    ::tzset();
    EXPECT_EQ(shots::file_name_for(base), "screenshot_20250114_173012_000.png");
  }
  ::tzset();
}

class PruningTest : public LoggedTest {};

// Each file is given an age relative to one `now`, and the same `now` is handed to the cleanup, so
// the boundary cases don't depend on how long the test takes.
TEST_F(PruningTest, OnlyLowerCasePngFilesOlderThanSevenDaysGo) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  const auto age = [&](const char* name, std::chrono::seconds old) {
    const fs::path p = dir.path() / name;
    write_file(p, "x");
    // The time is set after the write, because writing would stamp the file with the current time
    // again.
    fs::last_write_time(p, now - old);
    return p;
  };
  const auto a = age("a.png", 8 * 24h);
  const auto b = age("b.png", 6 * 24h);
  const auto c = age("c.PNG", 30 * 24h);
  const auto d = age("d.jpg", 30 * 24h);
  // These two pin the comparison: an age equal to the retention is kept, and one second more is
  // removed.
  const auto exact = age("exact.png", std::chrono::seconds(shots::kRetentionSecs));
  const auto just_over = age("over.png", std::chrono::seconds(shots::kRetentionSecs) + 1s);
  // An old entry that cannot be deleted as a file: a folder of that name.
  const fs::path x = dir.path() / "x.png";
  // The inner folder keeps `x.png` from being empty; an empty directory could be removed by the
  // same call that removes a file.
  fs::create_directories(x / "inside");
  // Done after `inside` is created, since adding an entry renews the parent folder's modification
  // time and `x.png` would no longer count as old.
  fs::last_write_time(x, now - 9 * 24h);

  shots::cleanup_old_screenshots(dir.path(), now);

  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c));
  EXPECT_TRUE(fs::exists(d));
  EXPECT_TRUE(fs::exists(exact)) << "exactly at the cut-off is kept";
  EXPECT_FALSE(fs::exists(just_over));
  EXPECT_TRUE(fs::exists(x));
  EXPECT_TRUE(
      logged("[app_lib::services::screenshot_service][WARN] [SCREENSHOTS] Failed to remove old "
             "screenshot " +
             x.string() + ": "))
      << log_text();

  // A folder that cannot be listed is passed over silently.
  forget_log();
  // The log was emptied just before, so the check for an empty text covers this call and not the
  // warning expected above.
  shots::cleanup_old_screenshots(dir.path() / "missing", now);
  EXPECT_EQ(log_text(), "");
}

// A capture tool written as a script; `body` runs with the output path as "$1".
fs::path make_tool(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  // `owner_all` supplies the execute bit, which the default mode of `write_file` lacks. A later
  // call with the same name replaces the script, which the loops below rely on.
  write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
  return p;
}

// Runs the screenshot backend against scripts in a temporary folder. `backend_for` joins a script
// to the data folder, and `files` shows what the capture left there, so a test can compare the
// reported outcome with the disk.
class CaptureTest : public LoggedTest {
 protected:
  // A data folder with a space and shell characters, so that a shell would split it.
  CaptureTest() : data_(dir_.path() / "data dir;$(x)") {}

  // Giving a path makes that script the capture tool. As the cases below show, a silent exit
  // status 1 from such a tool counts as a cancel, unlike the same status from `maim`.
  shots::AreaScreenshotBackend backend_for(const fs::path& tool) {
    auto capture =
        std::make_shared<platform::ToolScreenCapture>(platform::known_capture_tools(tool));
    return shots::AreaScreenshotBackend(data_, capture);
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    // With an error code the iterator becomes the end iterator if the folder is absent, so the
    // result is an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "screenshots", ec)) out.push_back(e.path());
    return out;
  }

  // Must stay declared before `data_`: members are initialised in declaration order, and `data_`
  // is built from this path.
  TempDir dir_;
  fs::path data_;
};

// Runs one script per case and checks the three possible results: a path, success without a path
// (cancelled), or an error. The exit status is judged before the file, so a half-written file with
// status 1 is still a cancel, while status 0 leads on to the checks of the file itself.
TEST_F(CaptureTest, OutcomesFollowTheExitStatusAndTheFile) {
  // The doubled backslashes leave octal escapes for the shell's `printf`. The result has the PNG
  // signature but no decodable picture, and the capture is still expected to be saved.
  const std::string png_bytes = "printf '\\211PNG\\r\\n\\032\\nrest' > \"$1\"";
  write_file(dir_.path() / "clear.png", kClearPng);
  write_file(dir_.path() / "opaque.png", kOpaquePng);
  // Left open on purpose: each case adds the file name, the closing quote and the redirection to
  // the output path.
  const std::string copy = "cat '" + dir_.path().string() + "/";
  struct Case {
    const char* name;
    std::string body;
    bool saved;
    bool cancelled;
    std::string error_start;  // failed: how the text begins
  };
  const Case cases[] = {
      {"saved", png_bytes + "; exit 0", true, false, ""},
      {"cancelled", "exit 1", false, true, ""},
      {"cancelled after a partial write", "printf 'half' > \"$1\"; exit 1", false, true, ""},
      {"crash", "printf 'half' > \"$1\"; kill -SEGV $$", false, false, "Capture tool "},
      {"other exit status", "echo 'cannot open display' >&2; exit 2", false, false,
       "Capture tool "},
      {"empty file", ": > \"$1\"; exit 0", false, false, "Screen capture produced an empty file"},
      {"no file", "exit 0", false, false, "Screen capture produced no file"},
      {"not a PNG", "printf 'GIF89a' > \"$1\"; exit 0", false, false,
       "Screen capture did not produce a PNG image"},
      {"a picture", copy + "opaque.png' > \"$1\"; exit 0", true, false, ""},
      {"fully transparent", copy + "clear.png' > \"$1\"; exit 0", false, false, kTransparentError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a data folder, so the file count belongs to this case alone and the
    // backend has to create the folder itself.
    fs::remove_all(data_);
    auto backend = backend_for(make_tool(dir_.path(), "tool.sh", c.body));
    auto outcome = backend.capture_screenshot();
    if (c.saved) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      ASSERT_TRUE(outcome->has_value());
      // The first `*` unwraps the result and the second the optional inside it; both were asserted
      // just above.
      const fs::path saved = **outcome;
      EXPECT_EQ(saved.parent_path(), data_ / "screenshots");
      // `rfind` with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(saved.filename().string().rfind("screenshot_", 0), 0u);
      EXPECT_EQ(read_file(saved).substr(0, 4), "\x89PNG");
      EXPECT_EQ(mode_of(saved), 0600u);
      EXPECT_EQ(files().size(), 1u);
    } else if (c.cancelled) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_FALSE(outcome->has_value());
      EXPECT_TRUE(files().empty()) << "a partial file is removed";
    } else {
      ASSERT_FALSE(outcome.ok());
      // Only the beginning is compared here; the full texts for a crash and for another exit
      // status are checked in `FailureTextsNameTheCause`.
      EXPECT_EQ(outcome.error().rfind(c.error_start, 0), 0u) << outcome.error();
      EXPECT_TRUE(files().empty()) << "a partial file is removed";
    }
    // Holds for each outcome, so the folder is made private even when the capture leaves nothing
    // in it.
    EXPECT_EQ(mode_of(data_ / "screenshots"), 0700u);
  }
}

// maim ends a cancelled selection and a failure alike with status 1; its error output tells.
TEST_F(CaptureTest, AStatusSharedWithFailuresIsACancelOnlyWhenTheToolSaysSo) {
  const auto maim = platform::known_capture_tools(std::nullopt).front();
  ASSERT_EQ(maim.program, "/usr/bin/maim");
  struct Case {
    const char* body;
    bool cancelled;
  };
  const Case cases[] = {
      {"echo 'Selection was cancelled by keystroke or right-click.' >&2; exit 1", true},
      {"echo 'Failed to open X display' >&2; exit 1", false},
      {"exit 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Copying the known entry keeps its rule for telling a cancel from a failure; just the program
    // is swapped for the script. Going through `backend_for` would apply the rule for a tool given
    // by path instead.
    auto tool = maim;
    tool.program = make_tool(dir_.path(), "maim", c.body);
    platform::ToolScreenCapture capture({tool});
    auto outcome = capture.capture_area(dir_.path() / "shot.png");
    if (c.cancelled) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(*outcome, platform::CaptureOutcome::cancelled);
    } else {
      ASSERT_FALSE(outcome.ok());
      // A prefix again, because the first failing case also writes error output and the second
      // writes none.
      EXPECT_EQ(outcome.error().rfind("Capture tool maim failed with exit status 1", 0), 0u)
          << outcome.error();
    }
  }
}

TEST_F(CaptureTest, FailureTextsNameTheCause) {
  auto crashed =
      backend_for(make_tool(dir_.path(), "crash.sh", "kill -SEGV $$")).capture_screenshot();
  EXPECT_EQ(crashed.error(), "Capture tool crash.sh crashed (signal 11)");
  auto status = backend_for(make_tool(dir_.path(), "two.sh", "echo 'no display' >&2; exit 2"))
                    .capture_screenshot();
  // The tool's error output follows the status, without the newline that `echo` adds.
  EXPECT_EQ(status.error(), "Capture tool two.sh failed with exit status 2: no display");
  // A missing tool is a failure, never a cancel.
  auto missing = backend_for(dir_.path() / "not-there").capture_screenshot();
  EXPECT_EQ(missing.error(),
            "Screen capture tool not found: " + (dir_.path() / "not-there").string());
  auto not_exec = dir_.path() / "plain";
  // Written with the default mode, read and write for the owner, so the script is valid but cannot
  // be executed.
  write_file(not_exec, "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(backend_for(not_exec).capture_screenshot().ok());
  platform::ToolScreenCapture none({});
  EXPECT_EQ(none.capture_area(dir_.path() / "x.png").error(),
            "No screen capture tool found (install maim, gnome-screenshot or scrot)");
}

TEST_F(CaptureTest, TheToolGetsThePathAsOneArgumentAndACleanEnvironmentOfItsOwn) {
  // The script records its argument count, first argument and umask, one per line, as the shell's
  // `printf` repeats its format for each value.
  const fs::path args = dir_.path() / "args.txt";
  auto backend =
      backend_for(make_tool(dir_.path(), "tool.sh",
                            "printf '%s\\n' \"$#\" \"$1\" \"$(umask)\" > '" + args.string() +
                                "'; printf '\\211PNG\\r\\n\\032\\nrest' > \"$1\""));
  auto outcome = backend.capture_screenshot();
  ASSERT_TRUE(outcome.ok() && outcome->has_value())
      << (outcome.ok() ? "cancelled" : outcome.error());
  // A path split at its space would give a count above 1 and a shortened second line. The umask
  // 0077 denies group and others access to whatever the tool creates.
  EXPECT_EQ(read_file(args), "1\n" + **outcome + "\n0077\n");
}

// The script creates `started` and then waits for `release`, which holds the first capture open
// for as long as the test needs to make a second request.
TEST_F(CaptureTest, OneCaptureAtATimeTheSecondIsCancelled) {
  const fs::path started = dir_.path() / "started";
  const fs::path release = dir_.path() / "release";
  auto backend = backend_for(
      make_tool(dir_.path(), "slow.sh",
                ": > '" + started.string() + "'; while [ ! -e '" + release.string() +
                    "' ]; do sleep 0.02; done; printf '\\211PNG\\r\\n\\032\\nrest' > \"$1\""));
  // Filled by the thread and read only after `join`, so it needs no lock.
  std::optional<shots::CaptureOutcome> first;
  std::thread t([&] { first = backend.capture_screenshot(); });
  (void)pellix_test::eventually([&] { return fs::exists(started); });
  ASSERT_TRUE(fs::exists(started));
  // Returns while the first capture is still held, so the second request is turned away rather
  // than queued; it comes back as a cancel, not an error.
  auto second = backend.capture_screenshot();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  EXPECT_TRUE(logged("[INFO] [SCREENSHOTS] A capture is already running - ignoring this request"));
  // Has to come before `join`, as the script loops until this file exists.
  write_file(release, "");
  t.join();
  ASSERT_TRUE(first && first->ok() && first->value().has_value());
}

// The checks on the file and folder belong to the backend, not to the tool runner, so they apply
// to a scripted capture too. One backend serves all the steps, and the folder carries over between
// them.
TEST_F(CaptureTest, ScriptedCaptureMeetsTheSameChecks) {
  auto fake = std::make_shared<platform::fake::ScriptedScreenCapture>();
  shots::AreaScreenshotBackend backend(data_, fake);
  fake->script(platform::fake::ScriptedScreenCapture::Failed{"boom"});
  EXPECT_EQ(backend.capture_screenshot().error(), "boom");
  fake->script(platform::fake::ScriptedScreenCapture::Saved{""});
  EXPECT_EQ(backend.capture_screenshot().error(), "Screen capture produced an empty file");
  fake->script(platform::fake::ScriptedScreenCapture::Saved{kPng});
  auto saved = backend.capture_screenshot();
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ(mode_of(**saved), 0600u);
  // The folder is tightened also when it existed with wider rights; old screenshots are pruned
  // when a capture starts.
  fs::permissions(data_ / "screenshots", fs::perms::all);
  const fs::path old = data_ / "screenshots" / "screenshot_old.png";
  write_file(old, kPng);
  // Eight days is past the seven-day retention. The next capture is cancelled, which shows that
  // pruning doesn't depend on a picture being saved.
  fs::last_write_time(old, fs::file_time_type::clock::now() - 8 * 24h);
  fake->script(platform::fake::ScriptedScreenCapture::Cancelled{});
  EXPECT_FALSE(backend.capture_screenshot()->has_value());
  EXPECT_EQ(mode_of(data_ / "screenshots"), 0700u);
  EXPECT_FALSE(fs::exists(old));
  // The earlier screenshot is recent, so neither the pruning nor the cancelled capture may take it
  // away.
  EXPECT_TRUE(fs::exists(**saved));
  // The window of one application: always cancelled here.
  EXPECT_FALSE(backend.capture_context_screenshot(42)->has_value());
}

// In a Wayland session the capture is the desktop portal's: an interactive request, answered
// through the request object of its handle token; the picture is copied from the portal's file.
TEST_F(CaptureTest, PortalCaptureOutcomes) {
  // The fake portal has to own a name on the session bus, so without a bus there is nothing to
  // test against.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  write_file(dir_.path() / "portal" / "opaque.png", kOpaquePng);
  write_file(dir_.path() / "portal" / "clear.png", kClearPng);
  const std::string uri = "file://" + (dir_.path() / "portal").string() + "/";
  struct Case {
    const char* name;
    // A response code and a picture URI. Code 0 is success, 1 is a cancel by the user, and other
    // codes are failures; even with code 0 the URI is still checked.
    pellix_test::FakeScreenshotPortal::Answer answer;
    bool saved;
    std::string error;  // failed: the text; empty when not failed
  };
  const Case cases[] = {
      {"saved", {0, uri + "opaque.png"}, true, ""},
      {"cancelled", {1, ""}, false, ""},
      {"failed", {2, ""}, false, "The screenshot portal failed (response 2)"},
      {"fully transparent", {0, uri + "clear.png"}, false, kTransparentError},
      {"no picture", {0, ""}, false, "The screenshot portal gave no picture"},
      {"not a local file",
       {0, "https://example.invalid/a.png"},
       false,
       "The screenshot portal gave a picture that is not a local file: "
       "https://example.invalid/a.png"},
  };
  // The X11 tools are for a desktop without a portal only.
  const fs::path tool_ran = dir_.path() / "tool-ran";
  // The marker file shows whether the tool was run. Its exit status 1 makes the fallback capture
  // at the end a cancel, which is why that outcome is expected to be ok.
  const auto tool = make_tool(dir_.path(), "tool.sh", ": > '" + tool_ran.string() + "'; exit 1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    // Lives for one round of the loop, so each case counts its own calls and the fake is gone
    // before the fallback is tried.
    pellix_test::FakeScreenshotPortal portal(c.answer);
    ASSERT_TRUE(portal.owns_name());
    shots::AreaScreenshotBackend backend(
        data_,
        std::make_shared<platform::PortalScreenCapture>(
            std::make_shared<platform::ToolScreenCapture>(platform::known_capture_tools(tool))));
    auto outcome = backend.capture_screenshot();
    ASSERT_EQ(portal.calls().size(), 1u);
    EXPECT_TRUE(portal.calls()[0].interactive);
    EXPECT_TRUE(portal.calls()[0].modal);
    EXPECT_FALSE(portal.calls()[0].handle_token.empty());
    if (c.saved) {
      ASSERT_TRUE(outcome.ok() && outcome->has_value()) << (outcome.ok() ? "" : outcome.error());
      EXPECT_EQ(read_file(**outcome), kOpaquePng);
      EXPECT_EQ(fs::path(**outcome).parent_path(), data_ / "screenshots");
      EXPECT_EQ(mode_of(**outcome), 0600u);
    } else if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_FALSE(outcome->has_value());
      EXPECT_TRUE(files().empty());
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_TRUE(files().empty());
    }
  }
  // Checked before the fallback below, which is expected to create this same marker.
  EXPECT_FALSE(fs::exists(tool_ran));
  EXPECT_TRUE(fs::exists(dir_.path() / "portal" / "opaque.png")) << "the portal's file stays";

  // No portal on the bus: the X11 tool takes the capture.
  shots::AreaScreenshotBackend backend(
      data_,
      std::make_shared<platform::PortalScreenCapture>(
          std::make_shared<platform::ToolScreenCapture>(platform::known_capture_tools(tool))));
  auto outcome = backend.capture_screenshot();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(fs::exists(tool_ran));
}

TEST(WaylandSession, KnownByEitherVariable) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    bool wayland;
  };
  const Case cases[] = {
      {"wayland-0", nullptr, true}, {nullptr, "wayland", true}, {"", "x11", false},
      {nullptr, "x11", false},      {nullptr, nullptr, false},
  };
  // A null value means the variable is absent, so it is removed rather than set.
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // The values are copied because `setenv` may invalidate what `getenv` returned. Afterwards the
  // pointers serve only to tell whether each variable was set, so an unset one is restored as
  // unset.
  const std::string saved_display = display ? display : "", saved_type = type ? type : "";
  for (const Case& c : cases) {
    set("WAYLAND_DISPLAY", c.wayland_display);
    set("XDG_SESSION_TYPE", c.session_type);
    // A non-fatal check, so a failing case still lets the loop finish and the environment be
    // restored for later tests.
    EXPECT_EQ(platform::is_wayland_session(), c.wayland)
        << (c.wayland_display ? c.wayland_display : "-") << " "
        << (c.session_type ? c.session_type : "-");
  }
  set("WAYLAND_DISPLAY", display ? saved_display.c_str() : nullptr);
  set("XDG_SESSION_TYPE", type ? saved_type.c_str() : nullptr);
}

}  // namespace
}  // namespace presence_test

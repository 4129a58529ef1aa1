// Context capture: the name rule, the running applications' order and de-duplication, the
// focused application, the /proc lister over a folder laid out like /proc, and the commands.
#include "services/context_capture.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "commands/screenshot.h"
#include "platform/fake/scripted_screen_capture.h"
#include "presence_fixture.h"
#include "services/screenshot_service.h"

namespace presence_test {
namespace {

namespace ctx = app_lib::context_capture;
using nlohmann::json;

// Processes by id and name, as a lister of the context capture reports them.
class FakeProcesses : public platform::ProcessLister {
 public:
  explicit FakeProcesses(std::vector<std::pair<std::uint32_t, std::string>> list) {
    for (auto& [pid, name] : list) list_.push_back({pid, std::move(name), std::nullopt});
  }
  std::vector<platform::ProcessEntry> list() override { return list_; }
  std::vector<platform::ProcessEntry> list_;
};

// The pid is public and starts empty. Tests change it between calls on one shared object, so each
// answer of the service has to come from a fresh query.
class FakeActiveWindow : public platform::ActiveWindowSource {
 public:
  std::optional<std::uint32_t> active_window_pid() override { return pid; }
  std::optional<std::uint32_t> pid;
};

// The ending is taken off as often as it occurs at the end: "setup.exe.exe" loses it twice and
// becomes "setup". A name that is nothing but the ending becomes empty, which is still a valid
// result.
TEST(NameRuleTest, TrailingExeEndingsGoExactlyAndCaseSensitively) {
  const std::pair<const char*, const char*> cases[] = {
      {"chrome.exe", "chrome"},       {"setup.exe.exe", "setup"},
      {"EXCEL.EXE", "EXCEL.EXE"},     {".exe", ""},
      {"my.exe.tool", "my.exe.tool"}, {"firefox-esr", "firefox-esr"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(ctx::apply_name_rule(in), out) << in;
}

// The display names our own window while none of ours has the focus (X11 under a Wayland session
// after the user went on to a Wayland application): unknown, not the program. While one of ours
// has it, the program is named like any other; other processes never depend on our focus.
TEST(FocusedAppTest, OwnProcessCountsOnlyWhileOneOfOurWindowsIsFocused) {
  // The service recognises its own process by process id, so the fake has to report the real id of
  // the test program.
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto window = std::make_shared<FakeActiveWindow>();
  bool ours_focused = false;
  // The focus callback reads ours_focused by reference, so changing the flag takes effect at the
  // next call without building a new service.
  ctx::ContextCaptureService service(
      std::make_shared<FakeProcesses>(
          std::vector<std::pair<std::uint32_t, std::string>>{{self, "pellix"}, {42, "code"}}),
      window, [&] { return ours_focused; });
  window->pid = self;
  // The id is in the process list under "pellix", so this empty answer comes from the focus
  // callback and not from a failed lookup.
  EXPECT_EQ(service.get_focused_app().value(), std::nullopt);
  ours_focused = true;
  EXPECT_EQ(service.get_focused_app().value(), (ctx::AppInfo{"pellix", self, std::nullopt}));
  window->pid = 42;
  ours_focused = false;
  EXPECT_EQ(service.get_focused_app().value(), (ctx::AppInfo{"code", 42, std::nullopt}));
}

// Process 1 has no name and is dropped before the name rule runs, while process 7 becomes empty
// through the rule and stays as "". Byte order puts capitals first, so "Zoom" comes before
// "chrome", and "Zoom" and "zoom" remain two entries.
TEST(RunningAppsTest, SortedByBytesOneEntryPerNameFirstPidKept) {
  std::vector<std::pair<std::uint32_t, std::string>> list = {
      {1, ""},      {2, "chrome.exe"}, {3, "Zoom"},       {4, "Teams2"}, {5, "chrome"},
      {6, "Teams"}, {7, ".exe"},       {8, "chrome.exe"}, {9, "zoom"},
  };
  // Together with processes 2, 5 and 8 this makes thirteen entries that all end up as "chrome".
  // Process 2 has to survive, so entries of equal name must keep the lister's order until the
  // duplicates are removed.
  for (std::uint32_t pid = 10; pid < 20; ++pid) list.push_back({pid, "chrome.exe"});
  ctx::ContextCaptureService service(std::make_shared<FakeProcesses>(list),
                                     std::make_shared<FakeActiveWindow>());
  auto apps = service.get_running_apps();
  ASSERT_TRUE(apps.ok());
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& a : *apps) got.emplace_back(a.name, a.pid);
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {"", 7}, {"Teams", 6}, {"Teams2", 4}, {"Zoom", 3}, {"chrome", 2}, {"zoom", 9}};
  EXPECT_EQ(got, want);
}

// No id, id 0 and an id that the lister does not know (99) all give an empty value and not an
// error.
TEST(FocusedAppTest, NoneForNoWindowNoPidOrAnEndedProcess) {
  auto window = std::make_shared<FakeActiveWindow>();
  ctx::ContextCaptureService service(
      std::make_shared<FakeProcesses>(
          std::vector<std::pair<std::uint32_t, std::string>>{{42, "code.exe"}, {43, ""}}),
      window);
  EXPECT_EQ(service.get_focused_app().value(), std::nullopt);
  window->pid = 0;
  EXPECT_EQ(service.get_focused_app().value(), std::nullopt);
  window->pid = 99;
  EXPECT_EQ(service.get_focused_app().value(), std::nullopt);
  window->pid = 42;
  EXPECT_EQ(service.get_focused_app().value(), (ctx::AppInfo{"code", 42, std::nullopt}));
  // A listed process with an empty name is still reported when it has the focus, although the list
  // of running applications leaves such a process out.
  window->pid = 43;
  EXPECT_EQ(service.get_focused_app().value(), (ctx::AppInfo{"", 43, std::nullopt}));
  // The text is compared, so the order of the keys counts. A missing icon is written as null and
  // not left out.
  EXPECT_EQ(ctx::to_json({"code", 42, std::nullopt}).dump(),
            R"({"name":"code","pid":42,"icon":null})");
}

TEST(ProcListerTest, NamesComeFromTheExeLinkAndOnlyNumericEntriesCount) {
  TempDir proc;
  // Builds one process folder. The link targets need not exist on the test machine, because the
  // name is taken from the text of the link.
  auto process = [&](const char* pid, const char* exe, const char* comm = nullptr) {
    fs::create_directories(proc.path() / pid);
    if (exe) fs::create_symlink(exe, proc.path() / pid / "exe");
    if (comm) std::ofstream(proc.path() / pid / "comm") << comm << "\n";
  };
  process("100", "/usr/bin/firefox-esr");
  // Linux adds " (deleted)" to the link when the program file was removed while running. The
  // lister cuts it off, so the name is "tool".
  process("7", "/opt/tool (deleted)");
  process("2", nullptr, "kthreadd");  // a kernel thread: no executable, only the kernel's name
  process("self", "/usr/bin/nope");
  // Begins with digits, so a number parser that stops at the first other character would wrongly
  // accept it as process 12.
  process("12x", "/usr/bin/nope");
  ctx::ExecutableProcessLister lister(
      std::make_unique<platform::ProcProcessLister>(proc.path().string()));
  auto list = lister.list();
  ASSERT_EQ(list.size(), 3u);
  // The order is numeric: 2, 7, 100. Sorted as text, "100" would come first.
  EXPECT_EQ(list[0].pid, 2u);
  // The kernel's name "kthreadd" is not used as a substitute. The empty name is what keeps kernel
  // threads out of the running applications.
  EXPECT_EQ(list[0].name, "");
  EXPECT_EQ(list[1].pid, 7u);
  EXPECT_EQ(list[1].name, "tool");
  EXPECT_EQ(list[2].pid, 100u);
  EXPECT_EQ(list[2].name, "firefox-esr");

  // The real /proc lists this very process under its own name, also from several threads at once.
  auto real = std::make_shared<ctx::ExecutableProcessLister>(
      std::make_unique<platform::ProcProcessLister>());
  // All four threads read through the same lister object. Each should find this process once,
  // which makes the expected total 4.
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (const auto& p : real->list()) {
        if (p.pid == static_cast<std::uint32_t>(::getpid()) && !p.name.empty()) ++found;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 4);
}

class ContextCommandsTest : public LoggedTest {
 protected:
  TempDir dir_;
};

TEST_F(ContextCommandsTest, TheSixCommandsAndTheirArguments) {
  PresenceApp app(dir_.path());
  ASSERT_TRUE(app.app->ok()) << app.app->error();
  auto window = std::make_shared<FakeActiveWindow>();
  window->pid = 5;
  // Puts a service with scripted processes in place, so the answers below do not depend on what
  // runs on the test machine.
  ASSERT_TRUE(ctx::install_context_capture(
      app.handle(), std::make_shared<ctx::ContextCaptureService>(
                        std::make_shared<FakeProcesses>(
                            std::vector<std::pair<std::uint32_t, std::string>>{{5, "b"}, {6, "a"}}),
                        window)));
  EXPECT_EQ(app.invoke("get_focused_app").value,
            json::parse(R"({"name":"b","pid":5,"icon":null})"));
  // Sorted by name: "a" (6) comes before "b" (5), although the lister reports them the other way
  // round.
  EXPECT_EQ(app.invoke("get_running_apps").value,
            json::parse(R"([{"name":"a","pid":6,"icon":null},{"name":"b","pid":5,"icon":null}])"));
  EXPECT_EQ(app.invoke("get_app_icon", {{"pid", 5}}).value, json(nullptr));
  // The largest 32-bit id is accepted. One more, 4294967296, is among the refused values below, so
  // an id is never wrapped around to fit.
  EXPECT_EQ(app.invoke("capture_app_context_by_pid", {{"pid", 4294967295u}}).value, json(nullptr));
  EXPECT_EQ(app.invoke("check_accessibility_permission").value, json(true));
  EXPECT_EQ(app.invoke("open_accessibility_settings").value, json(nullptr));
  for (const json& bad : {json(-1), json(1.5), json("5"), json(nullptr), json(4294967296u)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(app.invoke("get_app_icon", {{"pid", bad}}).ok);
    EXPECT_FALSE(app.invoke("capture_app_context_by_pid", {{"pid", bad}}).ok);
  }
  // Here the id is required. For the context screenshot it may be null or absent, but a value that
  // is given must still be a valid id, so -3 fails.
  EXPECT_FALSE(app.invoke("get_app_icon").ok);
  // The window screenshot of one application answers null with or without a process id.
  EXPECT_EQ(app.invoke("capture_context_screenshot", {{"pid", 5}}).value, json(nullptr));
  EXPECT_EQ(app.invoke("capture_context_screenshot", {{"pid", nullptr}}).value, json(nullptr));
  EXPECT_EQ(app.invoke("capture_context_screenshot").value, json(nullptr));
  EXPECT_FALSE(app.invoke("capture_context_screenshot", {{"pid", -3}}).ok);
}

TEST_F(ContextCommandsTest, PendingScreenshotIsTakenOnceAndOnlyFromTheScreenshotsFolder) {
  PresenceApp app(dir_.path());
  ASSERT_TRUE(app.app->ok()) << app.app->error();
  const auto& h = app.handle();
  namespace shot = app_lib::screenshot;
  const fs::path dir = app_lib::screenshot_service::screenshots_dir(h);
  const fs::path first = dir / "screenshot_1.png";
  const fs::path second = dir / "screenshot_2.png";
  write_file(first, kPng);
  write_file(second, kPng);

  EXPECT_EQ(app.invoke("get_pending_screenshot").value, json(nullptr));
  shot::set_pending_screenshot(h, first.string());
  // There is a single slot: the second path replaces the first, which is never handed out.
  shot::set_pending_screenshot(h, second.string());
  EXPECT_EQ(app.invoke("get_pending_screenshot").value, json(second.string()));
  // The read before this one emptied the slot.
  EXPECT_EQ(app.invoke("get_pending_screenshot").value, json(nullptr));
  shot::set_pending_screenshot(h, first.string());
  EXPECT_EQ(app.invoke("clear_pending_screenshot").value, json(nullptr));
  EXPECT_EQ(app.invoke("get_pending_screenshot").value, json(nullptr));
  // Clearing an empty slot is no error.
  EXPECT_EQ(app.invoke("clear_pending_screenshot").value, json(nullptr));

  // Outside the folder, a link out of it, a sub-folder and a missing file are never handed on.
  const fs::path outside = dir_.path() / "secret.png";
  write_file(outside, kPng);
  fs::create_symlink(outside, dir / "link.png");
  fs::create_directories(dir / "sub.png");
  // The last path begins with the folder's own path as text but leaves it through "..", so
  // comparing prefixes would not be enough to refuse it.
  for (const fs::path& p :
       {outside, dir / "link.png", dir / "sub.png", dir / "gone.png", dir / ".." / "secret.png"}) {
    SCOPED_TRACE(p.string());
    shot::set_pending_screenshot(h, p.string());
    EXPECT_EQ(app.invoke("get_pending_screenshot").value, json(nullptr));
  }
  EXPECT_TRUE(
      logged("[WARN] [SCREENSHOT] Pending screenshot is not a file in the screenshots folder"));
}

TEST_F(ContextCommandsTest, StartScreenshotCaptureAnswersPathNullOrTheFailureText) {
  PresenceApp app(dir_.path());
  ASSERT_TRUE(app.app->ok()) << app.app->error();
  // The scripted answers are used up in order, one for each capture: saved, cancelled, failed.
  auto fake = std::make_shared<platform::fake::ScriptedScreenCapture>();
  ASSERT_TRUE(app_lib::screenshot_service::install_screenshot_backend(
      app.handle(), std::make_shared<app_lib::screenshot_service::AreaScreenshotBackend>(
                        app.handle().paths().data, fake)));
  fake->script(platform::fake::ScriptedScreenCapture::Saved{kPng});
  fake->script(platform::fake::ScriptedScreenCapture::Cancelled{});
  fake->script(
      platform::fake::ScriptedScreenCapture::Failed{"Capture tool maim crashed (signal 6)"});
  auto saved = app.invoke("start_screenshot_capture");
  ASSERT_TRUE(saved.ok && saved.value.is_string()) << saved.error;
  EXPECT_EQ(fs::path(saved.value.get<std::string>()).parent_path(),
            app_lib::screenshot_service::screenshots_dir(app.handle()));
  // Cancelling is an ordinary outcome and answers null, whereas a failure passes the capture
  // tool's text on unchanged as the command's error.
  EXPECT_EQ(app.invoke("start_screenshot_capture").value, json(nullptr));
  EXPECT_EQ(app.invoke("start_screenshot_capture").error, "Capture tool maim crashed (signal 6)");
}

}  // namespace
}  // namespace presence_test

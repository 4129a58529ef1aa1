// The microphone-use detector over the fixture consent store and process lister: the active
// rule, the process match rules, display names, packaged and unknown keys, the change history,
// the 30 s info gate on a virtual clock, and the escaping of other programs' names in the log.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "monitor_fixture.h"
#include "platform/process_lister.h"
#include "services/mic_monitor/pulse_mic_detector.h"
#include "utils/unicode_text.h"

namespace monitor_test {
namespace {

using app_lib::ProcessInfo;
using app_lib::PulseMicDetector;
using platform::ConsentValue;
using platform::FixtureKey;
using platform::ProcessEntry;

// Each test builds a detector on a fake consent store, a fake process list and a clock moved by
// hand, runs single passes and checks the returned records and the captured log. The rig shares
// the store and the clock with the detector, so a test can swap the key tree or move the time
// between two passes of the same detector. The change history and the info gate need this, as they
// carry state from one pass to the next. Tests that read the log create their LogCapture before
// the rig, so it also outlives the detector.
struct Rig {
  std::shared_ptr<platform::FixtureConsentStore> store =
      std::make_shared<platform::FixtureConsentStore>('\\');
  platform::FixtureProcessLister* lister = nullptr;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::unique_ptr<PulseMicDetector> detector;

  explicit Rig(std::vector<ProcessEntry> processes = {}) {
    auto l = std::make_unique<platform::FixtureProcessLister>();
    l->set(std::move(processes));
    // Taken before the move below empties l. The detector owns the lister from then on, so this
    // pointer is valid only while the detector lives.
    lister = l.get();
    detector = std::make_unique<PulseMicDetector>(store, std::move(l), clock);
  }
  // A root holding only "NonPackaged" with the given application keys.
  void non_packaged(std::vector<std::pair<std::string, FixtureKey>> apps) {
    FixtureKey root;
    FixtureKey& np = root.add("NonPackaged");
    for (auto& [name, key] : apps) np.add(name, std::move(key));
    // Replaces the whole tree, so the keys of an earlier call are gone. np refers into root and
    // must not be used after this move.
    store->set_root(std::move(root));
  }
  std::vector<ProcessInfo> pass() {
    return detector->check_microphone_usage().value().using_processes;
  }
};

// Key names carry '#' where the path has a backslash. The detector turns this one back into a path
// when no process supplies one.
const std::string kZoomKey = "C:#Program Files#Zoom#bin#Zoom.exe";

// A store that cannot be opened still gives a successful status with an empty list. The result
// alone looks like a free microphone; the failure shows only in the log.
TEST(Detector, MissingStoreGivesAnEmptyResultAndTwoErrorLines) {
  LogCapture log;
  Rig rig;
  auto status = rig.detector->check_microphone_usage();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status.value().is_in_use);
  EXPECT_TRUE(status.value().using_processes.empty());
  EXPECT_EQ(status.value().detected_at, status.value().last_checked);
  EXPECT_EQ(status.value().detected_at, rig.clock->system_now());
  EXPECT_TRUE(
      log.has("[ERROR] ❌ [WINDOWS REGISTRY] Failed to open microphone consent store: The system "
              "cannot find"));
  EXPECT_TRUE(
      log.has("[ERROR] ❌ [WINDOWS MIC DETECTOR] Registry check failed: Audio device error: Failed "
              "to access "
              "microphone registry: The system cannot find"));
}

// A key is active when its start stamp is above zero and later than its stop stamp: 5 against 0
// counts, 5 against 5 or 6 does not. A stop that is missing or not a QWORD counts as no stop time,
// while an unusable start makes the key inactive.
TEST(Detector, ActiveRule) {
  struct Case {
    const char* what;
    std::optional<ConsentValue> start, stop;
    bool active;
  };
  const auto q = [](std::uint64_t v) {
    return std::optional<ConsentValue>(ConsentValue::qword(v));
  };
  ConsentValue short_qword = ConsentValue::qword(5);
  // Still marked as a QWORD but with only four bytes of data, so the length has to be checked
  // apart from the kind.
  short_qword.data.resize(4);
  const std::vector<Case> cases = {
      {"start 5, stop 0", q(5), q(0), true},
      {"start 5, stop 5", q(5), q(5), false},
      {"start 0, stop 0", q(0), q(0), false},
      {"start missing, stop 3", std::nullopt, q(3), false},
      {"start a DWORD", ConsentValue::dword(5), std::nullopt, false},
      {"start a 4-byte QWORD", short_qword, std::nullopt, false},
      {"stop missing, start 0", q(0), std::nullopt, false},
      {"stop missing, start 5", q(5), std::nullopt, true},
      {"stop a DWORD, start 5 (no stop time)", q(5), ConsentValue::dword(9), true},
      {"stop newer than start", q(5), q(6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // The process runs in every case, because an active key without a stop time is listed only
    // when its process is found. Without it the cases with no usable stop would come out empty.
    Rig rig({{42, "Zoom.exe", "C:\\Zoom\\Zoom.exe"}});
    FixtureKey key;
    if (c.start) key.set("LastUsedTimeStart", *c.start);
    if (c.stop) key.set("LastUsedTimeStop", *c.stop);
    rig.non_packaged({{kZoomKey, key}});
    auto list = rig.pass();
    if (c.active) {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0], (ProcessInfo{42, "Zoom", "C:\\Zoom\\Zoom.exe"}));
    } else {
      EXPECT_TRUE(list.empty());
    }
    // Only the start stamp calls for this line: when it is absent, of another kind or not 8 bytes
    // long. An unusable stop does not.
    if (!c.start || c.start->kind != platform::ValueKind::qword || c.start->data.size() != 8) {
      EXPECT_TRUE(log.has("No valid timestamps for app: " + kZoomKey));
    }
  }
}

// With a stop time on record, a known application is listed even if no process matches. Pid 0 then
// stands for "no process", and the path is built from the key name.
TEST(Detector, KnownApplicationWithoutAProcess) {
  Rig rig({{7, "explorer.exe", std::nullopt}});
  rig.non_packaged({{kZoomKey, app_key(5, 1)}});
  EXPECT_EQ(rig.pass(),
            (std::vector<ProcessInfo>{{0, "Zoom", "C:\\Program Files\\Zoom\\bin\\Zoom.exe"}}));
  // Without a stop time a known application needs its process.
  rig.non_packaged({{kZoomKey, app_key(5, std::nullopt)}});
  EXPECT_TRUE(rig.pass().empty());
  // Two known applications without processes are both listed, each with pid 0.
  rig.non_packaged({{kZoomKey, app_key(5, 1)}, {"C:#Slack#slack.exe", app_key(9, 2)}});
  auto status = rig.detector->check_microphone_usage().value();
  EXPECT_TRUE(status.is_in_use);
  ASSERT_EQ(status.using_processes.size(), 2u);
  EXPECT_EQ(status.using_processes[1], (ProcessInfo{0, "Slack", "C:\\Slack\\slack.exe"}));
}

// Three rules, all blind to case: equal names, the key's file name containing the process name,
// and the process name containing the key's stem. The second needs more than three bytes, so "oom"
// finds nothing although zoom.exe contains it. The path in the result is the process's own and
// stays absent if the lister gave none.
TEST(Detector, ProcessMatchRules) {
  struct Case {
    const char* what;
    std::string key;
    std::vector<ProcessEntry> processes;
    std::optional<ProcessInfo> found;
  };
  const std::vector<Case> cases = {
      {"same name, other case",
       "C:#Z#Zoom.EXE",
       {{3, "notepad.exe", {}}, {9, "ZOOM.exe", "C:\\Z\\ZOOM.exe"}},
       ProcessInfo{9, "Zoom", "C:\\Z\\ZOOM.exe"}},
      // Third rule: zoomit.exe contains the stem; not a table key, so the key's name is shown.
      {"ZoomIt.exe contains the stem",
       kZoomKey,
       {{5, "ZoomIt.exe", "C:\\ZoomIt.exe"}},
       ProcessInfo{5, "Zoom", "C:\\ZoomIt.exe"}},
      // Second rule: zoom.exe contains "oom.exe" (7 bytes).
      {"oom.exe is inside zoom.exe",
       kZoomKey,
       {{8, "oom.exe", std::nullopt}},
       ProcessInfo{8, "Zoom", std::nullopt}},
      {"the first match in table order wins",
       kZoomKey,
       {{11, "zoom.exe", "a"}, {12, "Zoom.exe", "b"}},
       ProcessInfo{11, "Zoom", "a"}},
      {"three bytes are too short for the second rule", kZoomKey, {{4, "oom", "x"}}, std::nullopt},
      {"a process that is a table key names itself",
       "C:#X#chrome.exe",
       {{6, "chrome.exe", "c"}},
       ProcessInfo{6, "Chrome", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.processes);
    (void)rig.detector->check_microphone_usage();  // refreshes the process table
    // The store has no root here, so the pass above could not open it. The lookup still works,
    // which means the process table has to be refreshed even when the store is missing.
    EXPECT_EQ(rig.detector->find_process_for_app(c.key), c.found);
  }
}

TEST(Detector, DisplayNamesAndPackagedAndUnknownKeys) {
  LogCapture log;
  Rig rig;
  // The derived name is the part after the last '#', without .exe, in lower case and with a
  // capital first letter. A key that ends in '#' has nothing there and gives an empty name.
  EXPECT_EQ(rig.detector->display_name_for("C:#Tools#MyRecorder.EXE"), "Myrecorder");
  EXPECT_EQ(rig.detector->display_name_for("Vendor.Recorder_1a2b"), "Vendor.recorder_1a2b");
  EXPECT_EQ(rig.detector->display_name_for("C:#Odd#"), "");
  EXPECT_EQ(rig.detector->display_name_for("C:#x#ßtream.exe"), "Stream");
  // The table of known applications wins over the derived form, which would have been "Teams".
  EXPECT_EQ(rig.detector->display_name_for("C:#x#TEAMS.EXE"), "Microsoft Teams");

  FixtureKey root;
  root.add("Vendor.Recorder_1a2b", app_key(5, 1));
  FixtureKey& np = root.add("NonPackaged");
  np.add("C:#Tools#MyRecorder.EXE", app_key(5, 1));
  np.add("C:#Odd#", app_key(5, 1));
  np.add("C:#Z#zoom.exe", app_key(5, 1));
  // Counts among the four top-level keys, but its stamps cannot be read, so it is in neither the
  // active total nor the list of unknown apps.
  root.add("Locked.App", app_key(5, 1)).cannot_open = true;
  root.add("unreadable", {}).name_unreadable = true;
  rig.store->set_root(std::move(root));
  auto list = rig.pass();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Zoom");
  // The list shows the raw last part of each key, not the display name. The empty entry at the end
  // comes from "C:#Odd#".
  EXPECT_TRUE(log.has("Ignored 3 unknown apps: [Vendor.Recorder_1a2b, MyRecorder.EXE, ]"));
  EXPECT_TRUE(log.has("Failed to open app key: Locked.App"));
  EXPECT_TRUE(log.has("Failed to read app key name"));
  // Keys opened: the packaged key and the three below NonPackaged; names read: the four at the top.
  EXPECT_TRUE(
      log.has("Processed 4/4 registry keys, found 4 total active apps, 1 known apps we track"));
}

// Each pass compares its list with that of the pass before and logs a difference once, so the
// first pass with apps is already a change.
TEST(Detector, StateChangesFollowTheOrderOfTheEntries) {
  LogCapture log;
  Rig rig({{1, "zoom.exe", "z"}, {2, "slack.exe", "s"}});
  rig.non_packaged({{"C:#z#zoom.exe", app_key(5, 1)}, {"C:#s#slack.exe", app_key(5, 1)}});
  rig.pass();
  EXPECT_EQ(log.count("State change detected: 2 apps using microphone"), 1u);
  EXPECT_TRUE(log.has("Active apps: [Zoom, Slack]"));
  rig.pass();  // the same list: no change
  EXPECT_EQ(log.count("State change detected"), 1u);
  rig.non_packaged({{"C:#s#slack.exe", app_key(5, 1)}, {"C:#z#zoom.exe", app_key(5, 1)}});
  rig.pass();  // the same entries in another order count as a change
  EXPECT_EQ(log.count("State change detected: 2 apps"), 2u);
  // A missing store gives an empty list, so losing it takes the history from two apps to none.
  rig.store->set_root(std::nullopt);
  rig.pass();
  EXPECT_TRUE(log.has("State change detected: 0 apps using microphone"));
  EXPECT_TRUE(log.has("🔇 [WINDOWS MIC DETECTOR] No apps using microphone"));
}

// Elapsed time is cut to whole seconds: 29.9 s counts as 29 and the gate stays shut, 100 ms more
// makes 30 and opens it.
TEST(Detector, InfoGateOpensEveryThirtyWholeSecondsAndStaysShutWhenTheClockGoesBack) {
  LogCapture log;
  Rig rig;
  rig.non_packaged({});
  const std::string gate = "Performing registry check for microphone usage";
  rig.pass();  // the first pass of a new detector: closed
  EXPECT_EQ(log.count(gate), 0u);
  rig.clock->advance(std::chrono::milliseconds(29'900));
  rig.pass();
  EXPECT_EQ(log.count(gate), 0u);
  rig.clock->advance(std::chrono::milliseconds(100));
  rig.pass();
  EXPECT_EQ(log.count(gate), 1u);
  EXPECT_EQ(log.count("Registry check completed: 0 apps using microphone"), 1u);
  const auto opened_at = rig.clock->system_now();
  // The pass at 60 s before the opening must not become the new reference. If it did, the next
  // pass, at 29 s after the opening, would see 89 s elapsed and open the gate too early.
  rig.clock->set_system(opened_at - std::chrono::seconds(60));
  rig.pass();
  rig.clock->set_system(opened_at + std::chrono::seconds(29));
  rig.pass();
  EXPECT_EQ(log.count(gate), 1u);
  rig.clock->set_system(opened_at + std::chrono::seconds(30));
  rig.pass();
  EXPECT_EQ(log.count(gate), 2u);
}

TEST(Detector, OtherProgramsNamesAreLoggedWithControlCharactersEscaped) {
  LogCapture log;
  // Found for the key zoom.exe by the stem rule, since the name still contains "zoom".
  Rig rig({{3, "zoom\x1b[2J.exe", "C:\\bad\npath"}});
  rig.non_packaged(
      {{"C:#evil\nline#zoom.exe", app_key(5, 1)}, {"C:#t#tool\r\x07.exe", app_key(5, 1)}});
  auto list = rig.pass();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].executable_path, "C:\\bad\npath");  // the record keeps the text as it is
  const std::string text = log.text();
  EXPECT_EQ(text.find("evil\nline"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  EXPECT_NE(text.find("C:#evil\\nline#zoom.exe"), std::string::npos);
  EXPECT_NE(text.find("tool\\r\\u{07}.exe"), std::string::npos);
}

TEST(UnicodeText, FullCaseMappingAndEscapes) {
  using namespace app_lib::utils;
  EXPECT_EQ(to_lower_full("ZOOM.EXE"), "zoom.exe");
  EXPECT_EQ(to_lower_full("ΟΔΟΣ"), "οδος");  // final sigma
  // One character becomes two: an i followed by the combining dot above, U+0307.
  EXPECT_EQ(to_lower_full("İ"), "i\xCC\x87");
  EXPECT_EQ(upper_first("ßtream"), "Stream");
  EXPECT_EQ(upper_first("ǆx"), "Ǆx");
  EXPECT_EQ(upper_first(""), "");
  // The bytes C2 85 are one control character, U+0085, and are escaped as one. The lone FF is not
  // valid UTF-8 and becomes the replacement character U+FFFD.
  EXPECT_EQ(escape_control("a\tb\x7f\xC2\x85z\xFF"), "a\\tb\\u{7f}\\u{85}z\xEF\xBF\xBD");
}

}  // namespace
}  // namespace monitor_test

// The monitor loop pass by pass on a scripted detector (virtual time: no sleeping): a meeting
// notifies once, its end is confirmed by two free passes, the automatic pause is armed only
// after a recording and cancelled when the microphone is in use again, and the payloads.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "monitor_fixture.h"
#include "platform/process_lister.h"
#include "services/mic_monitor/pulse_mic_detector.h"
#include "services/mic_monitor_service.h"

namespace monitor_test {
namespace {

using app_lib::AutoPauseTask;
using app_lib::MicUsageStatus;
using app_lib::MonitorLoop;
using app_lib::MonitorShared;
using nlohmann::json;

// Drives the monitor loop by calling its pass by hand and compares the emitted events, the shared
// flags and the log with the rules of a meeting session. The rig's poll queues one scripted answer
// and runs one pass on it, while the hooks record what the loop emits and which pauses it arms.
// The steady-state test puts the real detector on fixtures under the loop instead, so the log
// lines of both are checked together. The payload tests need no loop and call the conversion
// functions directly. FakePause stands in for the pending automatic pause and only remembers that
// it was cancelled.
class FakePause final : public AutoPauseTask {
 public:
  void abort() override { aborted = true; }
  bool aborted = false;
};

struct LoopRig {
  std::shared_ptr<std::deque<ScriptedDetector::Answer>> script =
      std::make_shared<std::deque<ScriptedDetector::Answer>>();
  MonitorShared shared;
  std::vector<std::pair<std::string, json>> events;
  bool recording = false;
  std::vector<std::shared_ptr<FakePause>> pauses;
  std::unique_ptr<MonitorLoop> loop;

  LoopRig() {
    // A pass returns false at once while this flag is off, so it has to be set before the first
    // poll.
    shared.is_monitoring->store(true);
    app_lib::MonitorLoopHooks hooks;
    // The hooks hold a pointer to this rig, so it must stay where it was built and not be copied
    // or moved.
    hooks.emit = [this](const std::string& e, const json& p) -> base::Status<std::string> {
      events.emplace_back(e, p);
      return base::ok();
    };
    hooks.is_recording = [this] { return recording; };
    // The rig keeps the same object that the loop receives, so a test can see later whether the
    // loop aborted it.
    hooks.arm_auto_pause = [this] {
      pauses.push_back(std::make_shared<FakePause>());
      return pauses.back();
    };
    loop = std::make_unique<MonitorLoop>(std::make_unique<ScriptedDetector>(script), shared,
                                         std::move(hooks));
  }
  // Queues one answer and uses it up in one pass. A failed ASSERT leaves only this function, not
  // the test that called it.
  void poll(ScriptedDetector::Answer a) {
    script->push_back(std::move(a));
    ASSERT_TRUE(loop->pass());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& [e, p] : events) n.push_back(e);
    return n;
  }
};

const auto kZoom = [] { return in_use({{42, "Zoom"}}); };

// A session opens on the first pass with the microphone in use and closes on the second free one,
// and the notification belongs to the opening. The steady second pass emits nothing; the third
// emits only the change of the list.
TEST(MonitorLoop, MeetingNotifiesOnceAndEndsAfterTwoFreePasses) {
  LogCapture log;
  LoopRig rig;
  rig.poll(kZoom());
  rig.poll(kZoom());
  rig.poll(in_use({{42, "Zoom"}, {43, "Chrome"}}));  // a second application joins: no notification
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"mic-usage-changed", "show-mic-notification",
                                                   "mic-usage-changed"}));
  EXPECT_TRUE(log.has("New process using microphone: Chrome (PID: 43)"));
  EXPECT_FALSE(log.has("MIC ONGOING"));

  rig.poll(MicUsageStatus{});
  EXPECT_TRUE(log.has("🔄 [DEBOUNCE] Mic appears released (poll 1/2), waiting for confirmation"));
  // A detector error between the free passes neither counts nor resets.
  rig.poll(base::Err(app_lib::AppError::audio_device("boom")));
  EXPECT_TRUE(log.has("Failed to check microphone usage: Audio device error: boom"));
  // Still 1: had the error counted, the session would be over already; had it reset the count, the
  // next free pass could not end the session.
  EXPECT_EQ(rig.loop->pending_release_polls(), 1);
  rig.poll(MicUsageStatus{});
  EXPECT_FALSE(rig.loop->session_active());
  ASSERT_EQ(rig.events.back().first, "show-meeting-end-notification");
  EXPECT_EQ(rig.events.back().second, app_lib::meeting_end_notification_payload(false));
  EXPECT_TRUE(rig.pauses.empty());  // no recording ran: nothing armed
  // Cleared with the end of the session, before the next meeting begins.
  EXPECT_FALSE(rig.shared.notification_shown->load());

  rig.poll(kZoom());  // the next meeting notifies again
  // A named copy, because names() builds a new vector on each call and begin and end must come
  // from the same one.
  const auto names = rig.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "show-mic-notification"), 2);
}

// The first free pass already emits mic-usage-changed; only the end notification waits for the
// second. Zoom's return is therefore one more change, but brings no second show-mic-notification,
// since the session never ended.
TEST(MonitorLoop, MicrophoneBackDuringAPendingReleaseContinuesTheSession) {
  LogCapture log;
  LoopRig rig;
  rig.poll(kZoom());
  rig.poll(MicUsageStatus{});
  rig.poll(kZoom());
  EXPECT_TRUE(
      log.has("🔄 [DEBOUNCE] Pending release cancelled — mic reacquired (likely device switch)"));
  EXPECT_TRUE(
      log.has("🔕 [MIC ONGOING] Microphone already in use, not showing notification for new apps"));
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"mic-usage-changed", "show-mic-notification",
                                                   "mic-usage-changed", "mic-usage-changed"}));
}

TEST(MonitorLoop, AutoPauseArmedOnlyAfterARecordingAndCancelledWhenTheMicIsBack) {
  LogCapture log;
  LoopRig rig;
  rig.poll(kZoom());
  rig.recording = true;
  rig.poll(kZoom());  // a recording started during the meeting
  // The recording is already over when the microphone is released. The pause is armed all the
  // same, because the loop remembers that a recording was seen during the session.
  rig.recording = false;
  rig.poll(MicUsageStatus{});
  rig.poll(MicUsageStatus{});
  ASSERT_EQ(rig.pauses.size(), 1u);
  EXPECT_EQ(rig.events.back().second["wasRecordingDuringSession"], true);
  // Reset when the session ends, so the next meeting does not inherit it. The last two passes of
  // this test depend on that.
  EXPECT_FALSE(rig.shared.was_recording_during_session->load());
  // The shared slot holds the armed task itself, which lets a later pass reach and abort it.
  EXPECT_EQ(rig.shared.auto_pause_task->value, rig.pauses[0]);

  rig.poll(kZoom());  // the microphone is in use again before the pause fired
  EXPECT_TRUE(rig.pauses[0]->aborted);
  EXPECT_EQ(rig.shared.auto_pause_task->value, nullptr);
  EXPECT_TRUE(log.has("🚫 [AUTO-PAUSE] Meeting in progress — cancelling pending auto-pause"));

  // This session had no recording: its end arms nothing.
  rig.poll(MicUsageStatus{});
  rig.poll(MicUsageStatus{});
  EXPECT_EQ(rig.pauses.size(), 1u);
}

TEST(MonitorLoop, StopEndsTheLoopAtTheNextPassAndPeriodicLinesEverySixth) {
  LogCapture log;
  LoopRig rig;
  for (int i = 0; i < 12; ++i) rig.poll(MicUsageStatus{});
  // Of the twelve passes, numbers 6 and 12 write the periodic line and the other ten the plain
  // detector line.
  EXPECT_EQ(log.count("🔍 [MIC MONITORING] Periodic check #"), 2u);
  EXPECT_TRUE(log.has("Periodic check #12: is_in_use=false, processes=0"));
  EXPECT_EQ(log.count("🔍 [MIC CHECK] Detector returned"), 10u);
  rig.shared.is_monitoring->store(false);
  rig.script->push_back(kZoom());
  EXPECT_FALSE(rig.loop->pass());
  EXPECT_EQ(rig.script->size(), 1u);  // no detection after the stop
  EXPECT_TRUE(log.has("Microphone monitoring stopped"));
}

// The info lines of the captured text, without their time stamps.
std::vector<std::string> info_lines(LogCapture& log) {
  std::vector<std::string> lines;
  std::istringstream in(log.text());
  for (std::string line; std::getline(in, line);) {
    // Seven is the length of "[INFO] ", so the kept text starts right after the level. Debug lines
    // do not match, which lets a test compare the info output exactly.
    if (auto at = line.find("[INFO] "); at != std::string::npos)
      lines.push_back(line.substr(at + 7));
  }
  return lines;
}

// A steady meeting must stay quiet in both the loop and the detector: a repeated finding goes to
// debug, and a change brings it back to info.
TEST(MonitorLoop, SteadyPassesWriteOnlyThePeriodicLinesAndChangesAreLogged) {
  LogCapture log;
  auto store = std::make_shared<platform::FixtureConsentStore>('\\');
  auto lister = std::make_unique<platform::FixtureProcessLister>();
  lister->set({{42, "zoom.exe", "C:\\z\\zoom.exe"}, {43, "slack.exe", "C:\\s\\slack.exe"}});
  auto clock = std::make_shared<base::ManualClock>();
  // Replaces the whole tree on each call. The recorder is active too, so the total of active apps
  // is one above the known ones.
  auto meeting = [&](std::vector<std::string> keys) {
    platform::FixtureKey root;
    platform::FixtureKey& np = root.add("NonPackaged");
    for (const auto& key : keys) np.add(key, app_key(5, 1));
    np.add("C:#t#recorder.exe", app_key(5, 1));  // an unknown application, ignored
    store->set_root(std::move(root));
  };
  MonitorShared shared;
  shared.is_monitoring->store(true);
  app_lib::MonitorLoopHooks hooks;
  hooks.emit = [](const std::string&, const json&) -> base::Status<std::string> {
    return base::ok();
  };
  // No session ends in this test, so there is no pause to arm and that hook is left out.
  hooks.is_recording = [] { return false; };
  MonitorLoop loop(std::make_unique<app_lib::PulseMicDetector>(store, std::move(lister), clock),
                   shared, std::move(hooks));
  // The clock moves after the pass, so pass n runs at 5 * (n - 1) seconds: the first at 0 s, the
  // seventh at 30 s.
  auto pass = [&] {
    ASSERT_TRUE(loop.pass());
    clock->advance(std::chrono::seconds(5));
  };

  meeting({"C:#z#zoom.exe"});
  pass();  // the meeting begins: the scan and the loop say so
  auto first = info_lines(log);
  auto has = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(first, "Found active microphone usage: Zoom (C:#z#zoom.exe)"));
  // The first number counts the application keys opened, zoom.exe and recorder.exe; the second
  // counts the top-level keys, here just NonPackaged. The first can therefore be the larger one.
  EXPECT_TRUE(has(first, "Processed 2/1 registry keys, found 2 total active apps, 1 known"));
  EXPECT_TRUE(has(first, "🎤 MICROPHONE DETECTED: 1 processes using microphone: [Zoom]"));

  // Eleven more passes of the same meeting (55 s): only the lines asked for at their interval.
  log.clear();
  for (int i = 0; i < 11; ++i) pass();
  // Compared as a whole and in order. Pass 6 runs at 25 s and writes its periodic line, pass 7 at
  // 30 s opens the detector's info gate, and pass 12 at 55 s writes the next periodic line.
  EXPECT_EQ(info_lines(log),
            (std::vector<std::string>{
                "🔍 [MIC MONITORING] Periodic check #6: is_in_use=true, processes=1",
                "🎤 [WINDOWS MIC DETECTOR] Performing registry check for microphone usage",
                "🎤 [WINDOWS MIC DETECTOR] Registry check completed: 1 apps using microphone",
                "🔍 [MIC MONITORING] Periodic check #12: is_in_use=true, processes=1"}))
      << log.text();
  EXPECT_TRUE(log.has("[DEBUG] 🎤 MICROPHONE DETECTED: 1 processes using microphone: [Zoom]"));

  // A second application joins: the scan's lines and the loop's come back at info.
  log.clear();
  meeting({"C:#z#zoom.exe", "C:#s#slack.exe"});
  // This pass runs at 60 s, 30 s after the last opening, so the gate's lines come as well. The
  // checks below look for single lines and are not disturbed by them.
  pass();
  auto joined = info_lines(log);
  EXPECT_TRUE(has(joined, "Found active microphone usage: Slack (C:#s#slack.exe)"));
  EXPECT_TRUE(has(joined, "State change detected: 2 apps using microphone"));
  EXPECT_TRUE(has(joined, "New process using microphone: Slack (PID: 43)"));
  EXPECT_TRUE(has(joined, "🎤 MICROPHONE DETECTED: 2 processes using microphone: [Zoom, Slack]"));
}

// The session counts as open even when the emit fails, so the second pass does not try again. The
// shown flag stays false, as nothing was delivered.
TEST(MonitorLoop, FailedNotificationIsNotRetriedInTheSameSession) {
  LogCapture log;
  LoopRig rig;
  app_lib::MonitorLoopHooks hooks;
  int attempts = 0;
  hooks.emit = [&](const std::string& e, const json&) -> base::Status<std::string> {
    if (e == "show-mic-notification") {
      ++attempts;
      return base::Err(std::string("no listener"));
    }
    return base::ok();
  };
  // A second loop on the rig's script and shared state. The rig's own loop is not run here and so
  // takes none of the answers.
  MonitorLoop loop(std::make_unique<ScriptedDetector>(rig.script), rig.shared, hooks);
  rig.script->push_back(kZoom());
  rig.script->push_back(kZoom());
  loop.pass();
  loop.pass();
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(rig.shared.notification_shown->load());
  EXPECT_TRUE(log.has("❌ Failed to emit mic notification event: no listener"));
}

TEST(MonitorLoop, TrackedProcessesKeyByPid) {
  app_lib::Guarded<app_lib::TrackedProcesses> tracked;
  // Applications without a process share pid 0, so Slack is taken for the Zoom already tracked:
  // three entries give two new ones, Zoom and Chrome.
  auto fresh = app_lib::mic_monitor_step(
      tracked, in_use({{0, "Zoom"}, {0, "Slack"}, {5, "Chrome"}}).using_processes);
  ASSERT_EQ(fresh.size(), 2u);  // only the first of the pid-0 entries is new
  EXPECT_EQ(fresh[0].name, "Zoom");
  // A step also drops the pids that are no longer listed: after this one only 5 is left, and the
  // empty list below clears that too.
  EXPECT_TRUE(app_lib::mic_monitor_step(tracked, in_use({{5, "Chrome"}}).using_processes).empty());
  EXPECT_EQ(tracked.value.size(), 1u);
  app_lib::mic_monitor_step(tracked, {});
  EXPECT_TRUE(tracked.value.empty());
}

// The first application picks the title: Slack in front gives the huddle key, Slack in third place
// does not. Up to three names are written out; from four on, two are named and the rest counted,
// so five names end in "and 3 more".
TEST(Payloads, NotificationTitleSubtitleAndProcesses) {
  struct Case {
    std::vector<std::string> names;
    const char* title;
    const char* subtitle;
  };
  const std::vector<Case> cases = {
      {{}, "mic_notification_meeting_detected", ""},
      {{"Zoom"}, "mic_notification_meeting_detected", "Zoom"},
      {{"Slack", "Zoom"}, "mic_notification_huddle_detected", "Slack, Zoom"},
      {{"Zoom", "Chrome", "Slack"}, "mic_notification_meeting_detected", "Zoom, Chrome, Slack"},
      {{"Zoom", "Chrome", "Slack", "Edge"},
       "mic_notification_meeting_detected",
       "Zoom, Chrome and 2 more"},
      {{"Zoom", "Chrome", "Slack", "Edge", "Opera"},
       "mic_notification_meeting_detected",
       "Zoom, Chrome and 3 more"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::uint32_t, std::string>> apps;
    // Pids start at 1, since 0 means an application without a process.
    for (std::size_t i = 0; i < c.names.size(); ++i)
      apps.emplace_back(static_cast<std::uint32_t>(i + 1), c.names[i]);
    auto payload = app_lib::mic_notification_payload(in_use(apps));
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(payload["titleKey"], c.title);
    EXPECT_EQ(payload["subtitle"], c.subtitle);
    EXPECT_EQ(payload["processes"].size(), c.names.size());
  }
  auto payload = app_lib::mic_notification_payload(
      in_use({{1, "Zoom"}, {2, "Chrome"}, {3, "Slack"}, {4, "Edge"}}));
  // Only the subtitle is shortened; this field keeps all four names.
  EXPECT_EQ(payload["appName"], "Zoom, Chrome, Slack, Edge");
  const std::string text = payload.dump();  // a JSON value: keys sorted by name
  EXPECT_LT(text.find("\"appName\""), text.find("\"processes\""));
  EXPECT_LT(text.find("\"processes\""), text.find("\"subtitle\""));
  EXPECT_LT(text.find("\"subtitle\""), text.find("\"titleKey\""));
  EXPECT_EQ(payload["processes"][0].dump(),
            R"({"executable_path":"/opt/Zoom","name":"Zoom","pid":1})");
}

TEST(Payloads, StatusJsonAndTimesBeforeTheEpoch) {
  MicUsageStatus s = in_use({{7, "Zoom"}});
  s.using_processes[0].executable_path.reset();
  // One instant that must come out as two numbers, 1700000000 whole seconds and the remaining
  // 123456789 nanoseconds.
  s.detected_at = s.last_checked =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
  auto j = app_lib::to_json(s);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j.value()["detected_at"],
            (json{{"secs_since_epoch", 1'700'000'000}, {"nanos_since_epoch", 123'456'789}}));
  EXPECT_EQ(j.value()["using_processes"][0]["executable_path"], nullptr);
  EXPECT_EQ(j.value()["is_in_use"], true);
  // last_checked is still a valid time here, so a single time before the epoch is enough to fail
  // the whole conversion.
  s.detected_at = std::chrono::system_clock::time_point(-std::chrono::seconds(1));
  auto before = app_lib::to_json(s);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "SystemTime must be later than UNIX_EPOCH");
}

}  // namespace
}  // namespace monitor_test

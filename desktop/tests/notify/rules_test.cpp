// The notification window's and the Ask panel's placement, the read-back tolerance, and the
// listeners' payload and suppression rules, as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "services/notification_events.h"
#include "windows/ask_pellix_panel_service.h"
#include "windows/notification_service.h"

namespace {

using nlohmann::json;
namespace ns = app_lib::notification_service;
namespace ne = app_lib::notification_events;
namespace ps = app_lib::ask_pellix_panel_service;

// Each placement is the monitor's origin plus its width, less the window's width and the right
// margin, all in logical pixels; y is the origin plus the top margin.
TEST(NotificationPlacement, TopRightOfThePrimaryMonitorInLogicalPixels) {
  // Monitor and window sizes are physical, x and y logical, so a case with another scale than 1
  // shows which values get divided.
  struct Case {
    const char* name;
    shell::Monitor primary;
    shell::PhysicalSize window;
    double x, y;
    bool in_bounds;
  };
  // NaN compares false with everything, so a check such as scale <= 0 would let it through; it
  // needs a case of its own beside zero.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // At scale 1.25 the width is 2560 / 1.25 = 2048 and the window 588 / 1.25 = 470.4, while the top
  // margin stays 50 undivided. On the monitor 40 high, y = 50 already lies below its bottom edge,
  // so the position is still computed but flagged out of bounds.
  const Case cases[] = {
      {"one monitor, scale 1", {"A", {0, 0}, {1920, 1080}, 1.0}, {470, 90}, 1450, 50, true},
      {"scale 1.25", {"A", {0, 0}, {2560, 1440}, 1.25}, {588, 113}, 2048 - 470.4, 50, true},
      // The primary is the second monitor of two, right of a 1920-wide one.
      {"primary at (1920, 0)", {"B", {1920, 0}, {2560, 1440}, 1.0}, {470, 90}, 4010, 50, true},
      {"primary above-left at a negative origin",
       {"C", {-1280, -1024}, {1280, 1024}, 1.0},
       {470, 90},
       -470,
       -974,
       true},
      // A window wider than the monitor may start left of it, up to its own width.
      {"window wider than the monitor", {"A", {0, 0}, {400, 300}, 1.0}, {1000, 90}, -600, 50, true},
      {"monitor shorter than the top margin",
       {"A", {0, 0}, {800, 40}, 1.0},
       {470, 90},
       330,
       50,
       false},
      {"unusable scale counts as 1", {"A", {0, 0}, {1920, 1080}, nan}, {470, 90}, 1450, 50, true},
      {"zero scale counts as 1", {"A", {0, 0}, {1920, 1080}, 0.0}, {470, 90}, 1450, 50, true},
  };
  for (const auto& c : cases) {
    // The service's own margins go in, so the expected numbers also pin them: 1920 - 470 = 1450
    // leaves a right margin of 0, and y = 50 is the top margin.
    auto p = ns::notification_placement(c.primary, c.window, ns::kRightMargin, ns::kTopMargin);
    EXPECT_NEAR(p.x, c.x, 1e-9) << c.name;
    EXPECT_NEAR(p.y, c.y, 1e-9) << c.name;
    EXPECT_EQ(p.in_bounds, c.in_bounds) << c.name;
    // The scale handed back must be usable even when the monitor's was NaN or zero.
    EXPECT_TRUE(std::isfinite(p.scale) && p.scale > 0) << c.name;
  }
  // A right margin that pushes the window more than its width past the left edge is refused.
  auto far = ns::notification_placement({"A", {0, 0}, {1920, 1080}, 1.0}, {470, 90}, 5000, 50);
  // 1920 - 470 - 5000 = -3550, far beyond the -470 that a window 470 wide may reach on a monitor
  // starting at 0.
  EXPECT_DOUBLE_EQ(far.x, -3550);
  EXPECT_FALSE(far.in_bounds);
}

// Arguments are two points, x and y each. The axes are judged apart: (95, 55) is 5 off on both,
// about 7.07 in a straight line, and still passes, while 6 off in y alone is a mismatch.
TEST(NotificationPlacement, ReadBackToleranceIsStrictlyMoreThanFive) {
  EXPECT_FALSE(ns::is_position_mismatch(100, 50, 105, 50));
  EXPECT_FALSE(ns::is_position_mismatch(100, 50, 95, 55));
  EXPECT_TRUE(ns::is_position_mismatch(100, 50, 105.5, 50));
  EXPECT_TRUE(ns::is_position_mismatch(100, 50, 100, 44));
}

TEST(AskPanelPlacement, BottomRightCornerStaysPutAcrossTheTwoSizes) {
  struct Case {
    shell::Monitor monitor;
    bool expanded;
    double x, y;
  };
  // Collapsed on the first monitor: 1920 - 56 - 16 = 1848 and 1080 - 56 - 96 = 928. At scale 1.5
  // the origin is divided as well as the size, and the height becomes 1440 / 1.5 = 960, so y is
  // 960 - 56 - 96 = 808, or 960 - 600 - 96 = 264 when expanded. The panel's size and margins are
  // logical and stay undivided.
  const Case cases[] = {
      {{"A", {0, 0}, {1920, 1080}, 1.0}, false, 1848, 928},
      {{"A", {0, 0}, {1920, 1080}, 1.0}, true, 1504, 384},
      {{"B", {1920, 0}, {2560, 1440}, 1.5}, false, 1920 / 1.5 + 2560 / 1.5 - 56 - 16, 808},
      {{"B", {1920, 0}, {2560, 1440}, 1.5}, true, 1920 / 1.5 + 2560 / 1.5 - 400 - 16, 264},
  };
  for (const auto& c : cases) {
    auto at = ps::panel_position(c.monitor, c.expanded);
    EXPECT_NEAR(at.x, c.x, 1e-9) << c.monitor.name << " expanded=" << c.expanded;
    EXPECT_NEAR(at.y, c.y, 1e-9) << c.monitor.name << " expanded=" << c.expanded;
    auto size = ps::panel_size(c.expanded);
    // The parentheses keep the commas inside the braces from being read as separators of the
    // macro's arguments.
    EXPECT_EQ(size, c.expanded ? (shell::LogicalSize{400, 600}) : (shell::LogicalSize{56, 56}));
  }
  // Both states share the corner 16 from the right edge and 96 above the bottom.
  shell::Monitor m{"A", {0, 0}, {1920, 1080}, 1.0};
  // Position and size must change together: 1848 + 56 and 1504 + 400 both give 1904, 928 + 56 and
  // 384 + 600 both give 984.
  for (bool expanded : {false, true}) {
    auto at = ps::panel_position(m, expanded);
    auto size = ps::panel_size(expanded);
    EXPECT_DOUBLE_EQ(at.x + size.width, 1904);
    EXPECT_DOUBLE_EQ(at.y + size.height, 984);
  }
}

TEST(NotificationPayloads, MicNotificationFieldsAndDefaults) {
  struct Case {
    const char* name;
    json payload;
    ne::MicNotification expected;
  };
  // A payload that is no object yields these whole; within an object each field falls back on its
  // own.
  const ne::MicNotification defaults{"mic_notification_meeting_detected",
                                     "Capture this conversation", "Unknown App"};
  // An empty object has to be spelled json::object(), since bare braces would make a null.
  // Presence and type decide, not content: an empty text is kept, a number or boolean counts as
  // absent, and an unread field such as processes changes nothing.
  const Case cases[] = {
      {"null", nullptr, defaults},
      {"array", json::array({1, 2}), defaults},
      {"number", 7, defaults},
      {"a JSON string holding an object is still not an object", "{\"title\":\"x\"}", defaults},
      {"empty object", json::object(), defaults},
      {"titleKey wins over title",
       {{"titleKey", "k"}, {"title", "t"}},
       {"k", "Capture this conversation", "Unknown App"}},
      {"titleKey not a text falls back to title",
       {{"titleKey", 3}, {"title", "t"}},
       {"t", "Capture this conversation", "Unknown App"}},
      {"empty appName stays empty",
       {{"appName", ""}},
       {"mic_notification_meeting_detected", "Capture this conversation", ""}},
      {"appName not a text takes the default", {{"appName", true}}, defaults},
      {"all present",
       {{"titleKey", "mic_notification_meeting_detected"},
        {"subtitle", "s"},
        {"appName", "Zoom"},
        {"processes", json::array()}},
       {"mic_notification_meeting_detected", "s", "Zoom"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ne::read_mic_notification(c.payload), c.expected) << c.name;
}

TEST(NotificationPayloads, MeetingEndFieldsDefaultsAndTheRecordingFlag) {
  struct Case {
    const char* name;
    json payload;
    ne::MeetingEndNotification expected;
  };
  const ne::MeetingEndNotification defaults{"mic_notification_meeting_ended",
                                            "mic_notification_finalize_notes",
                                            "mic_notification_meeting_completed", false};
  // Just a JSON boolean true sets the flag; the text "true" and the number 1 leave it false.
  // Title, subtitle and app name each prefer their key to the plain text.
  const Case cases[] = {
      {"not an object", "x", defaults},
      {"flag missing", json::object(), defaults},
      {"flag as the text true", {{"wasRecordingDuringSession", "true"}}, defaults},
      {"flag as the number 1", {{"wasRecordingDuringSession", 1}}, defaults},
      {"flag true",
       {{"wasRecordingDuringSession", true}},
       {"mic_notification_meeting_ended", "mic_notification_finalize_notes",
        "mic_notification_meeting_completed", true}},
      {"plain texts",
       {{"title", "T"}, {"subtitle", "S"}, {"appName", "A"}},
       {"T", "S", "A", false}},
      {"keys win over texts",
       {{"titleKey", "tk"},
        {"title", "T"},
        {"subtitleKey", "sk"},
        {"subtitle", "S"},
        {"appNameKey", "ak"},
        {"appName", "A"},
        {"wasRecordingDuringSession", false}},
       {"tk", "sk", "ak", false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ne::read_meeting_end_notification(c.payload), c.expected) << c.name;
}

TEST(NotificationPayloads, SuppressionRules) {
  struct Case {
    bool recording, was_recording;
    bool mic_shown, meeting_end_shown;
  };
  // All four combinations. The mic notification follows the current recording alone and is held
  // back while one runs; the meeting's end is announced when a recording runs now or ran during
  // the session, so with neither it stays silent.
  const Case cases[] = {
      {false, false, true, false},
      {false, true, true, true},
      {true, false, false, true},
      {true, true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ne::mic_notification_wanted(c.recording), c.mic_shown) << c.recording;
    EXPECT_EQ(ne::meeting_end_notification_wanted(c.recording, c.was_recording),
              c.meeting_end_shown)
        << c.recording << c.was_recording;
  }
}

}  // namespace

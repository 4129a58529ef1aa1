// The overlay's placement math, the monitor description, the tray menu's layouts and the
// start-argument rule: pure functions, no display.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "i18n/i18n.h"
#include "windows/placement.h"
#include "windows/system_tray.h"
#include "windows/window_manager.h"

namespace {

using namespace app_lib::windows;
using shell::Monitor;
using shell::PhysicalPosition;
using Source = OverlayPlacement::ScaleSource;

// Position and size are in physical pixels, `s` is the scale. Every monitor gets the same name, so
// tests can tell two apart only by position, size or scale.
Monitor mon(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double s) {
  return Monitor{"M", {x, y}, {w, h}, s};
}

// The cases fit one rule: divide the monitor's size by its scale, go in 120 from the right edge
// but at least 20 from the left, and down a quarter of the height but at least 20. For 1920x1080
// at 1.25 that is 1536x864 logical, so x = 1536 - 120 = 1416 and y = 864 / 4 = 216.
TEST(OverlayPlacement, TableOfMonitors) {
  struct Case {
    const char* name;
    Monitor primary;
    std::optional<Monitor> current;
    double lx, ly;
    Source source;
    double k;
    PhysicalPosition calculated;
    bool valid;
    PhysicalPosition target;
  };
  // A case holds primary and current as separate copies, so finding them to be the same monitor
  // has to rest on their contents and not on their address.
  const Monitor fhd = mon(0, 0, 1920, 1080, 1.0);
  const Case cases[] = {
      {"1920x1080 at 1",
       fhd,
       fhd,
       1800,
       270,
       Source::current_same_as_primary,
       1.0,
       {1800, 270},
       true,
       {1800, 270}},
      {"3840x2160 at 2",
       mon(0, 0, 3840, 2160, 2.0),
       mon(0, 0, 3840, 2160, 2.0),
       1800,
       270,
       Source::current_same_as_primary,
       2.0,
       {3600, 540},
       true,
       {3600, 540}},
      {"1920x1080 at 1.25",
       mon(0, 0, 1920, 1080, 1.25),
       mon(0, 0, 1920, 1080, 1.25),
       1416,
       216,
       Source::current_same_as_primary,
       1.25,
       {1770, 270},
       true,
       {1770, 270}},
      {"overlay on a second monitor at 1.5",
       fhd,
       mon(1920, 0, 1920, 1080, 1.5),
       1800,
       270,
       Source::primary_other_monitor,
       1.0,
       {1800, 270},
       true,
       {1800, 270}},
      {"second monitor, primary at 1.25",
       mon(0, 0, 1920, 1080, 1.25),
       mon(1920, 0, 1920, 1080, 1.5),
       1416,
       216,
       Source::primary_other_monitor,
       1.25,
       {1770, 270},
       true,
       {1770, 270}},
      {"no current monitor",
       fhd,
       std::nullopt,
       1800,
       270,
       Source::primary_no_current,
       1.0,
       {1800, 270},
       true,
       {1800, 270}},
      // Narrower than 20 logical pixels: x = mx + 20 lies past the right edge; the fallback on
      // the current monitor takes the same formula there.
      {"too narrow, fallback on current",
       mon(0, 0, 10, 1080, 1.0),
       mon(1920, 0, 1920, 1080, 1.0),
       20,
       270,
       Source::primary_other_monitor,
       1.0,
       {20, 270},
       false,
       {3720, 270}},
      {"too narrow, no current: set anyway",
       mon(0, 0, 10, 1080, 1.0),
       std::nullopt,
       20,
       270,
       Source::primary_no_current,
       1.0,
       {20, 270},
       false,
       {20, 270}},
      // Narrower than 140 and lower than 80 logical pixels: both margins apply.
      {"small monitor margins",
       mon(0, 0, 100, 60, 1.0),
       std::nullopt,
       20,
       20,
       Source::primary_no_current,
       1.0,
       {20, 20},
       true,
       {20, 20}},
      {"monitor left of the origin",
       mon(-1920, 0, 1920, 1080, 1.0),
       std::nullopt,
       -120,
       270,
       Source::primary_no_current,
       1.0,
       {-120, 270},
       true,
       {-120, 270}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all of them share the checks below.
    SCOPED_TRACE(c.name);
    auto p = overlay_placement(c.primary, c.current);
    EXPECT_DOUBLE_EQ(p.logical_x, c.lx);
    EXPECT_DOUBLE_EQ(p.logical_y, c.ly);
    EXPECT_EQ(p.scale_source, c.source);
    // The scale is the primary's even when the overlay sits on another monitor: with a primary at
    // 1 and a current one at 1.5, 1 is expected.
    EXPECT_DOUBLE_EQ(p.scale, c.k);
    // The logical position times the scale, in physical pixels: 1416 * 1.25 = 1770 and 216 * 1.25
    // = 270.
    EXPECT_EQ(p.calculated, c.calculated);
    EXPECT_EQ(p.valid, c.valid);
    // The target differs from the calculated position only where that one is invalid and a current
    // monitor exists: (20, 270) misses a primary 10 pixels wide, so x becomes 1920 + 1800 = 3720
    // on the current one. With no current monitor the invalid position is kept.
    EXPECT_EQ(p.target, c.target);
  }
}

TEST(OverlayPlacement, PrimaryFallbacksAndSaturation) {
  // Only `origin` contains (0, 0): `left` ends where x = 0 begins and `right` starts at 2560. The
  // expectations compare positions because `left` and `right` are otherwise equal.
  const Monitor left = mon(-1920, 0, 1920, 1080, 1.0);
  const Monitor origin = mon(0, 0, 2560, 1440, 1.0);
  const Monitor right = mon(2560, 0, 1920, 1080, 1.0);
  // The display names one: it wins.
  EXPECT_EQ(effective_primary(right, {left, origin})->position, right.position);
  // None named: the monitor containing (0, 0), else the first listed.
  EXPECT_EQ(effective_primary(std::nullopt, {left, origin, right})->position, origin.position);
  // Swapping the order shows that the first in the list is taken, not the leftmost.
  EXPECT_EQ(effective_primary(std::nullopt, {right, left})->position, right.position);
  // No monitors at all: none ("No primary monitor found").
  EXPECT_FALSE(effective_primary(std::nullopt, {}).has_value());

  // A plain cast of NaN or of a value beyond the 32-bit range is undefined in C++, so sat() has to
  // settle these itself: NaN gives 0 and large values stop at the nearest limit.
  EXPECT_EQ(sat(std::nan("")), 0);
  EXPECT_EQ(sat(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(sat(-1e12), std::numeric_limits<std::int32_t>::min());
  // Fractions are cut towards zero, not rounded: -3.9 gives -3 rather than -4, and 1769.999 gives
  // 1769 rather than 1770.
  EXPECT_EQ(sat(-3.9), -3);
  EXPECT_EQ(sat(1769.999), 1769);
}

TEST(OverlayPlacement, ReadBackTolerance) {
  // A difference of 10 pixels is still accepted on both axes at once, here +10 and -10; 11 is the
  // first that counts as a mismatch.
  EXPECT_FALSE(check_read_back({1800, 270}, {1810, 260}).mismatch);
  auto off = check_read_back({1800, 270}, {1811, 270});
  EXPECT_TRUE(off.mismatch);
  EXPECT_EQ(off.dx, 11);
  EXPECT_EQ(off.dy, 0);
  // One axis is enough for a mismatch, and a negative difference counts by its size.
  EXPECT_TRUE(check_read_back({0, 0}, {0, -11}).mismatch);
}

TEST(MonitorInfo, Description) {
  const Monitor primary = mon(0, 0, 1920, 1080, 1.0);
  const Monitor left = mon(-1280, 0, 1280, 1024, 1.0);
  // The primary is listed again among the available monitors, whose numbering starts at 1.
  EXPECT_EQ(describe_monitors(primary, std::vector<Monitor>{primary}),
            "Primary Monitor: 1920x1080 at (0, 0)\nAvailable Monitors: 1\nMonitor 1: 1920x1080 at "
            "(0, 0)\n");
  EXPECT_EQ(describe_monitors(primary, std::vector<Monitor>{primary, left}),
            "Primary Monitor: 1920x1080 at (0, 0)\nAvailable Monitors: 2\n"
            "Monitor 1: 1920x1080 at (0, 0)\nMonitor 2: 1280x1024 at (-1280, 0)\n");
  EXPECT_EQ(describe_monitors(std::nullopt, std::vector<Monitor>{left}),
            "Available Monitors: 1\nMonitor 1: 1280x1024 at (-1280, 0)\n");
  // A missing list drops the whole "Available Monitors" part instead of reporting a count of 0,
  // just as a missing primary drops its own line above.
  EXPECT_EQ(describe_monitors(primary, std::nullopt), "Primary Monitor: 1920x1080 at (0, 0)\n");
  EXPECT_EQ(describe_monitors(std::nullopt, std::nullopt), "");
}

// Flattens a menu into one string per item, so that a single comparison covers order, ids and
// labels. A separator becomes "---" whatever id or label it carries.
std::vector<std::string> layout(const shell::plugins::Menu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    out.push_back(item.kind == shell::plugins::MenuItem::Kind::separator
                      ? "---"
                      : item.id + "=" + item.label);
  }
  return out;
}

TEST(TrayMenu, ThreeLayoutsInTwoLanguages) {
  using V = std::vector<std::string>;
  // Returns a translator bound to one locale. tray_menu() takes its labels from such a function,
  // so the test can switch languages without changing a global setting.
  auto in = [](const char* locale) {
    return [locale](std::string_view key) { return app_lib::i18n::translate_in(locale, key); };
  };
  using app_lib::system_tray::tray_menu;
  EXPECT_EQ(layout(tray_menu(false, true, in("en-US"))),
            (V{"show=Open Pellix", "---", "quit=Quit Completely"}));
  // Signed out (first flag false), the recording flag makes no difference: the menu is the same as
  // above.
  EXPECT_EQ(layout(tray_menu(false, false, in("en-US"))),
            (V{"show=Open Pellix", "---", "quit=Quit Completely"}));
  EXPECT_EQ(
      layout(tray_menu(true, true, in("en-US"))),
      (V{"finalize_meeting=Finalize Meeting", "show=Open Pellix", "---", "quit=Quit Completely"}));
  // Signed in, the second flag decides: a recording puts the finalize item before "show", and no
  // recording puts the note-taking item after it.
  EXPECT_EQ(layout(tray_menu(true, false, in("en-US"))),
            (V{"show=Open Pellix", "take_notes=Start Note Taking", "---", "quit=Quit Completely"}));
  EXPECT_EQ(
      layout(tray_menu(true, false, in("da-DK"))),
      (V{"show=Åbn Pellix", "take_notes=Start Notattagning", "---", "quit=Afslut Fuldstændigt"}));
  EXPECT_EQ(layout(tray_menu(true, true, in("da-DK")))[0], "finalize_meeting=Afslut Møde");
  // A key the catalogue lacks shows as the key itself.
  auto keys = [](std::string_view key) { return std::string(key); };
  // With a translator that returns its argument, the label reveals which key the menu asks for.
  EXPECT_EQ(layout(tray_menu(false, false, keys))[0], "show=system_tray.open_pellix");
}

TEST(TrayTooltip, SaysWhetherARecordingRunsAndForHowLong) {
  using app_lib::RecordingClock;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The clock is filled by position: recording, paused, elapsed time, then a flag for a stopped
  // sound system that most cases leave at its default. Swapping the first two members would still
  // compile but change what the cases mean.
  struct Case {
    RecordingClock clock;
    const char* locale;
    std::string expected;
  };
  // Elapsed time is cut to whole minutes, so 59 s shows as 0 min and 59 min 59 s as 59 min. From
  // an hour on the minutes take two digits: 125 = 2 * 60 + 5 gives "2 h 05 min". Without a
  // recording the time is ignored, as the five minutes in the second case show.
  const std::vector<Case> cases = {
      {{}, "en-US", "Not recording"},
      {{false, false, minutes(5)}, "en-US", "Not recording"},
      {{true, false, seconds(59)},
       "en-US",
       "Recording: \u2068"
       "0 min\u2069"},
      {{true, false, minutes(59) + seconds(59)},
       "en-US",
       "Recording: \u2068"
       "59 min\u2069"},
      {{true, false, minutes(65)},
       "en-US",
       "Recording: \u2068"
       "1 h 05 min\u2069"},
      {{true, true, minutes(125)},
       "en-US",
       "Recording paused: \u2068"
       "2 h 05 min\u2069"},
      {{true, false, minutes(3)},
       "da-DK",
       "Optager: \u2068"
       "3 min\u2069"},
      {{true, true, minutes(3)},
       "es-ES",
       "Grabación en pausa: \u2068"
       "3 min\u2069"},
      {{true, false, minutes(4), true},
       "en-US",
       "Not capturing, the sound system stopped (trying again): \u2068"
       "4 min\u2069"},
      {{true, false, minutes(4), true},
       "sk-SK",
       "Nenahráva sa, zvukový systém sa zastavil (skúšame znova): \u2068"
       "4 min\u2069"},
  };
  // The duration sits between the isolation marks that Fluent puts around an argument.
  for (const auto& c : cases) {
    EXPECT_EQ(app_lib::system_tray::tray_tooltip(c.clock, c.locale), c.expected) << c.locale;
  }
}

TEST(StartArguments, OnlyTheExactFlagHides) {
  using app_lib::window_manager::is_hidden_start;
  EXPECT_TRUE(is_hidden_start({"/usr/bin/pellix", "--hidden"}));
  EXPECT_TRUE(is_hidden_start({"/usr/bin/pellix", "x", "--hidden", "y"}));
  EXPECT_TRUE(is_hidden_start({"--hidden"}));  // any position, the program path too
  // Near misses in case, dashes, an attached value or a trailing space. "--hidden=1" and "--hidden
  // " begin with the flag, so a prefix or substring search would wrongly accept them.
  for (const char* other :
       {"--HIDDEN", "--Hidden", "-hidden", "--hidden=1", "--hidden ", "hidden", ""}) {
    EXPECT_FALSE(is_hidden_start({"/usr/bin/pellix", other})) << other;
  }
  // An empty list has not even a program path, so the check must not count on a first element.
  EXPECT_FALSE(is_hidden_start({}));
}

}  // namespace

// log_from_webview: the rate limit with a driven clock, the cut, and the levels.
#include "commands/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "base/log.h"

namespace app_lib::logging {
namespace {

using std::chrono::system_clock;

// One written line without its date and time, which come from the real clock and would make exact
// comparison impossible.
struct Line {
  std::string target, level, text;
  bool operator==(const Line&) const = default;
};
// GoogleTest finds this operator when it prints a mismatch; without it a failure would show raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << "[" << l.target << "][" << l.level << "] " << l.text;
}

// Routes the process-wide logger into a string so that tests can read back what was written. Time
// moves only when a test changes now_, which makes the one-second windows exact.
class WebviewLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::log::init({.to_stdout = false, .file = std::nullopt}).ok());
    // The sink keeps a reference to out_, not a copy. The logger is shut down in TearDown, while
    // the fixture's members still exist.
    base::log::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  void TearDown() override { base::log::shutdown(); }

  // Lines written so far (and forgets them): "[date][time][target][LEVEL] text".
  std::vector<Line> take_lines() {
    std::vector<Line> lines;
    std::istringstream in(out_.str());
    out_.str("");
    // Splits at line feeds, so a line feed that reached the log unescaped would show up as an
    // extra Line.
    for (std::string raw; std::getline(in, raw);) {
      // Skip date and time, then read target and level.
      std::size_t p = raw.find(']', raw.find(']') + 1) + 1;
      // p stands on the "[" before the target. In "[d][t][webview][WARN] x" p is 6, t_end 14 and
      // l_end 20, which gives 7 characters from 7, 4 characters from 16 and the text from 22.
      std::size_t t_end = raw.find(']', p);
      std::size_t l_end = raw.find(']', t_end + 1);
      lines.push_back({raw.substr(p + 1, t_end - p - 1), raw.substr(t_end + 2, l_end - t_end - 2),
                       raw.substr(l_end + 2)});
    }
    return lines;
  }

  // Every call answers null, accepted or dropped.
  void log(std::string_view level, std::string_view message) {
    auto r = log_from_webview(counters_, clock_, level, message);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, nullptr);
  }

  std::ostringstream out_;
  WebviewLogCounters counters_;
  // A whole second, so a test can add up to 999 ms and stay in the same window.
  system_clock::time_point now_ = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // Reads now_ afresh at each call, so advancing now_ is enough to move the clock.
  WallClock clock_ = [this] { return now_; };
};

TEST_F(WebviewLog, TwentyPerSecondAndDropsReportedWithTheNextAcceptedLine) {
  for (int i = 1; i <= 25; ++i) {
    // Spread over the second: the window is the wall-clock second, not a sliding one.
    now_ += std::chrono::milliseconds(i == 1 ? 0 : 30);
    // The last call comes 24 steps of 30 ms after the first, which is 720 ms, so all 25 share one
    // window.
    log("warn", "line " + std::to_string(i));
  }
  auto lines = take_lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), (Line{"webview", "WARN", "line 1"}));
  EXPECT_EQ(lines.back(), (Line{"webview", "WARN", "line 20"}));
  // 25 calls less the 20 accepted.
  EXPECT_EQ(counters_.suppressed.load(), 5u);

  // Drops are reported only together with the next accepted line.
  now_ += std::chrono::seconds(1);
  log("error", "next second");
  EXPECT_EQ(take_lines(),
            (std::vector<Line>{{"webview", "WARN", "(rate limit: suppressed 5 webview log lines)"},
                               {"webview", "ERROR", "next second"}}));
  // No second report: the first one set the count back to zero.
  log("error", "again");
  EXPECT_EQ(take_lines(), (std::vector<Line>{{"webview", "ERROR", "again"}}));

  // A silent page after drops: nothing more is written.
  now_ += std::chrono::seconds(1);
  // 20 are written and the last is dropped, with no report in front since nothing was pending.
  for (int i = 0; i < 21; ++i) log("warn", "x");
  EXPECT_EQ(take_lines().size(), 20u);
  now_ += std::chrono::seconds(5);
  // Time passing writes nothing by itself; only another call would bring out the report.
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(WebviewLog, ClockBeforeTheEpochIsWindowZero) {
  now_ = system_clock::time_point(std::chrono::seconds(-86'400 * 365));
  for (int i = 0; i < 20; ++i) log("warn", "old");
  now_ += std::chrono::seconds(3600);  // still before 1970: still window 0
  // An hour later would normally be a new window. Here both times count as second 0, whose 20
  // lines are used up, so all 7 are dropped.
  for (int i = 0; i < 7; ++i) log("warn", "dropped");
  EXPECT_EQ(take_lines().size(), 20u);
  EXPECT_EQ(counters_.window_second.load(), 0u);
  now_ = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  log("warn", "back");
  EXPECT_EQ(take_lines(),
            (std::vector<Line>{{"webview", "WARN", "(rate limit: suppressed 7 webview log lines)"},
                               {"webview", "WARN", "back"}}));
}

TEST_F(WebviewLog, OnlyExactlyErrorGivesTheErrorLevel) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"error", "ERROR"}, {"ERROR", "WARN"}, {"Error", "WARN"}, {"warn", "WARN"},
      {"info", "WARN"},   {"", "WARN"},      {"error ", "WARN"}};
  // The comparison is exact: other capitals, a trailing blank and unknown levels all end up as
  // WARN.
  for (const auto& [level, written] : cases) {
    // Gives each row its own window, so the limit cannot interfere however many rows are added.
    now_ += std::chrono::seconds(1);
    log(level, "m");
    EXPECT_EQ(take_lines(), (std::vector<Line>{{"webview", written, "m"}})) << level;
  }
  // An empty message is an empty line text.
  log("warn", "");
  EXPECT_EQ(take_lines(), (std::vector<Line>{{"webview", "WARN", ""}}));
}

TEST_F(WebviewLog, PageTextCannotForgeALogLine) {
  // The text imitates a complete log line after a line feed. It must come back as one entry under
  // the "webview" target, with the line feed and carriage return spelled out.
  log("warn", "x\n[2025-01-31][09:15:02][app_lib::setup::app_builder][INFO] Signed in\r");
  EXPECT_EQ(take_lines(),
            (std::vector<Line>{{"webview", "WARN",
                                "x\\n[2025-01-31][09:15:02][app_lib::setup::app_builder][INFO] "
                                "Signed in\\r"}}));
}

TEST_F(WebviewLog, MessagesAreCutToTwoThousandCharacters) {
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string grin = "\xF0\x9F\x98\x80";  // 4 bytes, outside the BMP
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // The limit counts code points, not bytes or UTF-16 units. In the mixed row one repeat is 4
  // characters in 10 bytes, so 2,000 characters are 500 repeats, or 5,000 of the 6,000 bytes.
  const std::vector<Case> cases = {
      {"2,000 ASCII kept whole", repeat("a", 2000), repeat("a", 2000)},
      {"2,001 ASCII cut", repeat("a", 2001), repeat("a", 2000)},
      {"astral characters count once", repeat(grin, 2001), repeat(grin, 2000)},
      {"2,000 astral kept whole", repeat(grin, 2000), repeat(grin, 2000)},
      {"astral character at the cut is kept whole", repeat("a", 1999) + grin + grin,
       repeat("a", 1999) + grin},
      {"two-byte character at the cut", repeat("a", 1999) + e_acute + "b",
       repeat("a", 1999) + e_acute},
      {"three-byte character just past the cut", repeat("a", 2000) + euro, repeat("a", 2000)},
      {"mixed widths", repeat(e_acute + euro + grin + "z", 600),
       repeat(e_acute + euro + grin + "z", 500)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into c.message, so it is valid only as long as that string lives unchanged.
    std::string_view cut = truncate_chars(c.message);
    EXPECT_EQ(cut, c.expected);
    EXPECT_EQ(cut.data(), c.message.data());  // a view, not a copy
    now_ += std::chrono::seconds(1);
    log("error", c.message);
    auto lines = take_lines();
    // A cut message is still one line, with no extra notice about the cut.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.expected);
  }
}

// The process-wide form writes through the same path with the system clock.
TEST_F(WebviewLog, ProcessWideCommand) {
  // Takes neither counters_ nor clock_, so now_ has no effect here; a single line keeps the
  // outcome independent of the real time.
  EXPECT_EQ(*log_from_webview("error", "from the page"), nullptr);
  EXPECT_EQ(take_lines(), (std::vector<Line>{{"webview", "ERROR", "from the page"}}));
}

}  // namespace
}  // namespace app_lib::logging

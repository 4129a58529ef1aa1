#include "base/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  void TearDown() override { base::log::shutdown(); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  pellix_test::TempDir temp_;
  fs::path dir_;
  // A sink's stream outlives the test body: TearDown's shutdown flushes every sink.
  std::ostringstream out_;
};

TEST_F(LogTest, LineLayoutIsUtcDateTimeTargetLevelThenMessage) {
  ASSERT_TRUE(base::log::init({.to_stdout = false, .file = std::nullopt}).ok());
  base::log::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  std::time_t before = std::time(nullptr);
  base::log::info("app_lib::setup::app_builder", "Application setup starting");
  base::log::warn("webview", "{} and {}", 1, "two");
  base::log::debug("app_lib::x", "never written");
  std::time_t after = std::time(nullptr);

  std::string text = out_.str();
  std::smatch m;
  std::regex line(
      R"(^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[app_lib::setup::app_builder\]\[INFO\] Application setup starting\n\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[webview\]\[WARN\] 1 and two\n$)");
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  // The stamp is UTC: it matches gmtime of a moment within the call.
  auto stamp = [](std::time_t t) {
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    return std::string(buf);
  };
  std::string got = m[1].str() + " " + m[2].str();
  EXPECT_TRUE(got == stamp(before) || got == stamp(after)) << got;
  EXPECT_FALSE(base::log::enabled(base::log::Level::debug));
  EXPECT_TRUE(base::log::enabled(base::log::Level::error));
}

TEST_F(LogTest, StartUpSizeRuleKeepsExactlyTheLimitAndReplacesOneMore) {
  // A file at the limit is kept at start; the first line then takes it past the limit, so it
  // becomes the previous file. One byte more is deleted at start.
  enum class Old { in_current, in_previous, gone };
  struct Case {
    std::uintmax_t size;
    Old old;
  } cases[] = {{5'000'000, Old::in_previous}, {5'000'001, Old::gone}, {10, Old::in_current}};
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "logs");
    fs::path file = dir_ / "logs" / "pellix.log";
    fs::path previous = dir_ / "logs" / "pellix.1.log";
    fs::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::binary) << std::string(c.size, 'x'); }
    ASSERT_TRUE(base::log::init({.to_stdout = false, .file = file}).ok());
    base::log::info("t", "hello");
    base::log::flush();
    std::string text = read(file);
    EXPECT_NE(text.find("hello"), std::string::npos) << c.size;
    switch (c.old) {
      case Old::in_current:
        EXPECT_EQ(text.substr(0, c.size), std::string(c.size, 'x')) << c.size;
        EXPECT_FALSE(fs::exists(previous));
        break;
      case Old::in_previous:
        EXPECT_EQ(text.find('x'), std::string::npos) << c.size;
        EXPECT_EQ(read(previous), std::string(c.size, 'x'));
        break;
      case Old::gone:
        EXPECT_EQ(text.find('x'), std::string::npos) << c.size;
        EXPECT_FALSE(fs::exists(previous));
        break;
    }
    base::log::shutdown();
  }
}

TEST_F(LogTest, FileGrowingPastTheLimitWhileRunningBeginsAnewKeepingOnePreviousFile) {
  fs::path file = dir_ / "pellix.log";
  fs::path previous = dir_ / "pellix.1.log";
  ASSERT_TRUE(base::log::init({.to_stdout = false, .file = file, .max_file_size = 200}).ok());
  for (int i = 0; i < 40; ++i) base::log::info("t", "line {:02}", i);
  base::log::flush();
  const std::string current = read(file);
  const std::string older = read(previous);
  // Neither file passes the limit, the newest line is in the current file, the lines just
  // before it in the previous one, and nothing else lies beside them.
  EXPECT_LE(current.size(), 200u);
  EXPECT_LE(older.size(), 200u);
  EXPECT_NE(current.find("line 39"), std::string::npos);
  EXPECT_FALSE(older.empty());
  EXPECT_EQ(older.find("line 39"), std::string::npos);
  EXPECT_EQ(current.find("line 00"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  // Every line is whole: the split falls between lines.
  EXPECT_EQ(current.back(), '\n');
  EXPECT_EQ(older.back(), '\n');
  EXPECT_EQ(current.rfind("[20", 0), 0u);
}

TEST_F(LogTest, NothingIsWrittenBeforeInit) {
  base::log::shutdown();
  EXPECT_FALSE(base::log::enabled(base::log::Level::error));
  base::log::error("t", "dropped");  // must not crash
}

}  // namespace

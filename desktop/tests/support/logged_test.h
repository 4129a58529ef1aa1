// A test whose log (every level the program logs by default) is captured as text: the ground of
// the fixtures that start the application and read what it logged.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/log.h"

namespace pellix_test {

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::log::init({.to_stdout = false, .file = std::nullopt}).ok());
    base::log::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  void TearDown() override { base::log::shutdown(); }

  std::string log_text() {
    base::log::flush();
    return log_.str();
  }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
  void forget_log() {
    base::log::flush();
    log_.str("");
  }

 private:
  std::ostringstream log_;
};

}  // namespace pellix_test

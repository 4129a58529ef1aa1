// Captures the log lines written while a test runs (debug level included), from any thread.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace audio_test {

// Keeps each record as "[LEVEL] message".
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // base_sink holds mutex_ while it calls sink_it_, so taking the same mutex here gives a copy
  // that no logging thread is halfway through changing.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // Runs with mutex_ already held by base_sink; locking it again here, or calling lines(), would
  // deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto level = spdlog::level::to_string_view(msg.level);
    std::string name(level.data(), level.size());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // spdlog calls this level "warning", so upper-casing alone would give "[WARNING] ..." and
    // lines expected as "[WARN] ..." would not match.
    if (name == "WARNING") name = "WARN";
    lines_.push_back("[" + name + "] " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LineSink>()) {
    (void)base::log::init(
        {.to_stdout = false, .file = std::nullopt, .level = base::log::Level::debug});
    // Added after init and at debug level, so that debug lines reach the sink too.
    base::log::add_sink(sink_, base::log::Level::debug);
  }
  ~LogCapture() { base::log::shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  // Compares the whole line, level prefix included; contains() accepts a fragment instead.
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool contains(const std::string& part) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  std::shared_ptr<LineSink> sink_;
};

}  // namespace audio_test

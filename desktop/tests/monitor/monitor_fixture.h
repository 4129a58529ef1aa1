// Shared pieces of the monitoring tests: the log captured at debug level, fixture trees of the
// consent store, and a scripted detector.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <deque>
#include <mutex>
#include <sstream>
#include <string>

#include "base/log.h"
#include "platform/consent_store.h"
#include "services/mic_detector.h"

namespace monitor_test {

// Supplies the monitoring tests with a readable log and with made-up detector input. LogCapture
// starts the program-wide logger and sends it into a string stream, so a test holds one at a time
// and keeps it alive longer than the objects that log. The other helpers build consent keys,
// statuses and a detector that plays back a queue of answers.
class LogCapture {
 public:
  LogCapture() {
    (void)base::log::init(
        {.to_stdout = false, .file = std::nullopt, .level = base::log::Level::debug});
    base::log::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_),
                        base::log::Level::debug);
  }
  // Runs before out_ is destroyed, so the logger is shut down while the stream its sink writes to
  // still exists.
  ~LogCapture() { base::log::shutdown(); }
  std::string text() {
    base::log::flush();
    return out_.str();
  }
  bool has(const std::string& s) { return text().find(s) != std::string::npos; }
  std::size_t count(const std::string& s) {
    const std::string t = text();
    std::size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count too.
    for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }
  void clear() {
    base::log::flush();
    out_.str("");
  }

 private:
  std::ostringstream out_;
};

// An application key with the given stamps (nothing = the value is absent).
inline platform::FixtureKey app_key(std::optional<std::uint64_t> start,
                                    std::optional<std::uint64_t> stop) {
  platform::FixtureKey key;
  if (start) key.set("LastUsedTimeStart", platform::ConsentValue::qword(*start));
  if (stop) key.set("LastUsedTimeStop", platform::ConsentValue::qword(*stop));
  return key;
}

// A detector that answers scripted results, then empty ones.
class ScriptedDetector final : public app_lib::MicDetector {
 public:
  using Answer = base::Result<app_lib::MicUsageStatus, app_lib::AppError>;
  // The queue is shared with the test, which can go on adding answers after the detector has moved
  // into a loop.
  explicit ScriptedDetector(std::shared_ptr<std::deque<Answer>> script)
      : script_(std::move(script)) {}
  Answer check_microphone_usage() override {
    if (script_->empty()) return app_lib::MicUsageStatus{};
    // Copied first, because pop_front destroys the element that front refers to.
    Answer a = script_->front();
    script_->pop_front();
    return a;
  }
  std::string_view name() const override { return "Scripted Detector"; }

 private:
  std::shared_ptr<std::deque<Answer>> script_;
};

// The in-use flag follows from the list, so no apps means a free microphone.
inline app_lib::MicUsageStatus in_use(std::vector<std::pair<std::uint32_t, std::string>> apps) {
  app_lib::MicUsageStatus s;
  for (auto& [pid, name] : apps) s.using_processes.push_back({pid, name, "/opt/" + name});
  s.is_in_use = !s.using_processes.empty();
  return s;
}

}  // namespace monitor_test

// ScriptedScreenCapture: the ScreenCapture for tests. Each capture takes the next scripted
// answer (saved, cancelled or an error); a saved answer writes the scripted bytes to the
// output path. With the script used up, a capture fails. Records every output path asked for.
// Thread-safe.
#pragma once

#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/screen_capture.h"

namespace platform::fake {

class ScriptedScreenCapture final : public ScreenCapture {
 public:
  struct Saved {
    std::string png;  // the bytes written to the output path
  };
  struct Cancelled {};
  struct Failed {
    std::string error;
  };
  using Answer = std::variant<Saved, Cancelled, Failed>;

  void script(Answer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }

  base::Result<CaptureOutcome, std::string> capture_area(
      const std::filesystem::path& output) override {
    std::lock_guard lock(mutex_);
    requested_.push_back(output);
    if (script_.empty()) return base::Err(std::string("no capture scripted"));
    Answer answer = std::move(script_.front());
    script_.pop_front();
    if (auto* failed = std::get_if<Failed>(&answer)) return base::Err(failed->error);
    if (std::holds_alternative<Cancelled>(answer)) return CaptureOutcome::cancelled;
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << std::get<Saved>(answer).png;
    if (!out.flush()) return base::Err("cannot write " + output.string());
    return CaptureOutcome::saved;
  }

  std::vector<std::filesystem::path> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<std::filesystem::path> requested_;
};

}  // namespace platform::fake

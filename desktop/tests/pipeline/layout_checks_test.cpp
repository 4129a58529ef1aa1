// The layout recordings' checks (layouts.h) on copies made here: two readers' copies of the
// tagged signal and a recording mixed from them, clean or with a fault put in. No sound server.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "layouts.h"

namespace {

using namespace pellix_test::layouts;

constexpr std::size_t kSecond = 16'000;

// One channel of the tagged signal at 16 kHz, as a reader's copy has it, `seconds` long.
std::vector<float> channel_of(int channel, double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * kSecond));
  for (std::size_t i = 0; i < x.size(); ++i) {
    float sum = 0;
    for (std::uint64_t f = 0; f < 3; ++f) sum += tagged_burst_signal(3 * i + f, channel);
    x[i] = sum / 3;
  }
  return x;
}

// The readers heard 12 s from t = 100 s; the recording begins at 102.3 s (the start asked
// for at 102.25 s) and holds 9 s of their mix, the stop returned 50 ms after its end.
struct Copies {
  Heard mic{100.0, channel_of(0, 12)}, system{100.0, channel_of(1, 12)};
  std::size_t skip = static_cast<std::size_t>(2.3 * kSecond);
  double started = 102.25, stopped = 102.3 + 9.05;
  std::vector<float> mic_part() const { return part(mic.x, 0); }
  std::vector<float> system_part(std::size_t late = 0) const { return part(system.x, late); }
  std::vector<float> part(const std::vector<float>& x, std::size_t late) const {
    std::vector<float> out(9 * kSecond, 0.0f);
    for (std::size_t i = late; i < out.size(); ++i) out[i] = x[skip + i - late];
    return out;
  }
};

std::vector<float> mix(const std::vector<float>& mic, const std::vector<float>& system) {
  std::vector<float> out(mic.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.7f * mic[i] + 0.3f * system[i];
  return out;
}

// The failures every check of a layout recording reports for `out`.
std::vector<std::string> failures_of(const Copies& c, const std::vector<float>& out) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    const double seconds = static_cast<double>(out.size()) / kSecond;
    expect_near_readers("copy", recorded_offsets(out), reader_offsets(c.mic, c.system), seconds);
    expect_steps_as_readers("copy", out, c.mic, c.system);
    expect_seconds_as_readers("copy", out, c.mic, c.system, c.started, c.stopped);
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i)
    messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

TEST(LayoutChecks, AFaithfulCopyPasses) {
  const Copies c;
  EXPECT_EQ(failures_of(c, mix(c.mic_part(), c.system_part())), std::vector<std::string>{});
}

TEST(LayoutChecks, EachFaultIsFoundAndNamed) {
  const Copies c;
  const auto cut = [](std::vector<float> x, std::size_t at) {
    x.erase(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + kSecond));
    return x;
  };
  const auto twice = [](std::vector<float> x, std::size_t at) {
    x.insert(x.begin() + static_cast<long>(at + kSecond), x.begin() + static_cast<long>(at),
             x.begin() + static_cast<long>(at + kSecond));
    return x;
  };
  struct Case {
    const char* name;
    std::function<std::vector<float>()> recording;
    std::vector<const char*> found;  // what some failure's message names
  };
  const std::vector<Case> cases = {
      {"a second left out",
       [&] { return cut(mix(c.mic_part(), c.system_part()), 4 * kSecond); },
       {"microphone's second from", "not the one after the previous"}},
      {"a second twice",
       [&] { return twice(mix(c.mic_part(), c.system_part()), 4 * kSecond); },
       {"the previous one again", "more audio than the readers' span"}},
      {"the system 30 ms late",
       [&] { return mix(c.mic_part(), c.system_part(480)); },
       {"copy: pair "}},
      {"the system silent for a second",
       [&] {
         auto system = c.system_part();
         std::fill(system.begin() + 5 * kSecond + 2'000, system.begin() + 6 * kSecond, 0.0f);
         return mix(c.mic_part(), system);
       },
       {"second 5 (", "the system's tone"}},
      {"the microphone silent for its last 200 ms",
       [&] {
         auto mic = c.mic_part();
         std::fill(mic.end() - 3'200, mic.end(), 0.0f);
         return mix(mic, c.system_part());
       },
       {"second 8 (", "the microphone's tone to"}},
      {"the microphone begins 200 ms late",
       [&] {
         auto mic = c.mic_part();
         std::fill(mic.begin(), mic.begin() + 3'200, 0.0f);
         return mix(mic, c.system_part());
       },
       {"second 0 (", "the microphone's tone from"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto failures = failures_of(c, k.recording());
    for (const char* text : k.found) {
      EXPECT_TRUE(std::any_of(failures.begin(), failures.end(),
                              [&](const std::string& m) { return m.find(text) != m.npos; }))
          << "no failure names \"" << text << "\"; " << failures.size() << " failures";
    }
  }
}

}  // namespace

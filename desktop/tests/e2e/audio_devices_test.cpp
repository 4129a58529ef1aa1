// The real program's device queries through the page bridge, answered by the test services'
// PulseAudio daemon.
#include <gtest/gtest.h>

#include <string>

#include "audio/pactl.h"
#include "e2e/program_fixture.h"

namespace {

using audio_test::run;

// The description pactl lists for the default source.
std::string default_source_description() {
  return audio_test::description_of("sources", run("pactl get-default-source"));
}

using ProgramAudioDevices = e2e_test::ProgramFixture;

TEST_F(ProgramAudioDevices, PagesGetTheMicrophonesAndTheDefaultFromPulseAudio) {
  if (!audio_test::pulse_available()) {
    GTEST_SKIP() << "no PulseAudio server (run under scripts/test's services)";
  }
  const auto expected = default_source_description();
  ASSERT_FALSE(expected.empty());
  with_program([&] {
    auto name = page(
        "main", "return await window.__PELLIX_INTERNALS__.invoke('get_default_mic_name', {});");
    EXPECT_EQ(name, expected);
    auto mics =
        page("main", "return await window.__PELLIX_INTERNALS__.invoke('get_mic_devices', {});");
    ASSERT_TRUE(mics.is_array()) << mics.dump();
    bool listed = false;
    for (const auto& m : mics) {
      EXPECT_NE(m.get<std::string>().rfind("Monitor of ", 0), 0u) << m;  // no sink monitor
      listed = listed || m == expected + " (input)";
    }
    EXPECT_TRUE(listed) << mics.dump();
  });
}

}  // namespace

// switch_recording_devices: its argument forms and texts, and what it queues.
#include "commands/recording_devices.h"

#include <gtest/gtest.h>

#include "pipeline/fake_streams.h"
#include "services/app_state.h"

namespace {

using namespace app_lib;
using namespace pipeline_test;

// Runs a table of JSON texts through parse_device_switch_args. An object may leave out either key,
// hold null or carry an unknown key, while an array must have exactly two elements, so one and
// three are both refused, each with its own text.
TEST(DeviceSwitchArgs, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    // Null marks a case that must parse; otherwise this is the exact error text, and mic and
    // system are not looked at.
    const char* error;
    std::optional<std::string> mic, system;
  };
  // A missing key and an explicit null give the same empty optional, and the " (input)" or "
  // (output)" ending stays in the parsed name.
  const Case cases[] = {
      {R"j({"mic_device":"A (input)","other":1})j", nullptr, "A (input)", std::nullopt},
      {R"j({"mic_device":null,"system_device":"S (output)"})j", nullptr, std::nullopt,
       "S (output)"},
      {R"j({})j", nullptr, std::nullopt, std::nullopt},
      {R"j(["A (input)",null])j", nullptr, "A (input)", std::nullopt},
      {R"j({"mic_device":5})j", "invalid type: integer `5`, expected a string", {}, {}},
      {R"j(["A (input)"])j",
       "invalid length 1, expected struct DeviceSwitchArgs with 2 elements",
       {},
       {}},
      {R"j([null,null,null])j", "invalid length 3, expected fewer elements in array", {}, {}},
      {R"j("A (input)")j",
       "invalid type: string \"A (input)\", expected struct DeviceSwitchArgs",
       {},
       {}},
  };
  for (const auto& c : cases) {
    auto r = parse_device_switch_args(nlohmann::json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.json;
      EXPECT_EQ(r->mic_device, c.mic) << c.json;
      EXPECT_EQ(r->system_device, c.system) << c.json;
    }
  }
}

// The limit counts the bytes of the whole name, its ending included, and applies to both keys and
// to the array form.
TEST(DeviceSwitchArgs, AHugeDeviceNameIsRefused) {
  // " (input)" is 8 bytes, so this name is exactly kMaxDeviceNameBytes long, the longest that
  // still parses.
  const std::string longest = std::string(kMaxDeviceNameBytes - 8, 'm') + " (input)";
  auto fits = parse_device_switch_args({{"mic_device", longest}});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->mic_device, longest);
  for (const auto* key : {"mic_device", "system_device"}) {
    auto huge = parse_device_switch_args({{key, std::string(2'000'000, 'm') + " (input)"}});
    ASSERT_FALSE(huge.ok()) << key;
    // 2,000,000 letters plus the 8 bytes of " (input)" make 2000008; the text gives the size and
    // not the name itself.
    EXPECT_EQ(huge.error(), "invalid value: a device name of 2000008 bytes, expected at most 1024");
  }
  // One byte over the limit is already refused, here through the array form.
  EXPECT_FALSE(parse_device_switch_args(nlohmann::json::array({longest + "x", nullptr})).ok());
}

// Each test gets a fresh state that is not recording, so a test that expects a request to be
// queued must call recording() first.
struct Switch : ::testing::Test {
  std::shared_ptr<AppState> state = AppState::create();
  FakeStreams streams;
  void recording() { state->recording_state->write()->is_recording = true; }
  // Gives the name of the queued microphone as the fake streams describe it, or "-" when none is
  // queued.
  std::string mic_pending() {
    auto a = state->audio_state->read();
    return a->pending_mic_device ? streams.describe(*a->pending_mic_device).name : "-";
  }
  std::string system_pending() {
    auto a = state->audio_state->read();
    return a->pending_system_device ? streams.describe(*a->pending_system_device).name : "-";
  }
};

// The requests run against one state, and the checks at the end cover them all: a refusal at any
// step must leave both slots, the pending flag and the shown name as they were.
TEST_F(Switch, RefusalsQueueNothing) {
  // The empty name would be refused too, so the error shows that the recording is checked before
  // the names.
  auto none = switch_recording_devices(*state, streams, {std::string(""), std::nullopt});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "Recording error: No recording in progress");
  recording();
  // A known name set beforehand, so that a refused request overwriting or clearing it would show.
  state->recording_state->write()->active_mic_name = "Old";
  // A name of spaces alone counts as empty.
  auto empty = switch_recording_devices(*state, streams, {std::string(" "), std::nullopt});
  EXPECT_EQ(empty.error().to_string(),
            "Audio device error: Invalid microphone device: Device name cannot be empty");
  auto kind = switch_recording_devices(*state, streams, {std::string("Mic"), std::nullopt});
  EXPECT_EQ(kind.error().to_string(),
            "Audio device error: Invalid microphone device: Device type (input/output) not "
            "specified in the name");
  // The microphone is valid and only the system device is not: both names must be checked before
  // either is queued, or "A" would be left pending.
  auto system =
      switch_recording_devices(*state, streams, {std::string("A (input)"), std::string("B")});
  EXPECT_EQ(system.error().to_string(),
            "Audio device error: Invalid system device: Device type (input/output) not specified "
            "in the name");
  EXPECT_EQ(mic_pending(), "-");
  EXPECT_EQ(system_pending(), "-");
  EXPECT_FALSE(state->recording_state->read()->device_switch_pending);
  EXPECT_EQ(state->recording_state->read()->active_mic_name, "Old");
}

// The three requests build on each other, as nothing takes the queued devices in between; their
// order matters to the values expected.
TEST_F(Switch, QueuesTheRequestSlotBySlot) {
  recording();
  ASSERT_TRUE(
      switch_recording_devices(*state, streams, {std::string("Headset (input)"), std::nullopt})
          .ok());
  // The ending picks the kind of device and is not part of the queued name.
  EXPECT_EQ(mic_pending(), "Headset");
  EXPECT_EQ(state->recording_state->read()->active_mic_name, "Headset");
  EXPECT_TRUE(state->recording_state->read()->device_switch_pending);
  // Only a system device: the mic goes to the default input; its name is cleared.
  ASSERT_TRUE(
      switch_recording_devices(*state, streams, {std::nullopt, std::string("TV (output)")}).ok());
  EXPECT_EQ(mic_pending(), "Default Mic");
  EXPECT_EQ(system_pending(), "TV");
  EXPECT_FALSE(state->recording_state->read()->active_mic_name.has_value());
  // No default input: the queued mic survives, the command still succeeds.
  streams.no_default_input = true;
  // With no name given and no default to fall back on, both slots keep what the request before
  // queued: "Default Mic" and "TV".
  ASSERT_TRUE(switch_recording_devices(*state, streams, {std::nullopt, std::nullopt}).ok());
  EXPECT_EQ(mic_pending(), "Default Mic");
  EXPECT_EQ(system_pending(), "TV");
}

}  // namespace

// Device names, the configuration rules and the device search, on the scripted host.
#include <gtest/gtest.h>

#include "audio/core.h"
#include "commands/audio_devices.h"
#include "log_capture.h"
#include "platform/fake_audio_host.h"

namespace {

using app_lib::AudioDeviceSpec;
using platform::ConfigRange;
using platform::Direction;
using platform::FakeAudioHost;
using platform::FakeDeviceScript;
using platform::SampleFormat;
using platform::StreamConfig;
namespace core = app_lib::audio_core;

// Checks how device texts become specs, how one stream configuration is picked from a device's
// ranges, and how a spec leads to a device, without audio hardware. The search tests script
// devices, hand them to FakeAudioHost in an order that matters, and compare the device and
// configuration that come back. A base::Err placed in a script makes that query fail. Log lines
// are checked where they show which branch was taken. Later steps in a test run on the host as
// earlier ones left it.
TEST(ParseDeviceId, Table) {
  // A row with ok set gives the expected name and kind. A failing row gives its error text in
  // name, or leaves it empty to mean the missing-kind error; is_output is then not looked at.
  struct Case {
    std::string text;
    std::string name;  // or the error text
    bool is_output;
    bool ok;
  };
  const Case cases[] = {
      {"Microphone (input)", "Microphone", false, true},
      {"Speakers (Realtek(R) Audio) (output)", "Speakers (Realtek(R) Audio)", true, true},
      {"Mic(input)(input)", "Mic", false, true},
      // With a blank between, only the last is removed; the device search strips the rest.
      {"Mic (input) (input)", "Mic (input)", false, true},
      {"(input)", "", false, true},
      {"  Headset (output)  ", "", false, false},   // blank after the suffix: no kind
      {"Mic (INPUT)", "Mic (INPUT)", false, true},  // kind in any case, removal lower-case only
      {"Mic", "Device type (input/output) not specified in the name", false, false},
      {"", "Device name cannot be empty", false, false},
      {"   ", "Device name cannot be empty", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = core::parse_device_id(c.text);
    if (c.ok) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->name, c.name) << c.text;
      EXPECT_EQ(parsed->is_output, c.is_output) << c.text;
    } else if (!c.name.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.name) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), "Device type (input/output) not specified in the name");
    }
  }
  EXPECT_EQ((AudioDeviceSpec{"Mic", false}).to_string(), "Mic (input)");
  EXPECT_EQ((AudioDeviceSpec{"Out", true}).to_string(), "Out (output)");
}

// Rule R takes 44100 when the range holds it and the top of the range otherwise. 8000..22050 ends
// below it and gives 22050; 48000..96000 starts above it and gives 96000, not the nearer 48000.
TEST(ConfigRules, RuleRPicksTheRate) {
  struct Case {
    std::uint32_t min, max, rate;
  };
  for (auto c : {Case{16000, 96000, 44100}, Case{48000, 48000, 48000}, Case{8000, 22050, 22050},
                 Case{44100, 44100, 44100}, Case{48000, 96000, 96000}}) {
    EXPECT_EQ(core::choose_sample_rate({2, c.min, c.max, std::nullopt, SampleFormat::F32}), c.rate)
        << c.min << ".." << c.max;
  }
}

// Rule S picks the range and rule R then the rate within it. The I16 range is offered first each
// time, so a choice by position alone would fail the first two checks.
TEST(ConfigRules, RuleSPrefersF32StereoThenF32ThenTheFirst) {
  audio_test::LogCapture log;
  const ConfigRange i16_stereo{2, 44100, 48000, std::nullopt, SampleFormat::I16};
  const ConfigRange f32_mono{1, 48000, 48000, std::nullopt, SampleFormat::F32};
  const ConfigRange f32_stereo{2, 8000, 22050, std::nullopt, SampleFormat::F32};
  // The stereo F32 range wins from third place although its rates are the lowest: 8000..22050 does
  // not hold 44100, so the result is 22050 Hz.
  auto a = core::choose_config({i16_stereo, f32_mono, f32_stereo}, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (StreamConfig{2, 22050, std::nullopt, SampleFormat::F32}));
  // Without stereo F32, the sample format counts for more than the channels: the mono F32 range
  // beats the I16 stereo one before it.
  auto b = core::choose_config({i16_stereo, f32_mono}, false);
  EXPECT_EQ(*b, (StreamConfig{1, 48000, std::nullopt, SampleFormat::F32}));
  auto c = core::choose_config({i16_stereo}, false);
  EXPECT_EQ(*c, (StreamConfig{2, 44100, std::nullopt, SampleFormat::I16}));
  EXPECT_FALSE(core::choose_config({}, true));
  EXPECT_TRUE(
      log.contains("[INFO] Using stereo F32 output config: channels: 2, sample rate: 22050 Hz"));
  EXPECT_TRUE(log.contains("[DEBUG] Using F32 input config: channels: 1"));
  EXPECT_TRUE(
      log.contains("[INFO] Using fallback input config: channels: 2, sample rate: 44100 Hz"));
}

FakeDeviceScript input(std::string name) { return FakeDeviceScript::input(std::move(name)); }
FakeDeviceScript output(std::string name) { return FakeDeviceScript::output(std::move(name)); }

TEST(FindDeviceConfig, InputsMatchBySubstringAndUseTheDefaultConfigFirst) {
  audio_test::LogCapture log;
  FakeAudioHost host;
  auto usb = input("USB Headset Microphone");
  // The I16 mono 16000 Hz configuration comes back as it is, so an input's own default is used
  // without rules S and R.
  usb.default_config = StreamConfig{1, 16000, std::nullopt, SampleFormat::I16};
  host.set_devices({input("Built-in Microphone"), usb, output("Headset Microphone Speakers")});
  host.set_default_input("Built-in Microphone");

  auto found = core::find_device_config(host, {"Headset", false});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found->device->name(), "USB Headset Microphone");
  EXPECT_EQ(found->config, (StreamConfig{1, 16000, std::nullopt, SampleFormat::I16}));
  EXPECT_TRUE(log.contains("[DEBUG] Using default input config:"));

  // Letter case counts; no match falls back to the default input device.
  auto fallback = core::find_device_config(host, {"headset", false});
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(*fallback->device->name(), "Built-in Microphone");
  EXPECT_TRUE(log.has("[INFO] No matching input device found, trying default input device"));
  EXPECT_TRUE(log.has("[INFO] Using default input device: Built-in Microphone"));

  // An empty name matches the first input; a leftover " (input)" is stripped.
  EXPECT_EQ(*core::find_device_config(host, {"", false})->device->name(), "Built-in Microphone");
  // parse_device_id leaves one suffix in a text such as "Mic (input) (input)"; this is the search
  // taking off the rest.
  EXPECT_EQ(
      *core::find_device_config(host, {"USB Headset Microphone (input)", false})->device->name(),
      "USB Headset Microphone");
}

// Once an input matches by name, its lack of a configuration is the final answer: the search goes
// on neither to the next input nor to the default one, here both Good Mic.
TEST(FindDeviceConfig, AMatchingInputWithoutAnyConfigEndsTheSearch) {
  FakeAudioHost host;
  auto broken = input("Broken Mic");
  broken.default_config = base::Err(std::string("no mix format"));
  broken.ranges = base::Err(std::string("no ranges"));
  host.set_devices({broken, input("Good Mic")});
  host.set_default_input("Good Mic");
  auto found = core::find_device_config(host, {"Broken", false});
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "No compatible input configuration found for device: Broken Mic");

  // A failing default configuration with usable ranges goes on to rule S.
  auto ranged = input("Ranged Mic");
  ranged.default_config = base::Err(std::string("no mix format"));
  ranged.ranges = std::vector<ConfigRange>{{1, 8000, 96000, std::nullopt, SampleFormat::F32}};
  host.set_devices({ranged});
  EXPECT_EQ(core::find_device_config(host, {"Ranged", false})->config.sample_rate, 44100u);
}

// Outputs differ from inputs twice: ranges come before the default configuration, and a match that
// offers nothing usable hands the search to the next match.
TEST(FindDeviceConfig, OutputsTryRangesFirstAndPassTheSearchOn) {
  audio_test::LogCapture log;
  FakeAudioHost host;
  auto empty = output("Speakers A");
  empty.ranges = std::vector<ConfigRange>{};
  empty.default_config = base::Err(std::string("no format"));
  auto ranged = output("Speakers B");
  ranged.ranges = std::vector<ConfigRange>{{2, 48000, 48000, std::nullopt, SampleFormat::F32}};
  // Six channels at 96000 Hz would show up in the result if the default were asked before the
  // ranges.
  ranged.default_config = StreamConfig{6, 96000, std::nullopt, SampleFormat::F32};
  host.set_devices({empty, ranged, output("HDMI")});
  host.set_default_output("HDMI");

  auto found = core::find_device_config(host, {"Speakers", true});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found->device->name(), "Speakers B");
  EXPECT_EQ(found->config, (StreamConfig{2, 48000, std::nullopt, SampleFormat::F32}));
  EXPECT_TRUE(log.has("[WARN] No supported output configurations found for device: Speakers A"));
  EXPECT_TRUE(log.has("[INFO] Found 1 supported output configurations"));

  auto fallback = core::find_device_config(host, {"Nothing like it", true});
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(*fallback->device->name(), "HDMI");
  EXPECT_TRUE(log.has("[INFO] No matching output device found, trying default output device"));

  // With no default left the search fails, although three outputs are still listed: devices whose
  // names do not match are not picked.
  host.set_default_output(std::nullopt);
  auto none = core::find_device_config(host, {"Nothing like it", true});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "Device not found or no compatible configuration available: Nothing like it");

  host.fail_enumeration("server gone");
  EXPECT_EQ(core::find_device_config(host, {"x", true}).error(), "server gone");
  EXPECT_EQ(core::find_device_config(host, {"x", false}).error(),
            "Failed to enumerate input devices: server gone");
}

// Two outputs of one name: the default carries the host's id, and the search finds the device
// of that id, not the first of the name. The host's news counts each change of a default.
TEST(Devices, OutputsOfOneNameAreToldApartById) {
  FakeAudioHost host;
  auto twin_a = output("Twin");
  twin_a.id = "twin_a.monitor";
  // The twins differ in rate, 44100 here and the script's stock 48000 for twin_b, so the rate
  // found also tells which one was chosen.
  twin_a.default_config = StreamConfig{2, 44100, std::nullopt, SampleFormat::F32};
  twin_a.ranges = std::vector<ConfigRange>{{2, 44100, 44100, std::nullopt, SampleFormat::F32}};
  auto twin_b = output("Twin");
  twin_b.id = "twin_b.monitor";
  host.set_devices({twin_a, twin_b});
  const auto before = host.default_device_changes();
  ASSERT_TRUE(before.has_value());
  // The id names the default here, as the name "Twin" would fit both devices; the other tests pass
  // a name.
  host.set_default_output("twin_b.monitor");
  EXPECT_EQ(host.default_device_changes(), *before + 1);

  auto current = core::default_output_device_name(host);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(*current, (AudioDeviceSpec{"Twin", true, "twin_b.monitor"}));
  for (const auto& [id, rate] : {std::pair{"twin_a.monitor", 44100u}, {"twin_b.monitor", 48000u}}) {
    auto found = core::find_device_config(host, {"Twin", true, id});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->device->id(), id);
    EXPECT_EQ(found->config.sample_rate, rate);
  }
  // A name alone: the first of it.
  EXPECT_EQ(core::find_device_config(host, {"Twin", true})->device->id(), "twin_a.monitor");
}

TEST(Devices, DefaultsEnumerationAndTheMicList) {
  FakeAudioHost host;
  auto unnamed = input("Unnamed");
  // Its name cannot be read, so the enumeration below leaves this input out without an error,
  // while asking for it as the default reports the error.
  unnamed.name_error = "name unreadable";
  host.set_devices({output("Speakers"), input("Mic"), unnamed, input("Mic"), output("Mic")});
  host.set_default_input("Mic");
  host.set_default_output("Speakers");

  EXPECT_EQ(*core::default_input_device_name(host), (AudioDeviceSpec{"Mic", false}));
  EXPECT_EQ(*core::default_output_device_name(host), (AudioDeviceSpec{"Speakers", true}));
  // Inputs come before outputs whatever the scripted order, and both "Mic" inputs are kept: five
  // devices give four entries, as the unnamed one drops out.
  const std::vector<AudioDeviceSpec> all{
      {"Mic", false}, {"Mic", false}, {"Speakers", true}, {"Mic", true}};
  EXPECT_EQ(core::enumerate_devices(host), all);
  // The listing keeps each name once, at its first place, whatever its kind.
  const std::vector<AudioDeviceSpec> listed{{"Mic", false}, {"Speakers", true}};
  // Four entries become two: the second "Mic" input and the "Mic" output both go because the name
  // was seen, whereas "Speakers" stays although it is an output.
  EXPECT_EQ(*core::list_input_devices(host), listed);

  auto mics = app_lib::audio_commands::get_mic_devices(host);
  ASSERT_TRUE(mics.ok());
  // Only inputs, each name once, in the form with the suffix that parse_device_id reads; the
  // default's name below comes without it.
  const std::string expected_mics = "[\"Mic (input)\"]";
  EXPECT_EQ(mics->dump(), expected_mics);
  EXPECT_EQ(app_lib::audio_commands::get_default_mic_name(host)->dump(), "\"Mic\"");

  host.set_default_input("Unnamed");
  EXPECT_EQ(core::default_input_device_name(host).error(), "name unreadable");

  // No endpoints at all.
  host.set_devices({});
  EXPECT_TRUE(core::enumerate_devices(host).empty());
  // The host was given defaults earlier, but neither device is in the list any more, so both count
  // as absent.
  EXPECT_EQ(core::default_input_device_name(host).error(), "No default input device found");
  EXPECT_EQ(core::default_output_device_name(host).error(), "No default output device found");
  EXPECT_EQ(app_lib::audio_commands::get_default_mic_name(host).error(),
            "No default input device found");
  EXPECT_EQ(app_lib::audio_commands::get_mic_devices(host)->dump(), "[]");
}

}  // namespace

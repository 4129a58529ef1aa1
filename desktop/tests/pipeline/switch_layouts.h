// The switch rig over the private sound server (scripts/lib/services.sh): two devices of one
// description that a default moves between (stereo or 5.1 null sinks, combined sinks, or
// microphones remapped from a monitor), the players of the moved tone and of the other
// source's, the move as a sound settings panel makes it, and the measure of what a recording
// misses of each source against plain readers of the same devices in the same run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bursts.h"

namespace pellix_test::bursts {

inline constexpr double kMovedHz = 1'000.0;  // the source that moves (system audio or microphone)
inline constexpr double kStayingHz = 700.0;  // the new output's own player
inline constexpr double kOtherHz = 400.0;    // the source that does not move

// What plays the moved tone: into the first output, moving to the second with the default, or
// into the feeds of both microphones.
enum class Player {
  tone,         // a client stream at the library's default latency
  long_buffer,  // a client stream with a 2 s buffer, as a media player has
  sine_module,  // the server's module-sine, which asks for no latency at all
};

// The two devices of one description the default moves between.
enum class Devices {
  stereo_sinks,    // two stereo null sinks
  surround_sinks,  // two null sinks of a 5.1 channel map
  combine_sinks,   // two combined sinks, each of two null sinks of its own
  remap_mics,      // two microphones, each a module-remap-source of a null sink's monitor
};

struct SwitchLayout {
  const char* name;
  Devices devices;
  Player player;
  bool staying_tone;  // the second output plays a tone of its own at default latency
  bool test_moves;    // the test moves the player as well (else the server alone does)
};

// A test name of the layout's name: its letters, digits and underscores.
inline std::string switch_layout_name(const ::testing::TestParamInfo<SwitchLayout>& param) {
  std::string name;
  for (const char c : std::string(param.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') name += c;
  }
  return name;
}

// The ids of the `kind` ("sinks", "sink-inputs", ...) whose second field is `second` in the
// server's short list.
inline std::vector<std::string> listed_ids(const std::string& kind, const std::string& second) {
  std::vector<std::string> ids;
  std::istringstream lines(pactl_output("list " + kind + " short"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, field;
    fields >> id >> field;
    if (field == second) ids.push_back(id);
  }
  return ids;
}

// The devices of a layout and its players, loaded by load(); the defaults the services set
// come back when it goes. The devices are pellix_twin_a and pellix_twin_b (sinks) or
// pellix_twin_mic_a and pellix_twin_mic_b (sources fed by pellix_twin_feed_a and _b).
class SwitchRig {
 public:
  explicit SwitchRig(const SwitchLayout& layout)
      : layout_(layout),
        input(layout.devices == Devices::remap_mics),
        from(input ? "pellix_twin_mic_a" : "pellix_twin_a.monitor"),
        to(input ? "pellix_twin_mic_b" : "pellix_twin_b.monitor"),
        other(input ? "pellix_speakers.monitor" : "pellix_mic") {}
  ~SwitchRig() {
    players_.clear();
    (void)std::system("pactl set-default-sink pellix_speakers >/dev/null 2>&1");
    (void)std::system("pactl set-default-source pellix_mic >/dev/null 2>&1");
  }
  // A combined sink gives its monitor nothing while nothing plays into it; a null sink renders
  // silence all along.
  bool standing_devices() const { return layout_.devices == Devices::combine_sinks; }
  SwitchRig(const SwitchRig&) = delete;
  SwitchRig& operator=(const SwitchRig&) = delete;

  // The devices, the first as the default, and the players; false when the server refused one.
  // The tones differ: two of one frequency in one sink could cancel out. The microphones'
  // feeds play the same tone, which the move must keep.
  bool load() {
    if (!load_devices()) return false;
    if (input) {
      return set_default("pactl set-default-source pellix_twin_mic_a") &&
             play("pellix_twin_feed_a", kMovedHz, layout_.player) &&
             play("pellix_twin_feed_b", kMovedHz, layout_.player) &&
             play("pellix_speakers", kOtherHz, Player::tone);
    }
    return set_default("pactl set-default-sink pellix_twin_a") &&
           (layout_.player == Player::sine_module
                ? modules_.load("module-sine sink=pellix_twin_a frequency=1000")
                : play("pellix_twin_a", kMovedHz, layout_.player)) &&
           (!layout_.staying_tone || play("pellix_twin_b", kStayingHz, Player::tone)) &&
           play("pellix_mic_feed", kOtherHz, Player::tone);
  }

  // The move as a shell command: the default to the second device, and where the test moves
  // the player, right after it, as a sound settings panel sets the default and then moves the
  // streams to it. Taken just before the move (the players' ids are the server's of then).
  std::string move_command() const {
    if (input) return "pactl set-default-source pellix_twin_mic_b";
    std::string command = "pactl set-default-sink pellix_twin_b";
    if (layout_.test_moves) {
      for (const auto& sink : listed_ids("sinks", "pellix_twin_a")) {
        for (const auto& id : listed_ids("sink-inputs", sink))
          command += " && pactl move-sink-input " + id + " pellix_twin_b";
      }
    }
    return command;
  }

 private:
  const SwitchLayout& layout_;

 public:
  const bool input;  // the default input moves, not the output
  // The moved source's devices (as the recording's streams name them) and the other source's.
  const std::string from, to, other;

 private:
  bool set_default(const std::string& command) {
    return pellix_test::eventually([&] { return std::system(command.c_str()) == 0; });
  }
  bool play(const char* sink, double hz, Player player) {
    players_.push_back(player == Player::long_buffer
                           ? std::make_unique<Tone>(sink, hz, 0.5f, std::chrono::seconds(2))
                           : std::make_unique<Tone>(sink, hz, 0.5f));
    return players_.back()->ok();
  }
  bool load_devices() {
    const std::string twin = " sink_properties=device.description=Twin";
    switch (layout_.devices) {
      case Devices::stereo_sinks:
        return modules_.load("module-null-sink sink_name=pellix_twin_a" + twin) &&
               modules_.load("module-null-sink sink_name=pellix_twin_b" + twin);
      case Devices::surround_sinks:
        for (const std::string sink : {"pellix_twin_a", "pellix_twin_b"}) {
          if (!modules_.load("module-null-sink sink_name=" + sink +
                             " channels=6 channel_map=front-left,front-right,rear-left,"
                             "rear-right,front-center,lfe" +
                             twin)) {
            return false;
          }
        }
        return true;
      case Devices::combine_sinks:
        for (const std::string sink : {"pellix_twin_a", "pellix_twin_b"}) {
          if (!modules_.load("module-null-sink sink_name=" + sink + "_1") ||
              !modules_.load("module-null-sink sink_name=" + sink + "_2") ||
              !modules_.load("module-combine-sink sink_name=" + sink + " slaves=" + sink + "_1," +
                             sink + "_2" + twin)) {
            return false;
          }
        }
        return true;
      case Devices::remap_mics:
        for (const std::string side : {"a", "b"}) {
          const auto feed = "pellix_twin_feed_" + side, mic = "pellix_twin_mic_" + side;
          if (!modules_.load("module-null-sink sink_name=" + feed)) return false;
          // Under PipeWire, which runs a remapped source as a loopback, a source node of its
          // own as it presents a sound card's microphone (load_pipewire_mic).
          const bool loaded =
              on_pipewire()
                  ? modules_.load("module-null-sink sink_name=" + mic +
                                  " media.class=Audio/Source/Virtual"
                                  " sink_properties=device.description=TwinMicrophone") &&
                        link_ports(feed + ":monitor_FL", mic + ":input_FL") &&
                        link_ports(feed + ":monitor_FR", mic + ":input_FR")
                  : modules_.load("module-remap-source source_name=" + mic + " master=" + feed +
                                  ".monitor channels=2 master_channel_map=front-left,front-right"
                                  " channel_map=front-left,front-right remix=no"
                                  " source_properties=device.description=TwinMicrophone");
          if (!loaded) return false;
        }
        return true;
    }
    return false;
  }

  Modules modules_;
  std::vector<std::unique_ptr<Tone>> players_;
};

// Plain readers of the moved source's two devices and of the other source, beside a recording.
struct SwitchReaders {
  explicit SwitchReaders(const SwitchRig& rig)
      : old_device(rig.from),
        new_device(rig.to),
        other(rig.other),
        standing_devices(rig.standing_devices()) {}
  bool ok() const { return old_device.ok() && new_device.ok() && other.ok(); }
  PlainReader old_device, new_device, other;
  // Whether the devices stand still while nothing plays into them, so that the pair's positions
  // share no clock across the move.
  bool standing_devices;
};

// What a recording (16 kHz, from sample `from`) misses of the moved tone and of the other
// source's, against what the readers miss of them: each reader of the pair has the moved tone
// where it played on that device, and what either misses between its first and last stretch
// of it, the server did not play (or the player did not write in time, under load); the same
// holds for the other source. Prints the figures; the recording may miss at most 100 ms more
// of either source than its readers, and holds both where it ends.
inline void expect_within_the_readers(
    const char* name, const std::vector<float>& out, std::size_t from, SwitchReaders& readers,
    std::optional<std::chrono::steady_clock::time_point> moved_at = std::nullopt) {
  const auto moved = missing_tone(out, from, kMovedHz);
  const auto other = missing_tone(out, from, kOtherHz);
  const auto old_device = missing_tone(readers.old_device.stop(), 0, kMovedHz);
  const auto new_device = missing_tone(readers.new_device.stop(), 0, kMovedHz);
  const auto other_reader = missing_tone(readers.other.stop(), 0, kOtherHz);
  // The readers started together, so their positions share a clock (to the few milliseconds
  // between their connections): the moved tone's way from the old device to the new one is
  // missing from the pair where it had left the one and not yet reached the other. The
  // microphones both play it all along, so there it is never missing between them.
  const int by_position_ms = std::max(0, new_device.first_ms - old_device.end_ms);
  // By when they came: a device that stands still while nothing plays into it (a combined
  // sink's monitor) shares no clock with the other by position, where the moved tone's way
  // between them shows as nothing.
  const auto old_end = readers.old_device.captured_by(
                 16 * static_cast<std::size_t>(std::max(old_device.end_ms, 1)) - 1),
             new_first =
                 readers.new_device.captured_by(16 * static_cast<std::size_t>(new_device.first_ms));
  const auto ms = [](auto d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  const int by_time_ms = old_end && new_first ? std::max(0, ms(*new_first - *old_end)) : 0;
  // Devices that render all along keep their positions on one clock, and their arrivals tell
  // their render-ahead apart as much as the move: there the positions hold.
  const int handover_ms =
      readers.standing_devices ? std::max(by_position_ms, by_time_ms) : by_position_ms;
  const int pair_ms = old_device.total_ms + new_device.total_ms + handover_ms;
  std::printf(
      "[ switch ] %s: missing %d ms of the moved source (longest run %d ms), %d ms of the other "
      "(longest %d ms); the plain reader pair %d ms (the old device's %d, the new one's %d, "
      "%d between them: by position the old one's tone ends at %d ms, the new one's begins at "
      "%d ms, %d ms apart; by arrival %d ms apart; longest %d ms), the other's reader %d "
      "ms\n",
      name, moved.total_ms, moved.longest_ms, other.total_ms, other.longest_ms, pair_ms,
      old_device.total_ms, new_device.total_ms, handover_ms, old_device.end_ms, new_device.first_ms,
      by_position_ms, by_time_ms, std::max(old_device.longest_ms, new_device.longest_ms),
      other_reader.total_ms);
  if (moved_at && old_end && new_first) {
    std::printf(
        "[ switch ] %s: from the move's start, the old device's tone ends at %d ms, the new "
        "one's begins at %d ms (by arrival)\n",
        name, ms(*old_end - *moved_at), ms(*new_first - *moved_at));
  }
  EXPECT_LE(moved.total_ms, pair_ms + 100);
  EXPECT_LE(other.total_ms, other_reader.total_ms + 100);
  // What is missing counts between the first and the last stretch of a tone: both must also
  // hold where the recording ends (the moved one followed, not lost for good), at a third of
  // the level of their first second here at least.
  ASSERT_GE(out.size(), from + 16'000);
  for (const double hz : {kMovedHz, kOtherHz}) {
    EXPECT_GT(goertzel(out.data() + out.size() - 1'600, 1'600, hz, 16'000.0),
              goertzel(out.data() + from, 16'000, hz, 16'000.0) / 3)
        << hz << " Hz at the end";
  }
}

}  // namespace pellix_test::bursts

/*
 * Answers two device queries by passing them to the audio core and turning the result into JSON or
 * an error text.
 */
#include "commands/audio_devices.h"

#include "audio/core.h"
#include "commands/dispatcher.h"

namespace app_lib {
namespace audio_commands {

CommandResult get_mic_devices(platform::AudioHost& host) {
  auto devices = audio_core::list_input_devices(host);
  if (!devices.ok()) return base::Err(devices.error());
  auto answer = nlohmann::json::array();
  for (const auto& device : *devices) {
    // Outputs are left out; an input named "USB Mic" is listed as "USB Mic (input)".
    if (!device.is_output) answer.push_back(device.name + " (input)");
  }
  return answer;
}

CommandResult get_default_mic_name(platform::AudioHost& host) {
  auto device = audio_core::default_input_device_name(host);
  if (!device.ok()) return base::Err(device.error());
  return nlohmann::json(device->name);
}

}  // namespace audio_commands

// Each command keeps its own copy of the provider and calls it per invocation. The pointer it
// returns must not be null, and it keeps the host alive until the query ends.
void register_audio_commands(Dispatcher& dispatcher, AudioHostProvider host) {
  dispatcher.add("get_mic_devices",
                 [host](const CommandCall&) { return audio_commands::get_mic_devices(*host()); });
  dispatcher.add("get_default_mic_name", [host](const CommandCall&) {
    return audio_commands::get_default_mic_name(*host());
  });
}

}  // namespace app_lib

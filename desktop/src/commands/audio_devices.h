// The device queries of the recording commands: get_mic_devices (the microphones in the form
// switch_recording_devices accepts, "{name} (input)") and get_default_mic_name (the plain name
// of the system's default input device).
//
// Both ask the audio host afresh on every call and take no lock of the shared state; the host
// bounds its waits (about 2 s), so get_default_mic_name may run on the UI thread.
#pragma once

#include <functional>
#include <memory>

#include "commands/command_result.h"
#include "platform/audio_host.h"

namespace app_lib {

class Dispatcher;

namespace audio_commands {
CommandResult get_mic_devices(platform::AudioHost& host);
CommandResult get_default_mic_name(platform::AudioHost& host);
}  // namespace audio_commands

// The host the commands ask: the Container's in the program.
using AudioHostProvider = std::function<std::shared_ptr<platform::AudioHost>()>;
void register_audio_commands(Dispatcher& dispatcher, AudioHostProvider host);

}  // namespace app_lib

// RecordingState and AudioState: the recording's shared state, each kept behind its own
// RwLock in AppState. Getters take the read lock, every transition the write lock; the two
// locks are never held together.
#pragma once

#include <optional>
#include <string>

namespace app_lib {

struct RecordingState {
  bool is_recording = false;
  bool is_paused = false;
  bool is_finalizing = false;
  bool is_discarding = false;
  bool finalization_failed = false;
  bool discard_failed = false;
  std::optional<std::string> transcription_id;
};

struct AudioState {
  bool pipeline_running = false;
};

}  // namespace app_lib

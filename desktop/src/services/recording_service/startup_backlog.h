// StartupBacklog: the audio earlier runs left on disk, delivered at start-up.
//
// A recording that never got its session ("pending_chunks/<local id>/") first gets one, and
// that meeting adopts its store. Then each meeting's chunk files ("failed_chunks/<meeting>/")
// are sent to it in capture order (a journal left by a crash becomes the last chunk; damaged
// files are salvaged first, their originals kept in "damaged/") and the meeting is finalized.
// A chunk the back end refuses for good moves to "rejected/"; an upload that fails otherwise
// leaves it and the rest of that meeting on disk for the next start-up. Files are deleted only
// once delivered (or empty). The running recording's store is never touched.
//
// Threads: deliver blocks (files, network); spawn runs it on a thread owned here, which the
// destructor asks to stop and joins. Takes the RecordingState lock for short reads only.
// Log target: "app_lib::services::recording_service".
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/rw_lock.h"
#include "base/thread_annotations.h"
#include "services/recording_state.h"
#include "services/transcription_service.h"
#include "shell/app.h"

namespace app_lib::recording_service {

// The "Idempotency-Key" of a meeting's finalize request: "<meeting id>:finalize". A finalize
// sent again (its answer lost, or the program ended before it came) carries the same key.
std::string finalize_idempotency_key(const std::string& transcription_id);

class StartupBacklog : public std::enable_shared_from_this<StartupBacklog> {
 public:
  StartupBacklog(std::shared_ptr<base::RwLock<RecordingState>> recording_state,
                 std::shared_ptr<TranscriptionService> transcription_service);
  ~StartupBacklog();
  StartupBacklog(const StartupBacklog&) = delete;
  StartupBacklog& operator=(const StartupBacklog&) = delete;

  // Delivers the backlog under the application's data directory (see above); `stop` ends it
  // between chunks, keeping what is left. Returns how many chunks were delivered.
  std::size_t deliver(const shell::AppHandle& app, std::stop_token stop = {});
  // Runs deliver on a thread owned here.
  void spawn(const shell::AppHandle& app);

 private:
  // Sessions for the pending stores of earlier runs.
  void adopt_pending(const shell::AppHandle& app, std::stop_token stop);
  // One meeting's folder: its chunks, then its finalize. Adds to `delivered`; false when the
  // stop came midway.
  bool deliver_meeting(const std::filesystem::path& dir, std::stop_token stop,
                       std::size_t& delivered);

  const std::shared_ptr<base::RwLock<RecordingState>> state_;
  const std::shared_ptr<TranscriptionService> transcription_;
  base::Mutex mutex_;
  std::vector<std::jthread> threads_ GUARDED_BY(mutex_);
};

}  // namespace app_lib::recording_service

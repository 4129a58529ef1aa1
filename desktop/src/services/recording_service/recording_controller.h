// RecordingController: the recording service's state machine. It starts a recording (both
// capture streams, the meeting session, the chunk sender and the audio pipeline), pauses and
// resumes it, stops and finalizes it, discards it, and returns everything to idle through the
// clean-up. The audio earlier runs left on disk is StartupBacklog's (startup_backlog.h); the
// automatic pause is auto_pause.h's, whose armed pauses a stop or a discard cancels here.
//
//   idle --start--> recording <--pause/resume--> paused
//     ^                |  stop: is_finalizing -> wait for the sender -> backlog -> process-audio
//     |                |  discard: is_discarding -> DELETE meeting
//     +--- clean-up ---+  (also: a failed start, reset_recording_state, the capture teardown)
//
// Generations: start and the clean-up bump RecordingState::generation. Start re-checks it (and
// `is_recording`) after each of its waits; a start overtaken by a stop, a discard or a reset
// stops the streams it opened, deletes the meeting it opened and answers an error. The
// pipeline, the chunk sender, the retry passes and the automatic pause each carry the
// generation they were started with, so that a stale one never writes into a newer recording.
//
// No road loses audio: a stop succeeds only once every chunk reached the back end (or was
// refused for good by it); otherwise the session stays for a retry, and chunk files a run
// leaves behind are delivered to their meeting at the next start-up (StartupBacklog). A quit
// (keep_on_disk_for_quit) ends a stop's retries and waits early: the stop then fails with its
// chunks on disk and starts no finalize, so the process can end within the quit's limit.
//
// Threads: every public method blocks its caller (network, devices, waits) and is meant for a
// runtime worker or a task thread, never the UI thread. The pipeline and the chunk sender of a
// recording run on threads owned here; the clean-up joins them with a bound (then detaches with
// an error line). The RecordingState and AudioState locks are taken one at a time, for short
// holds, never across a request, a device call or a wait.
//
// Log target: "app_lib::services::recording_service".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "app_error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "platform/audio_host.h"
#include "platform/sleep_inhibitor.h"
#include "services/recording_service/auto_pause.h"
#include "services/recording_service/recording_service.h"
#include "shell/app.h"

namespace app_lib::recording_service {

struct RecordingOptions {
  // The capture host (PulseAudio in the program).
  std::function<std::shared_ptr<platform::AudioHost>()> audio_host;
  // The lock that keeps the system awake while recording (the Container's); required.
  std::shared_ptr<platform::SleepInhibitor> sleep_inhibitor;
  // The API base URL; empty: the transcription service's.
  std::function<std::string()> api_base_url;
  // settings::deferred_version_check after every clean-up; empty: nothing.
  std::function<void(const shell::AppHandle&)> deferred_version_check;

  std::chrono::milliseconds pipeline_wait{90'000};  // stop's wait for the sender's completion
  std::chrono::milliseconds cleanup_drain{30'000};  // the clean-up's wait for it
  std::chrono::milliseconds round_pause{5'000};     // between finalization rounds
  std::chrono::milliseconds join_bound{5'000};      // joins of audio and sender threads
  int finalization_rounds = 5;
  // Chunk files larger than this are refused by read_audio_file.
  std::uintmax_t read_audio_file_cap = 64u << 20;
};

// The options of the program: the given capture host (the Container's), logind.
RecordingOptions default_recording_options(
    std::function<std::shared_ptr<platform::AudioHost>()> audio_host);

class RecordingController : public std::enable_shared_from_this<RecordingController> {
 public:
  RecordingController(std::shared_ptr<RecordingService> service, RecordingOptions options);
  ~RecordingController();  // stops and joins (bounded) what is still running
  RecordingController(const RecordingController&) = delete;
  RecordingController& operator=(const RecordingController&) = delete;

  // Errors: Recording "Recording already in progress", "Recording was stopped while it was
  // starting"; AudioDevice "Microphone not available: {}", "System audio not available: {}",
  // "Failed to access microphone: {}", "Failed to access system audio: {}"; Internal
  // "chunk_store init failed: {}". A failed start has been rolled back (clean-up, meeting
  // deleted) when it returns.
  base::Status<AppError> start_recording(const shell::AppHandle& app);
  // Errors: Recording "Finalization already in progress", "Discard already in progress", "No
  // recording in progress", "Timeout waiting for audio pipeline to complete", "Unable to send
  // {} audio chunk(s) ...", "Unable to open a transcription session for the recorded audio:
  // {}", "Stopped by the quit: the audio stays on disk for the next start"; the finalize
  // request's Transcription error.
  base::Status<AppError> stop_recording(const shell::AppHandle& app);
  base::Status<AppError> discard_recording(const shell::AppHandle& app);
  // Recording "No recording in progress" when nothing records.
  base::Status<AppError> pause_recording();
  base::Status<AppError> resume_recording();
  bool is_recording() const;
  bool is_paused() const;
  // Never fails; see the header comment.
  void cleanup_recording_state(const shell::AppHandle& app, bool keep_disk);
  // reset_recording_state: a warning, then the clean-up keeping the chunk files. Refused
  // ("Finalization already in progress", "Discard already in progress") while a stop or a
  // discard runs.
  base::Status<AppError> force_reset_recording_state(const shell::AppHandle& app);

  // Before the process ends while a stop still runs: asks every chunk sender and the stop
  // itself to stop (its retries end, what they hold stays on disk and no finalize starts), waits
  // at most `bound` for the pipelines and the stop to end (their last chunk is then on disk)
  // and describes the audio in the chunk files: "3 chunk(s), 75.0 s of audio". A stop that
  // begins afterwards stops at once in the same way.
  std::string keep_on_disk_for_quit(const shell::AppHandle& app, std::chrono::milliseconds bound);

  // The members of get_recording_state, from one read of the state (memory_only_chunks and
  // memory_only_seconds: chunks that could not be written and are held in memory only).
  nlohmann::json recording_state_json() const;
  std::uint64_t generation() const;

  // The automatic pauses armed for this controller's recordings; a stop or a discard cancels
  // them.
  AutoPauses& auto_pauses() { return auto_pauses_; }

  // read_audio_file: the bytes of a regular file inside the application data directory.
  base::Result<std::vector<std::uint8_t>, std::string> read_audio_file(
      const shell::AppHandle& app, const std::string& file_path) const;

  const RecordingOptions& options() const { return options_; }
  const std::shared_ptr<RecordingService>& service() const { return service_; }

 private:
  struct Tasks;
  class RecordingEvents;  // the PipelineEvents of a recording's pipeline
  struct Start;           // what the phases of a start hand on to each other
  struct Stop {
    std::uint64_t generation = 0;
    std::optional<std::string> id;
    // Set by a quit: the stop ends its retries and starts no finalize.
    std::stop_token quit;
  };
  enum class Overtaken { no, yes };
  enum class StopSession { opened, cleaned_up };

  // The phases of start_recording, in order; see the .cpp.
  base::Result<std::uint64_t, AppError> start_claim();
  void start_keep_awake(std::uint64_t generation);
  base::Status<AppError> start_devices(const shell::AppHandle& app, Start& start);
  base::Status<AppError> start_streams(const shell::AppHandle& app, Start& start);
  base::Status<AppError> start_store(const shell::AppHandle& app, Start& start);
  base::Status<AppError> start_threads(const shell::AppHandle& app, Start& start);
  base::Status<AppError> start_session(const shell::AppHandle& app, Start& start);
  void spawn_sender(const shell::AppHandle& app, std::uint64_t generation, Tasks& tasks,
                    base::Receiver<AudioChunk> chunk_rx, base::Sender<ChunksDrained> completion_tx);
  void spawn_pipeline(const shell::AppHandle& app, Start& start, Tasks& tasks,
                      base::Sender<AudioChunk> chunk_tx);

  // The phases of stop_recording, in order.
  base::Status<AppError> stop_claim(Stop& stop);
  // The phases after the claim.
  base::Status<AppError> stop_claimed(const shell::AppHandle& app, Stop& stop);
  base::Status<AppError> stop_wait_for_pipeline();
  base::Result<StopSession, AppError> stop_open_session(const shell::AppHandle& app, Stop& stop);
  base::Status<AppError> stop_finalize(const shell::AppHandle& app, const Stop& stop);
  // False when the mark could not be written (no store, a full disk).
  bool mark_finalize_owed(const std::string& id);
  // The back end will not finalize the meeting (a 4xx that ends it locally): the mark goes.
  void clear_finalize_owed();
  std::string api_base_url() const;

  Overtaken overtaken(std::uint64_t generation) const;
  static Overtaken overtaken(const RecordingState& state, std::uint64_t generation);
  // A stop of a recording whose start still asks for its session waits for that answer (or
  // the quit) before it opens a session of its own.
  void wait_for_start(std::stop_token quit);
  void abort_start(const shell::AppHandle& app, std::uint64_t generation,
                   const std::shared_ptr<AudioStreamHandle>& mic,
                   const std::shared_ptr<AudioStreamHandle>& system,
                   const std::optional<std::string>& meeting_id);
  void fail_start(const shell::AppHandle& app, std::uint64_t generation,
                  const std::optional<std::string>& meeting_id);
  base::Status<AppError> drain_failed_chunks(const shell::AppHandle& app, std::uint64_t generation,
                                             std::stop_token quit);
  // The stop failed: nothing is captured, the audio waits for another Finalize.
  void mark_finalization_failed();
  // The stop closed the capture streams: the recording no longer captures.
  void mark_capture_ended(std::uint64_t generation);
  void stop_capture_streams();
  void join_tasks_up_to(std::uint64_t generation);
  void release_sleep_lock_if_held(std::optional<std::uint32_t> id);
  platform::SleepInhibitor& sleep_inhibitor();
  void refresh_tray(const shell::AppHandle& app, const char* failure_line);
  // "recording-audio-refused" and an error line when the back end refused audio for good.
  void announce_refused_audio(const shell::AppHandle& app, const std::string& id);
  std::size_t files_on_disk(const std::shared_ptr<ChunkStore>& store) const;

  const std::shared_ptr<RecordingService> service_;
  const RecordingOptions options_;
  AppState& state_;

  // Counted only under the RecordingState write lock: clean-ups under way. A start refuses
  // while one runs, so that a clean-up never resets a recording that started meanwhile.
  int cleanups_running_ = 0;

  AutoPauses auto_pauses_;

  base::Mutex mutex_;
  std::map<std::uint64_t, std::unique_ptr<Tasks>> tasks_ GUARDED_BY(mutex_);
  // Requested by keep_on_disk_for_quit: a stop then ends its retries within the quit's bound.
  std::stop_source quit_ GUARDED_BY(mutex_);
  // The stop under way: ready once it has returned.
  std::shared_future<void> stop_done_ GUARDED_BY(mutex_);
  // The start under way: ready once it has returned.
  std::shared_future<void> start_done_ GUARDED_BY(mutex_);
};

}  // namespace app_lib::recording_service

// The audio pipeline driver: one thread per recording that receives the microphone's and the
// system audio's capture blocks, feeds them to PipelineCore and carries out what it decides
// (pause and resume of the streams, device switches, "mic-level" and the silence and capture
// events, chunks to the sender, the capture-failure teardown).
//
// Entry points for the recording service:
//   auto thread = spawn_audio_pipeline(std::move(args));   // at start, after the streams open
//   ... stop: clear *args.running, then wait for the chunk sender's completion item; join the
//   thread in the clean-up (it ends within ~100 ms of the flag being cleared, or once a final
//   hand-over to a full chunk channel completes).
//
// What the pipeline needs of the recording service comes in through two interfaces, ChunkSink
// (chunk_sink.h) and PipelineEvents, so that it builds and is tested without it. Every write into
// shared state (RecordingState `last_audio_at`, `device_switch_pending`, the AudioState pending
// slots) is made only while RecordingState's `generation` still equals `args.generation`: a
// pipeline of an ended recording never touches the next one. Once the generation moved on, the
// pipeline behaves as stopped.
//
// The running flag being cleared while the recording is still current, recording and neither
// finalizing nor discarding is a capture loss (a stream's permission or access error clears
// it), not a stop: the pipeline then emits "capture-failure" ({"stage": "mid", or "start"
// before any audio, "action": "finalizing"}) and starts the teardown (capture_failed). The
// stop and the discard therefore set `is_finalizing` / `is_discarding`, and the clean-up bumps
// `generation`, before they clear the flag.
//
// The sentinel is armed when the pipeline starts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "services/app_state.h"
#include "services/recording_service/chunk_sink.h"
#include "services/recording_service/pipeline_core.h"
#include "services/recording_service/pipeline_streams.h"
#include "shell/app.h"

namespace app_lib::recording_service {

// What the pipeline tells the program besides its chunks: events for the pages, the start of
// the capture-failure teardown, and the capture sentinel's crash reports. The reports go to the
// process-wide crash-report client unless overridden (the functions below). Called from the
// pipeline's thread.
class PipelineEvents {
 public:
  virtual ~PipelineEvents() = default;
  // An event for every page (shell::AppHandle::emit); failures are dropped.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  // Starts recording_service::handle_capture_failure as its own task and returns at once.
  virtual void capture_failed(CaptureStage stage, bool discard) = 0;
  // RecordingState::capture_interrupted was just set or cleared (the tray's tooltip follows it).
  virtual void capture_interruption_changed() {}
  virtual void report_capture_degraded(CaptureSource source);
  virtual void report_capture_failure(CaptureStage stage);
  virtual void add_capture_breadcrumb(const std::string& message);

 protected:
  PipelineEvents() = default;
  PipelineEvents(const PipelineEvents&) = default;
  PipelineEvents& operator=(const PipelineEvents&) = default;
};

// An `emit` hook over the application handle (emit failures are dropped).
std::function<void(const std::string&, const nlohmann::json&)> app_emitter(shell::AppHandle app);

// The crash reports of the capture sentinel: "Desktop capture degraded — one source dead,
// continuing" (warning; tags capture_stage "mid", capture_source "mic"/"system") and "Desktop
// capture failure — no samples flowing" (error; capture_stage "start"/"mid", capture_source
// "both"); the breadcrumb goes to category "capture" at warning level. Nothing without an
// active client.
void report_capture_degraded(CaptureSource source);
void report_capture_failure(CaptureStage stage);
void add_capture_breadcrumb(const std::string& message);

// How often the streaming buffer is journaled: a crash loses at most this much audio.
inline constexpr std::chrono::seconds JOURNAL_INTERVAL{2};

struct PipelineArgs {
  std::shared_ptr<AppState> state;
  std::uint64_t generation = 0;  // RecordingState::generation of this recording
  std::shared_ptr<PipelineStreams> streams;
  std::shared_ptr<PipelineStream> mic_stream;
  std::shared_ptr<PipelineStream> system_stream;
  // Receivers subscribed by the start before the pipeline runs (so no block is missed); when
  // absent the pipeline subscribes its own.
  std::optional<CaptureReceiver> mic_rx;
  std::optional<CaptureReceiver> system_rx;
  std::shared_ptr<std::atomic<bool>> running;
  // The only sending end of the chunk channel (capacity kChunkChannelCapacity).
  std::optional<base::Sender<AudioChunk>> chunk_tx;
  std::shared_ptr<const base::Clock> clock = base::system_clock();
  // Where the chunks go (the recording's ChunkDelivery); null: nothing is written ahead or
  // journaled, and a chunk that cannot be handed to the sender is dropped.
  std::shared_ptr<ChunkSink> sink;
  // Null: no events and no teardown; the reports go to the crash-report client.
  std::shared_ptr<PipelineEvents> events;
};

// Runs the pipeline on the calling thread until it ends. Never fails.
void run_audio_pipeline(PipelineArgs args);

// Runs it on a new thread.
std::thread spawn_audio_pipeline(PipelineArgs args);

}  // namespace app_lib::recording_service

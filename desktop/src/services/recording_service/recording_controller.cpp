#include "services/recording_service/recording_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "audio/core.h"
#include "base/log.h"
#include "base/runtime.h"
#include "services/meeting_id.h"
#include "services/recording_service/audio_pipeline.h"
#include "services/recording_service/bounded_join.h"
#include "services/recording_service/capture_streams.h"
#include "services/recording_service/capture_teardown.h"
#include "services/recording_service/chunk_persistence.h"
#include "services/recording_service/error_status.h"
#include "services/recording_service/read_audio_file.h"
#include "services/recording_service/startup_backlog.h"
#include "services/recording_service/upload_failures.h"
#include "windows/window_services.h"

namespace app_lib::recording_service {
namespace log = base::log;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* kTarget = kRecordingServiceTarget;
constexpr std::uint32_t kSleepInhibitorId = 1;
constexpr const char* kOvertakenText = "Recording was stopped while it was starting";
constexpr const char* kQuitStopMessage =
    "Stopped by the quit: the audio stays on disk for the next start";
constexpr const char* kNotDeliveredText =
    "The last recording is not delivered yet: finalize or discard it first";

std::uint64_t sample_count_of_failed(const FailedChunk& c) {
  return c.samples.empty() ? c.sample_count : c.samples.size();
}

const char* delivery_stall_name(DeliveryStall stall) {
  switch (stall) {
    case DeliveryStall::offline:
      return "offline";
    case DeliveryStall::refused:
      return "refused";
    case DeliveryStall::sign_in:
      return "sign_in";
  }
  return "offline";
}

}  // namespace

// ---- options -------------------------------------------------------------------------------

RecordingOptions default_recording_options(
    std::function<std::shared_ptr<platform::AudioHost>()> audio_host) {
  RecordingOptions options;
  options.audio_host = std::move(audio_host);
  return options;
}

// ---- the controller ------------------------------------------------------------------------

struct RecordingController::Tasks {
  std::thread pipeline;
  std::shared_future<void> pipeline_done;
  std::jthread sender;
  std::shared_future<void> sender_done;
};

RecordingController::RecordingController(std::shared_ptr<RecordingService> service,
                                         RecordingOptions options)
    : service_(std::move(service)),
      options_(std::move(options)),
      state_(*service_->app_state()),
      auto_pauses_(state_.recording_state) {}

RecordingController::~RecordingController() {
  auto_pauses_.cancel();
  {
    auto audio = state_.audio_state->write();
    if (audio->is_running) audio->is_running->store(false);
  }
  std::map<std::uint64_t, std::unique_ptr<Tasks>> tasks;
  {
    base::MutexLock lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& [generation, t] : tasks) {
    t->sender.request_stop();
    join_bounded(t->pipeline, t->pipeline_done, options_.join_bound, "audio pipeline");
    join_bounded(t->sender, t->sender_done, options_.join_bound, "chunk sender");
  }
}

platform::SleepInhibitor& RecordingController::sleep_inhibitor() {
  return *options_.sleep_inhibitor;
}

std::uint64_t RecordingController::generation() const {
  return state_.recording_state->read()->generation;
}

bool RecordingController::is_recording() const {
  return state_.recording_state->read()->is_recording;
}

bool RecordingController::is_paused() const { return state_.recording_state->read()->is_paused; }

nlohmann::json RecordingController::recording_state_json() const {
  nlohmann::json out = nlohmann::json::object();
  {
    const auto s = state_.recording_state->read();
    out["is_recording"] = s->is_recording;
    out["is_paused"] = s->is_paused;
    // Nothing is being captured while the capture streams are being reopened.
    out["capture_interrupted"] = s->is_recording && !s->is_paused && s->capture_interrupted;
    out["transcription_id"] =
        s->transcription_id ? nlohmann::json(*s->transcription_id) : nlohmann::json(nullptr);
    out["is_finalizing"] = s->is_finalizing;
    out["is_discarding"] = s->is_discarding;
    out["finalization_failed"] = s->finalization_failed;
    out["discard_failed"] = s->discard_failed;
    out["failed_chunks_count"] = s->failed_chunk_queue.size();
    // Seconds of the last recording that the server refused for good (kept aside on disk).
    out["refused_seconds"] = std::round(s->refused_seconds * 100.0) / 100.0;
    // Chunks cut but held in memory only: they could not be written (a full disk).
    std::size_t memory_only = 0;
    std::uint64_t memory_samples = 0;
    for (const auto& c : s->failed_chunk_queue) {
      if (c.file_path) continue;
      ++memory_only;
      memory_samples += c.samples.size();
    }
    // Seconds that wait for delivery, on disk or in memory, and why they wait (null: nothing
    // stands in the way).
    std::uint64_t waiting_samples = 0;
    for (const auto& c : s->failed_chunk_queue) waiting_samples += sample_count_of_failed(c);
    out["waiting_seconds"] =
        std::round(static_cast<double>(waiting_samples) / kSampleRate * 100.0) / 100.0;
    out["delivery_stall"] = s->delivery_stall
                                ? nlohmann::json(delivery_stall_name(*s->delivery_stall))
                                : nlohmann::json(nullptr);
    // Seconds of this recording known to be lost on this computer (a chunk read back empty or
    // short).
    out["lost_seconds"] = std::round(s->lost_seconds * 100.0) / 100.0;
    out["disk_write_failed"] = s->disk_write_failed;
    out["memory_only_chunks"] = memory_only;
    out["memory_only_seconds"] =
        std::round(static_cast<double>(memory_samples) / kSampleRate * 100.0) / 100.0;
    out["active_mic_name"] =
        s->active_mic_name ? nlohmann::json(*s->active_mic_name) : nlohmann::json(nullptr);
  }
  return out;  // nlohmann's object keeps its keys sorted
}

RecordingController::Overtaken RecordingController::overtaken(std::uint64_t generation) const {
  const auto s = state_.recording_state->read();
  return overtaken(*s, generation);
}

// Before its threads run a start is overtaken also by a stop or a discard that claimed it: they
// find nothing recorded and clean up.
RecordingController::Overtaken RecordingController::overtaken(const RecordingState& s,
                                                              std::uint64_t generation) {
  return s.generation != generation || !s.is_recording || s.is_finalizing || s.is_discarding
             ? Overtaken::yes
             : Overtaken::no;
}

std::string RecordingController::api_base_url() const {
  return options_.api_base_url ? options_.api_base_url()
                               : service_->transcription_service()->base_url();
}

void RecordingController::refresh_tray(const shell::AppHandle& app, const char* failure_line) {
  auto refreshed = window_services(app)->update_tray_menu();
  if (!refreshed.ok())
    log::error(kTarget, fmt::runtime(failure_line), refreshed.error().to_string());
}

// ---- start ---------------------------------------------------------------------------------
//
// start_recording runs its phases in order; each phase that fails has rolled back what the
// earlier ones set up (fail_start, abort_start) before it answers the error.

struct RecordingController::Start {
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<const AudioDeviceSpec> mic_spec;
  std::shared_ptr<const AudioDeviceSpec> system_spec;
  std::shared_ptr<AudioStreamHandle> mic;
  std::shared_ptr<AudioStreamHandle> system;
  std::optional<CaptureReceiver> mic_rx;
  std::optional<CaptureReceiver> system_rx;
  std::optional<std::string> meeting;
};

base::Status<AppError> RecordingController::start_recording(const shell::AppHandle& app) {
  log::info(kTarget, "Attempting to start recording...");
  Start start;
  if (auto claimed = start_claim(); claimed.ok()) {
    start.generation = claimed.value();
  } else {
    return base::Err(std::move(claimed).error());
  }
  start_keep_awake(start.generation);
  log::info(kTarget, "Recording flag set to true");
  log::info(kTarget, "Initialized audio buffers");
  // Ready when this start returns, for a stop that waits for its session.
  struct StartDone {
    std::promise<void> promise;
    ~StartDone() { promise.set_value(); }
  } start_done;
  {
    base::MutexLock lock(mutex_);
    start_done_ = start_done.promise.get_future().share();
  }
  if (auto found = start_devices(app, start); !found.ok()) return found;
  if (auto opened = start_streams(app, start); !opened.ok()) return opened;
  if (auto stored = start_store(app, start); !stored.ok()) return stored;
  if (auto spawned = start_threads(app, start); !spawned.ok()) return spawned;
  if (auto session = start_session(app, start); !session.ok()) return session;
  refresh_tray(app, "Failed to update system tray menu after starting recording: {}");
  return base::ok();
}

// Claim: marks the recording as started and resets what a previous one left in the state.
base::Result<std::uint64_t, AppError> RecordingController::start_claim() {
  // The clean-up of the recording before (a discard or a stop that just returned to the page)
  // may still be releasing its devices: a start waits for it, within the clean-up's own bounds,
  // instead of refusing while the page already offers to start.
  const auto cleaned_by =
      std::chrono::steady_clock::now() + options_.cleanup_drain + 2 * options_.join_bound;
  while (std::chrono::steady_clock::now() < cleaned_by) {
    {
      const auto s = state_.recording_state->read();
      if (s->is_recording || cleanups_running_ == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::uint64_t generation = 0;
  {
    auto s = state_.recording_state->write();
    if (s->is_recording || s->is_finalizing || cleanups_running_ > 0) {
      log::error(kTarget, "Recording already in progress");
      return base::Err(AppError::recording("Recording already in progress"));
    }
    if (s->finalization_failed) {
      // Its audio waits on this computer for another Finalize; a new start would drop it.
      log::error(kTarget, "{}", kNotDeliveredText);
      return base::Err(AppError::recording(kNotDeliveredText));
    }
    log::info(kTarget, "Recording requires both microphone and system audio permissions");
    s->is_recording = true;
    s->is_paused = false;
    s->paused_at.reset();
    s->paused_for = {};
    s->session_discarded = false;
    if (!s->failed_chunk_queue.empty()) {
      log::warn(kTarget, "Clearing {} stale failed chunks left over from a previous session",
                s->failed_chunk_queue.size());
      s->failed_chunk_queue.clear();
    }
    // A device switch queued for an ended recording must not be carried out in this one.
    s->device_switch_pending = false;
    s->active_mic_name.reset();
    s->transcription_id.reset();
    s->chunk_store.reset();
    s->session_retry_needed = false;
    s->session_retry_attempts = 0;
    s->last_session_error.reset();
    s->last_audio_at.reset();
    s->next_chunk_sequence = 0;
    s->refused_chunks = 0;
    s->refused_seconds = 0;
    s->lost_seconds = 0;
    s->disk_write_failed = false;
    s->capture_interrupted = false;
    s->delivery_stall.reset();
    s->started_at = std::chrono::steady_clock::now();
    generation = ++s->generation;
  }
  {
    auto audio = state_.audio_state->write();
    audio->pending_mic_device.reset();
    audio->pending_system_device.reset();
  }
  return generation;
}

// Keeps the computer awake; the lock is released by the clean-up.
void RecordingController::start_keep_awake(std::uint64_t generation) {
  auto& inhibitor = sleep_inhibitor();
  auto held = inhibitor.acquire("Pellix", "Recording a meeting");
  if (!held.ok()) {
    log::warn(kTarget, "Failed to create power assertion - system may sleep during recording ({})",
              held.error());
    return;
  }
  bool current = false;
  {
    auto s = state_.recording_state->write();
    current = s->generation == generation && s->is_recording;
    if (current) s->sleep_inhibitor_id = kSleepInhibitorId;
  }
  if (current) {
    log::info(kTarget, "Power assertion created (id: {}) - system sleep prevented",
              kSleepInhibitorId);
  } else {
    inhibitor.release();
  }
}

// Devices: the capture host and the default input and output devices.
base::Status<AppError> RecordingController::start_devices(const shell::AppHandle& app,
                                                          Start& start) {
  start.host = options_.audio_host ? options_.audio_host() : nullptr;
  if (!start.host) {
    log::error(kTarget, "Failed to get default input device: {}", "audio capture is not available");
    fail_start(app, start.generation, std::nullopt);
    return base::Err(
        AppError::audio_device("Microphone not available: audio capture is not available"));
  }
  auto& host = *start.host;

  log::info(kTarget, "Attempting to get default input device for microphone...");
  if (auto listed = audio_core::list_input_devices(host); listed.ok()) {
    std::vector<std::string> inputs;
    for (const auto& d : listed.value()) {
      if (!d.is_output) inputs.push_back(d.name);
    }
    log::info(kTarget, "[MIC SELECTION] Available input devices ({}):", inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
      log::info(kTarget, "[MIC SELECTION]   {}: {}", i, inputs[i]);
  }
  auto mic_device = audio_core::default_input_device_name(host);
  if (!mic_device.ok()) {
    log::error(kTarget, "Failed to get default input device: {}", mic_device.error());
    fail_start(app, start.generation, std::nullopt);
    return base::Err(AppError::audio_device("Microphone not available: " + mic_device.error()));
  }
  start.mic_spec = std::make_shared<const AudioDeviceSpec>(mic_device.value());
  log::info(kTarget, "[MIC SELECTION] Selected default input device: '{}'", start.mic_spec->name);

  log::info(kTarget, "Attempting to get default output device for system audio...");
  auto system_device = audio_core::default_output_device_name(host);
  if (!system_device.ok()) {
    log::error(kTarget, "Failed to get default output device: {}", system_device.error());
    fail_start(app, start.generation, std::nullopt);
    return base::Err(
        AppError::audio_device("System audio not available: " + system_device.error()));
  }
  start.system_spec = std::make_shared<const AudioDeviceSpec>(system_device.value());
  log::info(kTarget, "Default output device obtained: {}", start.system_spec->name);
  return base::ok();
}

// Streams: opens both capture streams at once, each subscribed as soon as it is open so that
// what is captured while the session is requested is kept, and hands them to the audio state.
// An output's monitor gives a stream nothing from before its connection: opened after the
// microphone, the system audio would begin as much later as the microphone took to open.
base::Status<AppError> RecordingController::start_streams(const shell::AppHandle& app,
                                                          Start& start) {
  struct Opened {
    std::optional<base::Result<AudioStreamHandle>> result;
    std::shared_ptr<AudioStreamHandle> handle;
    std::optional<CaptureReceiver> rx;
  };
  auto open = [&start](const std::shared_ptr<const AudioDeviceSpec>& spec, Opened& into) {
    into.result.emplace(audio_core::init_audio_stream(start.host, spec, start.running));
    if (!into.result->ok()) return;
    into.handle = std::make_shared<AudioStreamHandle>(std::move(*into.result).value());
    into.rx.emplace(into.handle->subscribe());
  };
  Opened mic;
  Opened system;
  log::info(kTarget, "Creating microphone stream - this may trigger permission request...");
  log::info(kTarget, "Creating system audio stream - this may trigger permission request...");
  std::optional<std::thread> system_opener;
  try {
    system_opener.emplace([&] { open(start.system_spec, system); });
  } catch (const std::system_error& e) {
    log::warn(kTarget, "Opening the system audio stream after the microphone's: {}", e.what());
  }
  open(start.mic_spec, mic);
  if (system_opener) {
    system_opener->join();
  } else {
    open(start.system_spec, system);
  }

  if (!mic.handle) {
    log::error(kTarget, "Failed to create microphone stream: {}", mic.result->error());
    stop_stream_bounded(system.handle, options_.join_bound,
                        "Failed to stop system stream during cleanup: {}");
    fail_start(app, start.generation, std::nullopt);
    return base::Err(AppError::audio_device("Failed to access microphone: " + mic.result->error()));
  }
  log::info(kTarget, "Microphone stream created successfully - permission granted");
  if (!system.handle) {
    log::error(kTarget, "Failed to create system stream: {}", system.result->error());
    stop_stream_bounded(mic.handle, options_.join_bound,
                        "Failed to stop mic stream during cleanup: {}");
    fail_start(app, start.generation, std::nullopt);
    return base::Err(
        AppError::audio_device("Failed to access system audio: " + system.result->error()));
  }
  log::info(kTarget, "System audio stream created successfully - permission granted");
  start.mic = std::move(mic.handle);
  start.mic_rx = std::move(mic.rx);
  start.system = std::move(system.handle);
  start.system_rx = std::move(system.rx);

  if (overtaken(start.generation) == Overtaken::yes) {
    abort_start(app, start.generation, start.mic, start.system, std::nullopt);
    return base::Err(AppError::recording(kOvertakenText));
  }
  {
    auto audio = state_.audio_state->write();
    audio->mic_stream = start.mic;
    audio->system_stream = start.system;
    audio->is_running = start.running;
  }
  return base::ok();
}

// Store: the recording's own chunk store, "pending_chunks/<local id>/", opened before any
// session is asked for, so that every chunk and the journal are on disk from the first second;
// the meeting adopts the store when its session opens.
base::Status<AppError> RecordingController::start_store(const shell::AppHandle& app, Start& start) {
  auto store = ChunkStore::open_pending(app.paths().data);
  if (!store.ok()) {
    log::error(kTarget, "[FAILED CHUNKS] chunk_store init failed: {}", store.error().message());
    fail_start(app, start.generation, std::nullopt);
    return base::Err(AppError::internal("chunk_store init failed: " + store.error().message()));
  }
  bool current = false;
  {
    auto s = state_.recording_state->write();
    current = overtaken(*s, start.generation) == Overtaken::no;
    if (current) {
      s->chunk_store = *store;
      s->transcription_id.reset();
      s->active_mic_name.reset();
      // The start asks for the session itself once the threads run; the sender asks for none
      // meanwhile.
      s->session_retry_needed = false;
    }
  }
  if (!current) {
    clear_failed_chunks(**store);
    abort_start(app, start.generation, start.mic, start.system, std::nullopt);
    return base::Err(AppError::recording(kOvertakenText));
  }
  return base::ok();
}

// Session: asks the back end for the meeting while the recording already runs into its store.
// With one, the meeting adopts the store; without one the recording goes on and the chunk
// sender retries the session. A stop that began meanwhile takes the session over from here.
base::Status<AppError> RecordingController::start_session(const shell::AppHandle& app,
                                                          Start& start) {
  const std::uint64_t generation = start.generation;
  const std::string base_url = api_base_url();
  log::info(kTarget, "🌐 Starting transcription session with API base URL: {}", base_url);
  auto session = service_->transcription_service()->start_transcription_session(base_url);
  if (session.ok()) {
    log::info(kTarget, "✅ Transcription session created successfully with ID: {}", session.value());
    start.meeting = session.value();
  } else {
    log::error(kTarget, "❌ CRITICAL: Failed to start transcription session: {}",
               session.error().to_string());
    log::error(kTarget, "🔧 This will prevent audio chunks from being sent to the server!");
    log::error(kTarget, "🔧 Recording will continue but chunks will be buffered for retry.");
    log::error(kTarget, "🔧 Please check your internet connection and authentication.");
  }
  bool current = false;
  {
    auto s = state_.recording_state->write();
    // A stop that began meanwhile (its capture may have ended already) delivers to this session.
    current = s->generation == generation &&
              (s->is_recording || s->is_finalizing || s->finalization_failed) &&
              !s->session_discarded;
    if (current && start.meeting && s->transcription_id && *s->transcription_id != *start.meeting) {
      current = false;  // another road gave the recording its meeting: this one goes again
    } else if (current && start.meeting && !s->transcription_id) {
      s->transcription_id = *start.meeting;
      log::info(kTarget, "📝 Transcription ID stored in recording state: {}", *start.meeting);
    } else if (current && !start.meeting) {
      log::warn(kTarget, "📝 No transcription ID to store - session creation failed");
      s->delivery_stall = stall_of(session.error());
      s->session_retry_needed = true;
      s->session_retry_attempts = 0;
    }
  }
  if (!current) {
    abort_start(app, generation, start.mic, start.system, start.meeting);
    return base::Err(AppError::recording(kOvertakenText));
  }
  if (!start.meeting) {
    log::warn(kTarget,
              "⚠️ Recording will continue without transcription session - retries will be "
              "attempted during recording");
    return base::ok();
  }
  if (auto emitted = app.emit("transcription-session-started",
                              nlohmann::json{{"transcription_id", *start.meeting}});
      !emitted.ok()) {
    log::error(kTarget, "Failed to emit transcription-session-started event: {}",
               emitted.error().to_string());
  }
  service_->chunk_delivery()->adopt_session_store(app, generation, *start.meeting);
  return base::ok();
}

// Threads: the chunk sender and the audio pipeline of this recording, on threads owned here.
base::Status<AppError> RecordingController::start_threads(const shell::AppHandle& app,
                                                          Start& start) {
  const std::uint32_t mic_rate = start.mic->sample_rate();
  const std::uint32_t system_rate = start.system->sample_rate();
  log::info(kTarget,
            "✅ Audio streams configured - Mic sample rate: {} Hz, System sample rate: {} Hz",
            mic_rate, system_rate);
  log::info(kTarget, "✅ Using common mixing rate: {} Hz for audio processing",
            std::max({mic_rate, system_rate, kCommonMixMinRate}));

  auto [completion_tx, completion_rx] = base::make_channel<ChunksDrained>(1);
  auto [chunk_tx, chunk_rx] = base::make_channel<AudioChunk>(kChunkChannelCapacity);

  log::info(kTarget, "🚀 Spawning audio processing pipeline...");
  base::MutexLock lock(mutex_);
  // Checked while no clean-up can collect this recording's tasks in between.
  if (overtaken(start.generation) == Overtaken::yes) {
    lock.unlock();
    abort_start(app, start.generation, start.mic, start.system, start.meeting);
    return base::Err(AppError::recording(kOvertakenText));
  }
  {
    auto audio = state_.audio_state->write();
    if (audio->completion_rx) audio->completion_rx->close();
    audio->completion_rx = std::move(completion_rx);
  }
  auto tasks = std::make_unique<Tasks>();
  spawn_sender(app, start.generation, *tasks, std::move(chunk_rx), std::move(completion_tx));
  spawn_pipeline(app, start, *tasks, std::move(chunk_tx));
  tasks_[start.generation] = std::move(tasks);
  return base::ok();
}

void RecordingController::spawn_sender(const shell::AppHandle& app, std::uint64_t generation,
                                       Tasks& tasks, base::Receiver<AudioChunk> chunk_rx,
                                       base::Sender<ChunksDrained> completion_tx) {
  const auto delivery = service_->chunk_delivery();
  auto sender_done = std::make_shared<std::promise<void>>();
  tasks.sender_done = sender_done->get_future().share();
  tasks.sender = base::spawn_owned(
      "chunk-sender", [delivery, app, generation, rx = std::move(chunk_rx),
                       tx = std::move(completion_tx), sender_done](std::stop_token stop) mutable {
        delivery->run_chunk_sender(app, generation, std::move(rx), std::move(tx), stop);
        sender_done->set_value();
      });
}

// What a recording's pipeline tells the program: events for the pages, and the capture-failure
// teardown, started on a runtime task over the controller (if it still exists).
class RecordingController::RecordingEvents final : public PipelineEvents {
 public:
  RecordingEvents(shell::AppHandle app, std::weak_ptr<RecordingController> controller,
                  std::uint64_t generation)
      : app_(std::move(app)), controller_(std::move(controller)), generation_(generation) {}

  void emit(const std::string& event, const nlohmann::json& payload) override {
    (void)app_.emit(event, payload);
  }

  void capture_interruption_changed() override {
    app_.runtime().spawn([app = app_] {
      auto refreshed = window_services(app)->update_tray_menu();
      if (!refreshed.ok()) {
        log::error(kTarget,
                   "Failed to update tray after the capture was interrupted or resumed: {}",
                   refreshed.error().to_string());
      }
    });
  }

  void capture_failed(CaptureStage stage, bool discard) override {
    app_.runtime().spawn(
        [weak = controller_, app = app_, generation = generation_, stage, discard] {
          auto self = weak.lock();
          if (!self) return;
          TeardownOps ops;
          ops.stop_recording = [self, app] { return self->stop_recording(app); };
          ops.discard_recording = [self, app] { return self->discard_recording(app); };
          ops.cleanup_recording_state = [self, app](bool keep) {
            self->cleanup_recording_state(app, keep);
          };
          ops.emit = app_emitter(app);
          handle_capture_failure(*self->service_->app_state(), generation, ops, stage, discard);
        });
  }

 private:
  const shell::AppHandle app_;
  const std::weak_ptr<RecordingController> controller_;
  const std::uint64_t generation_;
};

void RecordingController::spawn_pipeline(const shell::AppHandle& app, Start& start, Tasks& tasks,
                                         base::Sender<AudioChunk> chunk_tx) {
  const std::uint64_t generation = start.generation;
  PipelineArgs args;
  args.state = service_->app_state();
  args.generation = generation;
  args.streams = std::make_shared<CaptureStreams>(start.host);
  args.mic_stream = std::make_shared<CaptureStream>(start.mic);
  args.system_stream = std::make_shared<CaptureStream>(start.system);
  args.mic_rx = std::move(start.mic_rx);
  args.system_rx = std::move(start.system_rx);
  args.running = start.running;
  args.chunk_tx = std::move(chunk_tx);
  args.sink = service_->chunk_delivery();
  args.events = std::make_shared<RecordingEvents>(app, weak_from_this(), generation);
  auto pipeline_done = std::make_shared<std::promise<void>>();
  tasks.pipeline_done = pipeline_done->get_future().share();
  tasks.pipeline = std::thread([args = std::move(args), pipeline_done]() mutable {
    base::set_thread_name("audio-pipeline");
    run_audio_pipeline(std::move(args));
    pipeline_done->set_value();
  });
}

void RecordingController::abort_start(const shell::AppHandle& /*app*/, std::uint64_t generation,
                                      const std::shared_ptr<AudioStreamHandle>& mic,
                                      const std::shared_ptr<AudioStreamHandle>& system,
                                      const std::optional<std::string>& meeting_id) {
  log::warn(kTarget,
            "Recording start (generation {}) was overtaken by a stop, discard or reset; undoing it",
            generation);
  {
    auto audio = state_.audio_state->write();
    if (mic && audio->mic_stream == mic) audio->mic_stream.reset();
    if (system && audio->system_stream == system) audio->system_stream.reset();
  }
  stop_stream_bounded(mic, options_.join_bound, "Failed to stop mic stream during cleanup: {}");
  stop_stream_bounded(system, options_.join_bound,
                      "Failed to stop system stream during cleanup: {}");
  if (meeting_id && !meeting_id->empty()) {
    const std::string base_url = api_base_url();
    auto deleted = service_->transcription_service()->discard_transcription(*meeting_id, base_url);
    if (deleted.ok() || meeting_gone(deleted.error())) {
      log::info(kTarget, "Deleted meeting {} of the overtaken start", *meeting_id);
    } else {
      log::error(kTarget, "Failed to delete meeting {} of the overtaken start: {}", *meeting_id,
                 deleted.error().to_string());
    }
  }
}

void RecordingController::fail_start(const shell::AppHandle& app, std::uint64_t generation,
                                     const std::optional<std::string>& meeting_id) {
  bool current = false;
  {
    auto s = state_.recording_state->write();
    current =
        s->generation == generation && s->is_recording && !s->is_finalizing && !s->is_discarding;
    // The clean-up below owns the session from here; a stop or discard now finds nothing.
    if (current) s->is_discarding = true;
  }
  if (current) cleanup_recording_state(app, true);
  if (meeting_id && !meeting_id->empty())
    abort_start(app, generation, nullptr, nullptr, meeting_id);
}

// ---- pause ---------------------------------------------------------------------------------

base::Status<AppError> RecordingController::pause_recording() {
  auto s = state_.recording_state->write();
  if (!s->is_recording) return base::Err(AppError::recording("No recording in progress"));
  set_paused(*s, true);
  log::info(kTarget, "Recording paused");
  return base::ok();
}

base::Status<AppError> RecordingController::resume_recording() {
  auto s = state_.recording_state->write();
  if (!s->is_recording) return base::Err(AppError::recording("No recording in progress"));
  set_paused(*s, false);
  log::info(kTarget, "Recording resumed");
  return base::ok();
}

// ---- stop ----------------------------------------------------------------------------------

void RecordingController::mark_finalization_failed() {
  auto s = state_.recording_state->write();
  s->is_finalizing = false;
  s->finalization_failed = true;
  // Nothing is captured any more: the audio waits on this computer for another Finalize.
  s->is_recording = false;
  s->is_paused = false;
}

void RecordingController::mark_capture_ended(std::uint64_t generation) {
  auto s = state_.recording_state->write();
  if (s->generation != generation) return;
  s->is_recording = false;
  s->is_paused = false;
}

void RecordingController::stop_capture_streams() {
  std::shared_ptr<AudioStreamHandle> mic, system;
  {
    auto audio = state_.audio_state->write();
    mic = std::move(audio->mic_stream);
    system = std::move(audio->system_stream);
    audio->mic_stream.reset();
    audio->system_stream.reset();
  }
  stop_stream_bounded(mic, options_.join_bound, "Failed to stop mic stream during cleanup: {}");
  stop_stream_bounded(system, options_.join_bound,
                      "Failed to stop system stream during cleanup: {}");
}

std::size_t RecordingController::files_on_disk(const std::shared_ptr<ChunkStore>& store) const {
  if (!store) return 0;
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(store->dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".bin" && it->is_regular_file(ec)) ++n;
  }
  return n;
}

base::Status<AppError> RecordingController::drain_failed_chunks(const shell::AppHandle& app,
                                                                std::uint64_t generation,
                                                                std::stop_token quit) {
  // What still waits: chunks held only in memory, and every chunk file of the session.
  struct Waiting {
    std::size_t on_disk = 0;
    std::size_t memory_only = 0;
    std::size_t total() const { return on_disk + memory_only; }
  };
  auto waiting = [&] {
    Waiting w;
    std::shared_ptr<ChunkStore> store;
    {
      const auto s = state_.recording_state->read();
      for (const auto& c : s->failed_chunk_queue) w.memory_only += c.file_path ? 0 : 1;
      store = s->chunk_store;
    }
    w.on_disk = files_on_disk(store);
    return w;
  };
  auto remaining = [&] { return waiting().total(); };
  const int rounds = options_.finalization_rounds;
  for (int r = 1; r <= rounds && !quit.stop_requested(); ++r) {
    const Waiting w = waiting();
    if (w.total() == 0) {
      if (r >= 2)
        log::info(kTarget, "All failed chunks sent successfully after {} finalization round(s)",
                  r - 1);
      return base::ok();
    }
    log::info(kTarget,
              "Finalization retry round {}/{}: {} chunk(s) remaining ({} on disk, {} in memory "
              "only)",
              r, rounds, w.total(), w.on_disk, w.memory_only);
    service_->chunk_delivery()->retry_failed_chunks(app, generation, 0, quit);
    const std::size_t left = remaining();
    if (left == 0) {
      log::info(kTarget, "All failed chunks sent successfully after finalization round {}", r);
      return base::ok();
    }
    if (r < rounds) {
      log::info(kTarget, "Waiting {}s before next finalization retry round ({} chunk(s) remaining)",
                options_.round_pause.count() / 1000, left);
      base::sleep_for(quit, options_.round_pause);
    }
  }
  const Waiting left = waiting();
  const std::size_t n = left.total();
  if (n == 0) return base::ok();
  if (quit.stop_requested()) {
    if (left.memory_only > 0) {
      // What is said must hold for what is on disk: audio held in memory only is lost.
      const std::string text =
          left.on_disk > 0
              ? fmt::format(
                    "Stopped by the quit: {} audio chunk(s) stay on disk for the next "
                    "start; {} held in memory only (they could not be written) are lost",
                    left.on_disk, left.memory_only)
              : fmt::format(
                    "Stopped by the quit: {} audio chunk(s) held in memory only (they "
                    "could not be written) are lost; none is on disk",
                    left.memory_only);
      log::warn(kTarget, "{}", text);
      return base::Err(AppError::recording(text));
    }
    log::warn(kTarget, "Stopped by the quit: {} audio chunk(s) stay on disk for the next start",
              left.on_disk);
    return base::Err(AppError::recording(kQuitStopMessage));
  }
  log::error(kTarget,
             "Failed to send {} audio chunk(s) after {} finalization retry rounds ({} on disk, "
             "{} in memory only)",
             n, rounds, left.on_disk, left.memory_only);
  return base::Err(
      AppError::recording(fmt::format("Unable to send {} audio chunk(s) to the server. Please "
                                      "check your internet connection and try again.",
                                      n)));
}

// stop_recording runs its phases in order: claim the session for finalizing, wait for the
// pipeline's last chunk, release the threads and the devices, make sure the audio has a
// meeting, deliver what waits and finalize. A phase that fails leaves the session for a retry
// (finalization_failed) unless the back end ended it for good.
base::Status<AppError> RecordingController::stop_recording(const shell::AppHandle& app) {
  log::info(kTarget, "Attempting to stop recording...");
  Stop stop;
  if (auto claimed = stop_claim(stop); !claimed.ok()) return claimed;
  auto stopped = stop_claimed(app, stop);
  if (!stopped.ok()) {
    // However the stop was asked for, the tray offers to finalize again.
    refresh_tray(app, "Failed to update system tray menu after a failed stop: {}");
  }
  return stopped;
}

base::Status<AppError> RecordingController::stop_claimed(const shell::AppHandle& app, Stop& stop) {
  // Ready when this stop returns, for a quit that waits for it.
  struct StopDone {
    std::promise<void> promise;
    ~StopDone() { promise.set_value(); }
  } stop_done;
  {
    base::MutexLock lock(mutex_);
    stop_done_ = stop_done.promise.get_future().share();
    stop.quit = quit_.get_token();
  }
  auto_pauses_.cancel();
  if (auto waited = stop_wait_for_pipeline(); !waited.ok()) return waited;
  // The pipeline has left its loop: the microphone is released now, whatever finalizing gives.
  join_tasks_up_to(stop.generation);
  stop_capture_streams();
  mark_capture_ended(stop.generation);
  if (!stop.id) {
    auto opened = stop_open_session(app, stop);
    if (!opened.ok()) return base::Err(std::move(opened).error());
    if (opened.value() == StopSession::cleaned_up) return base::ok();
  }
  return stop_finalize(app, stop);
}

// Claim: refuses while a stop or a discard runs and when nothing records (a failed
// finalization may be retried), then marks the session as finalizing.
base::Status<AppError> RecordingController::stop_claim(Stop& stop) {
  auto s = state_.recording_state->write();
  if (s->is_finalizing) return base::Err(AppError::recording("Finalization already in progress"));
  if (s->is_discarding) return base::Err(AppError::recording("Discard already in progress"));
  if (s->finalization_failed) {
    log::info(kTarget, "Retrying previously failed finalization");
  } else if (!s->is_recording) {
    log::error(kTarget, "No recording in progress");
    return base::Err(AppError::recording("No recording in progress"));
  }
  s->is_finalizing = true;
  s->finalization_failed = false;
  stop.id = s->transcription_id;
  stop.generation = s->generation;
  return base::ok();
}

void RecordingController::wait_for_start(std::stop_token quit) {
  std::shared_future<void> done;
  {
    base::MutexLock lock(mutex_);
    done = start_done_;
  }
  if (!done.valid()) return;
  while (done.wait_for(milliseconds(50)) != std::future_status::ready && !quit.stop_requested()) {
  }
}

// The pipeline cuts its last chunk and ends; the sender delivers it and signals. A retry waits
// again only when the earlier wait timed out (its receiver was kept).
base::Status<AppError> RecordingController::stop_wait_for_pipeline() {
  std::optional<base::Receiver<ChunksDrained>> completion;
  {
    auto audio = state_.audio_state->write();
    if (audio->is_running) audio->is_running->exchange(false);
    if (audio->completion_rx) {
      completion = std::move(audio->completion_rx);
      audio->completion_rx.reset();
    }
  }
  if (!completion) return base::ok();
  log::info(kTarget, "Waiting for audio pipeline to complete final chunk...");
  auto got = completion->recv_for(options_.pipeline_wait);
  if (got.ok()) {
    log::info(kTarget, "Audio pipeline completed successfully");
  } else if (got.status == base::RecvStatus::closed) {
    log::error(kTarget, "Audio pipeline completion channel closed unexpectedly");
  } else {
    log::error(kTarget, "Timeout waiting for audio pipeline to complete");
    {
      auto audio = state_.audio_state->write();
      if (!audio->completion_rx) audio->completion_rx = std::move(completion);
    }
    mark_finalization_failed();
    // The microphone is not held open until a retry: what is cut is on disk already.
    stop_capture_streams();
    return base::Err(AppError::recording("Timeout waiting for audio pipeline to complete"));
  }
  return base::ok();
}

// A recording without a meeting: with no audio waiting it is cleaned up; audio that waits gets
// one more try to open a meeting before anything is wiped.
base::Result<RecordingController::StopSession, AppError> RecordingController::stop_open_session(
    const shell::AppHandle& app, Stop& stop) {
  std::size_t waiting = 0;
  {
    const auto s = state_.recording_state->read();
    waiting = s->failed_chunk_queue.size();
  }
  if (waiting == 0) {
    log::warn(kTarget, "No transcription ID found, cleaning up state anyway");
    cleanup_recording_state(app, false);
    refresh_tray(app, "Failed to update system tray menu after stopping recording: {}");
    return StopSession::cleaned_up;
  }
  // The start may still be asking for the session: its answer is this audio's meeting.
  wait_for_start(stop.quit);
  {
    const auto s = state_.recording_state->read();
    if (s->generation == stop.generation && s->transcription_id) {
      stop.id = s->transcription_id;
      return StopSession::opened;
    }
  }
  log::warn(kTarget, "No transcription ID, but {} chunk(s) wait; opening a session for them",
            waiting);
  auto opened = service_->transcription_service()->start_transcription_session(api_base_url());
  if (!opened.ok()) {
    log::error(kTarget, "Finalization failed: {}", opened.error().to_string());
    mark_finalization_failed();
    return base::Err(
        AppError::recording("Unable to open a transcription session for the recorded audio: " +
                            opened.error().to_string()));
  }
  stop.id = opened.value();
  {
    auto s = state_.recording_state->write();
    if (s->generation == stop.generation && !s->transcription_id) {
      s->transcription_id = stop.id;
      s->session_retry_needed = false;
    }
  }
  (void)app.emit("transcription-session-started", nlohmann::json{{"transcription_id", *stop.id}});
  service_->chunk_delivery()->adopt_session_store(app, stop.generation, *stop.id);
  return StopSession::opened;
}

// Finalize: every chunk that waits is delivered first, then the meeting is marked as owing its
// finalize and the back end is asked to process it.
base::Status<AppError> RecordingController::stop_finalize(const shell::AppHandle& app,
                                                          const Stop& stop) {
  const std::string& id = *stop.id;
  const std::string base_url = api_base_url();
  log::info(kTarget, "Starting transcription processing after final chunk completion");
  if (auto drained = drain_failed_chunks(app, stop.generation, stop.quit); !drained.ok()) {
    log::error(kTarget, "Failed to send all chunks during finalization: {}",
               drained.error().to_string());
    mark_finalization_failed();
    return drained;
  }
  const bool marked = mark_finalize_owed(id);
  if (stop.quit.stop_requested() && marked) {
    // The quit ends the process within moments: the mark finalizes the meeting at the next start.
    log::warn(kTarget, "Stopped by the quit: meeting {} is finalized at the next start", id);
    mark_finalization_failed();
    return base::Err(AppError::recording(
        fmt::format("Stopped by the quit: meeting {} is finalized at the next start", id)));
  }
  // Without the mark nothing would finalize it at the next start: it is asked for now, also
  // under a quit (whose own limit still ends the process).
  auto processed =
      service_->transcription_service()->process_audio(id, base_url, finalize_idempotency_key(id));
  if (!processed.ok()) {
    const AppError& error = processed.error();
    if (ends_locally(error)) {
      log::warn(kTarget, "Client error encountered during finalization, cleaning up locally: {}",
                error.to_string());
      // Owed no longer: the back end will not finalize this meeting, now or at the next start.
      clear_finalize_owed();
      std::size_t n = 0;
      std::size_t memory_only = 0;
      {
        const auto s = state_.recording_state->read();
        for (const auto& c : s->failed_chunk_queue) ++(c.file_path ? n : memory_only);
      }
      log::warn(
          kTarget,
          "Client error during finalization; backlog of {} chunks kept on disk for next session{}",
          n, memory_only > 0 ? fmt::format(" ({} held in memory only are lost)", memory_only) : "");
      cleanup_recording_state(app, true);
      refresh_tray(app, "Failed to update system tray menu after cleanup: {}");
      return processed;
    }
    log::error(kTarget, "Finalization failed: {}", error.to_string());
    mark_finalization_failed();
    return processed;
  }
  log::info(kTarget, "Transcription processing completed successfully");
  if (auto emitted = app.emit("recording-finalized", nlohmann::json{{"transcription_id", id}});
      !emitted.ok()) {
    log::error(kTarget, "Failed to emit recording-finalized event: {}",
               emitted.error().to_string());
  }
  announce_refused_audio(app, id);
  cleanup_recording_state(app, false);
  refresh_tray(app, "Failed to update system tray menu after stopping recording: {}");
  return base::ok();
}

// The meeting owes its finalize from here on: a crash before the answer leaves the mark for
// the next start, which finalizes it once.
bool RecordingController::mark_finalize_owed(const std::string& id) {
  std::shared_ptr<ChunkStore> store;
  {
    const auto s = state_.recording_state->read();
    store = s->chunk_store;
  }
  if (!store) return false;
  if (auto marked = write_finalize_mark(*store); !marked.ok()) {
    log::warn(kTarget, "Could not mark meeting {} as awaiting its finalize: {}", id,
              marked.error().message());
    return false;
  }
  return true;
}

void RecordingController::clear_finalize_owed() {
  std::shared_ptr<ChunkStore> store;
  {
    const auto s = state_.recording_state->read();
    store = s->chunk_store;
  }
  if (store) delete_chunk_file(store->dir() / kFinalizePendingMark);
}

// ---- discard -------------------------------------------------------------------------------

base::Status<AppError> RecordingController::discard_recording(const shell::AppHandle& app) {
  log::info(kTarget, "Attempting to discard recording...");
  std::optional<std::string> id;
  {
    auto s = state_.recording_state->write();
    if (s->is_discarding) return base::Err(AppError::recording("Discard already in progress"));
    if (s->is_finalizing) return base::Err(AppError::recording("Finalization already in progress"));
    if (s->discard_failed) {
      log::info(kTarget, "Retrying previously failed discard");
    } else if (!s->is_recording && !s->finalization_failed) {
      return base::Err(AppError::recording("No recording in progress"));
    }
    s->is_discarding = true;
    s->discard_failed = false;
    id = s->transcription_id;
  }
  auto_pauses_.cancel();
  if (!id) {
    log::warn(kTarget, "No transcription ID found, cleaning up state anyway");
    {
      // Nothing of it may reach the back end now: the sender drops what it still gets, and
      // opens no session for it.
      auto s = state_.recording_state->write();
      s->session_discarded = true;
    }
    cleanup_recording_state(app, false);
    refresh_tray(app, "Failed to update system tray menu after discarding recording: {}");
    return base::ok();
  }
  const std::string base_url = api_base_url();
  auto deleted = service_->transcription_service()->discard_transcription(*id, base_url);
  if (!deleted.ok() && meeting_gone(deleted.error())) {
    log::info(kTarget, "Meeting {} is already gone on the server: {}", *id,
              deleted.error().to_string());
  }
  if (deleted.ok() || meeting_gone(deleted.error())) {
    log::info(kTarget, "Transcription discarded successfully");
    {
      auto s = state_.recording_state->write();
      s->session_discarded = true;
    }
    cleanup_recording_state(app, false);
    if (auto emitted = app.emit("recording-discarded", nlohmann::json{{"transcription_id", *id}});
        !emitted.ok()) {
      log::error(kTarget, "Failed to emit recording-discarded event: {}",
                 emitted.error().to_string());
    }
    refresh_tray(app, "Failed to update system tray menu after discarding recording: {}");
    return base::ok();
  }
  const AppError& error = deleted.error();
  if (ends_locally(error)) {
    log::warn(kTarget, "Client error encountered during discard, cleaning up locally: {}",
              error.to_string());
    {
      auto s = state_.recording_state->write();
      s->session_discarded = true;
      purge_failed_chunks(*s, true);
    }
    cleanup_recording_state(app, false);
    refresh_tray(app, "Failed to update system tray menu after cleanup: {}");
    return deleted;
  }
  log::error(kTarget, "Discard failed: {}", error.to_string());
  {
    auto s = state_.recording_state->write();
    s->is_discarding = false;
    s->discard_failed = true;
  }
  return deleted;
}

// ---- clean-up ------------------------------------------------------------------------------

void RecordingController::join_tasks_up_to(std::uint64_t generation) {
  std::vector<std::unique_ptr<Tasks>> done;
  {
    base::MutexLock lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end() && it->first <= generation;) {
      done.push_back(std::move(it->second));
      it = tasks_.erase(it);
    }
  }
  for (auto& t : done) {
    join_bounded(t->pipeline, t->pipeline_done, options_.join_bound, "audio pipeline");
    if (t->sender_done.valid() &&
        t->sender_done.wait_for(options_.join_bound) != std::future_status::ready) {
      // It keeps what it still holds on disk once asked to stop.
      t->sender.request_stop();
    }
    join_bounded(t->sender, t->sender_done, options_.join_bound, "chunk sender");
  }
}

void RecordingController::release_sleep_lock_if_held(std::optional<std::uint32_t> id) {
  if (!id) return;
  sleep_inhibitor().release();
  log::info(kTarget, "Power assertion released (id: {}) - system sleep allowed", *id);
}

void RecordingController::cleanup_recording_state(const shell::AppHandle& app, bool keep_disk) {
  std::uint64_t generation = 0;
  {
    // From here on no start begins and the pipeline's ending counts as a stop, not a capture
    // loss; the session stays the recording's own until its last chunk has been handled.
    auto s = state_.recording_state->write();
    ++cleanups_running_;
    s->is_recording = false;
    generation = s->generation;
  }
  std::shared_ptr<AudioStreamHandle> mic, system;
  std::optional<base::Receiver<ChunksDrained>> completion;
  {
    auto audio = state_.audio_state->write();
    // The pipeline stops first; then the streams.
    if (audio->is_running) audio->is_running->exchange(false);
    mic = std::move(audio->mic_stream);
    system = std::move(audio->system_stream);
    audio->mic_stream.reset();
    audio->system_stream.reset();
    audio->is_running.reset();
    if (audio->completion_rx) {
      completion = std::move(audio->completion_rx);
      audio->completion_rx.reset();
    }
  }
  stop_stream_bounded(mic, options_.join_bound, "Failed to stop mic stream during cleanup: {}");
  stop_stream_bounded(system, options_.join_bound,
                      "Failed to stop system stream during cleanup: {}");
  if (completion) {
    auto got = completion->recv_for(options_.cleanup_drain);
    if (got.ok()) {
      log::info(kTarget, "[CLEANUP] Audio pipeline drained successfully");
    } else if (got.status == base::RecvStatus::closed) {
      log::warn(kTarget, "[CLEANUP] Pipeline completion channel closed without signal");
    } else {
      log::warn(kTarget,
                "[CLEANUP] Audio pipeline drain timed out after {}s; proceeding with state reset",
                options_.cleanup_drain.count() / 1000);
    }
  }
  join_tasks_up_to(generation);
  std::optional<std::uint32_t> power;
  {
    auto s = state_.recording_state->write();
    s->is_recording = false;
    s->is_paused = false;
    s->transcription_id.reset();
    s->is_finalizing = false;
    s->is_discarding = false;
    s->finalization_failed = false;
    s->discard_failed = false;
    s->started_at.reset();
    s->paused_at.reset();
    s->paused_for = {};
    s->delivery_stall.reset();
    purge_failed_chunks(*s, !keep_disk);
    power = s->sleep_inhibitor_id;
    s->sleep_inhibitor_id.reset();
    ++s->generation;
    --cleanups_running_;
  }
  release_sleep_lock_if_held(power);
  log::info(kTarget, "Recording state cleaned up successfully");
  if (options_.deferred_version_check) {
    auto check = options_.deferred_version_check;
    app.runtime().spawn([check, app] { check(app); });
  }
}

base::Status<AppError> RecordingController::force_reset_recording_state(
    const shell::AppHandle& app) {
  {
    // A stop or a discard owns the session until it ends: resetting under it would leave its
    // meeting on disk to be finalized (again, or after its deletion) at the next start.
    const auto s = state_.recording_state->read();
    if (s->is_finalizing) {
      log::warn(kTarget, "Not resetting the recording state: a finalization is in progress");
      return base::Err(AppError::recording("Finalization already in progress"));
    }
    if (s->is_discarding) {
      log::warn(kTarget, "Not resetting the recording state: a discard is in progress");
      return base::Err(AppError::recording("Discard already in progress"));
    }
  }
  log::warn(kTarget, "Force-resetting recording state (capture-failure escape hatch)");
  cleanup_recording_state(app, true);
  return base::ok();
}

void RecordingController::announce_refused_audio(const shell::AppHandle& app,
                                                 const std::string& id) {
  double seconds = 0;
  std::uint64_t chunks = 0;
  {
    const auto s = state_.recording_state->read();
    seconds = s->refused_seconds;
    chunks = s->refused_chunks;
  }
  if (chunks == 0) return;
  log::error(kTarget, "The server refused {:.2f}s of meeting {} ({} chunk(s)); kept in {}/{}/{}/",
             seconds, id, chunks, kFailedChunksDir, id, kRejectedDir);
  const nlohmann::json payload{{"transcription_id", id},
                               {"refused_seconds", std::round(seconds * 100.0) / 100.0},
                               {"refused_chunks", chunks}};
  if (auto emitted = app.emit("recording-audio-refused", payload); !emitted.ok()) {
    log::error(kTarget, "Failed to emit recording-audio-refused event: {}",
               emitted.error().to_string());
  }
}

std::string RecordingController::keep_on_disk_for_quit(const shell::AppHandle& app,
                                                       std::chrono::milliseconds bound) {
  std::vector<std::shared_future<void>> pipelines;
  std::shared_future<void> stop_done;
  {
    base::MutexLock lock(mutex_);
    quit_.request_stop();
    stop_done = stop_done_;
    for (auto& [generation, t] : tasks_) {
      t->sender.request_stop();
      if (t->pipeline_done.valid()) pipelines.push_back(t->pipeline_done);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& done : pipelines) done.wait_until(deadline);
  // The stop's retries end at the quit; its uploads are cancelled, its files stay.
  if (stop_done.valid()) stop_done.wait_until(deadline);
  std::size_t chunks = 0;
  std::uint64_t samples = 0;
  for (const std::string_view stores : {kFailedChunksDir, kPendingChunksDir}) {
    const fs::path root = app.paths().data / std::string(stores);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec)) continue;
      for (const auto& file : list_chunk_files(ChunkStore(it->path()))) {
        ++chunks;
        samples += file.sample_count;
      }
    }
  }
  std::size_t memory_only = 0;
  {
    const auto s = state_.recording_state->read();
    for (const auto& c : s->failed_chunk_queue) memory_only += c.file_path ? 0 : 1;
  }
  std::string text = fmt::format("{} chunk(s), {:.1f} s of audio", chunks,
                                 static_cast<double>(samples) / kSampleRate);
  if (memory_only > 0)
    text += fmt::format(" ({} chunk(s) held only in memory are lost)", memory_only);
  return text;
}

// ---- read_audio_file -----------------------------------------------------------------------

base::Result<std::vector<std::uint8_t>, std::string> RecordingController::read_audio_file(
    const shell::AppHandle& app, const std::string& file_path) const {
  return recording_service::read_audio_file(app.paths().data, file_path,
                                            options_.read_audio_file_cap);
}

}  // namespace app_lib::recording_service

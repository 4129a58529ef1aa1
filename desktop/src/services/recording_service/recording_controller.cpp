#include "services/recording_service/recording_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include "audio/core.h"
#include "base/log.h"
#include "base/runtime.h"
#include "services/meeting_id.h"
#include "services/recording_service/audio_pipeline.h"
#include "services/recording_service/capture_streams.h"
#include "services/recording_service/capture_teardown.h"
#include "services/recording_service/chunk_persistence.h"
#include "services/recording_service/upload_failures.h"
#include "utils/api_urls.h"

namespace app_lib::recording_service {
namespace log = base::log;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* kTarget = kRecordingServiceTarget;
constexpr const char* kAutoPauseTarget = "app_lib::services::auto_pause";
constexpr std::uint32_t kSleepInhibitorId = 1;
constexpr const char* kOvertakenText = "Recording was stopped while it was starting";
constexpr const char* kQuitStopMessage = "Stopped by the quit: the audio stays on disk for the next start";

// The HTTP status a back-end error carries; for an error made without one, the status its
// text names ("... status: 404 Not Found" or "(status: 404 ...").
std::optional<int> status_of(const AppError& error) {
  if (error.http_status()) return error.http_status();
  if (error.transport()) return std::nullopt;
  std::string text = error.to_string();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = text.find("status: ");
  if (at == std::string::npos || at + 11 > text.size()) return std::nullopt;
  int code = 0;
  for (std::size_t i = at + 8; i < at + 11; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    code = code * 10 + (text[i] - '0');
  }
  return code;
}

// At finalize and discard only these end a recording locally; 401, 403 and 429 may pass and
// keep the session for a retry.
bool ends_locally(const AppError& error) {
  const auto code = status_of(error);
  return code && (*code == 400 || *code == 404 || *code == 409 || *code == 410 || *code == 422);
}

bool meeting_gone(const AppError& error) {
  const auto code = status_of(error);
  return code && (*code == 404 || *code == 410);
}

// Runs `fn` on a thread of its own and waits at most `bound` for it; a thread that takes
// longer is detached with an error line. True when it ended in time.
bool run_bounded(std::function<void()> fn, milliseconds bound, const std::string& what) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread worker([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (ended.wait_for(bound) == std::future_status::ready) {
    worker.join();
    return true;
  }
  log::error(kTarget, "{} did not end within {} ms; leaving it to finish on its own", what, bound.count());
  worker.detach();
  return false;
}

template <class Thread>
void join_bounded(Thread& thread, const std::shared_future<void>& done, milliseconds bound, const char* what) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  if (done.valid() && done.wait_for(bound) == std::future_status::ready) {
    thread.join();
    return;
  }
  log::error(kTarget, "The {} thread did not end within {} ms; detaching it", what, bound.count());
  thread.detach();
}

void stop_stream_bounded(const std::shared_ptr<AudioStreamHandle>& stream, milliseconds bound,
                         const char* failure_line) {
  if (!stream) return;
  auto result = std::make_shared<std::optional<std::string>>();
  const bool ended = run_bounded(
      [stream, result] {
        auto stopped = audio_core::stop_stream(*stream);
        if (!stopped.ok()) *result = stopped.error();
      },
      bound, "Stopping a capture stream");
  if (ended && *result) log::error(kTarget, fmt::runtime(failure_line), **result);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes UTF-8; false for text that is not valid UTF-8.
bool decode_utf8(const std::string& text, std::u32string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k < n; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont >> 6) != 0x2) return false;
      c = (c << 6) | (cont & 0x3f);
    }
    out.push_back(c);
    i += n;
  }
  return true;
}

}  // namespace

// ---- options -------------------------------------------------------------------------------

RecordingWindowHooks logging_window_hooks() {
  RecordingWindowHooks hooks;
  hooks.update_tray_menu = [](const shell::AppHandle&) -> base::Status<AppError> {
    log::debug(kTarget, "Tray menu refresh requested (no tray in this build)");
    return base::ok();
  };
  hooks.apply_overlay_default_position = [](const shell::AppHandle&) -> base::Status<std::string> {
    log::debug(kTarget, "Overlay placement requested (no overlay in this build)");
    return base::ok();
  };
  hooks.refresh_overlay_visibility = [](const shell::AppHandle&) -> base::Status<std::string> {
    log::debug(kTarget, "Overlay visibility refresh requested (no overlay in this build)");
    return base::ok();
  };
  return hooks;
}

RecordingOptions default_recording_options() {
  RecordingOptions options;
  options.audio_host = default_audio_host;
  options.api_base_url = utils::get_api_base_url;
  return options;
}

std::chrono::seconds parse_auto_pause_secs(const std::optional<std::string>& value) {
  const std::chrono::seconds fallback{120};
  if (!value) return fallback;
  std::u32string text;
  if (!decode_utf8(*value, text)) return fallback;
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  if (begin < end && text[begin] == U'+') ++begin;
  if (begin == end) return fallback;
  std::uint64_t count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = text[i];
    if (c < U'0' || c > U'9') return fallback;
    const std::uint64_t digit = c - U'0';
    if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    count = count * 10 + digit;
  }
  // std::chrono::seconds holds at least 63 bits; larger counts saturate at its maximum.
  using Rep = std::chrono::seconds::rep;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  return std::chrono::seconds(static_cast<Rep>(std::min(count, max)));
}

std::chrono::seconds auto_pause_secs_override() {
  const char* raw = std::getenv("PELLIX_AUTO_PAUSE_SECS");
  return parse_auto_pause_secs(raw ? std::optional<std::string>(raw) : std::nullopt);
}

std::string auto_pause_delay_text(std::chrono::seconds delay) {
  if (delay.count() == 0) return "0ns";
  return fmt::format("{}s", delay.count());
}

// ---- the controller ------------------------------------------------------------------------

struct RecordingController::Tasks {
  std::thread pipeline;
  std::shared_future<void> pipeline_done;
  std::jthread sender;
  std::shared_future<void> sender_done;
};

RecordingController::RecordingController(std::shared_ptr<RecordingService> service, RecordingOptions options)
    : service_(std::move(service)), options_(std::move(options)), state_(*service_->app_state()) {}

RecordingController::~RecordingController() {
  auto_pause_cancel_.request_stop();
  {
    auto audio = state_.audio_state->write();
    if (audio->is_running) audio->is_running->store(false);
  }
  std::map<std::uint64_t, std::unique_ptr<Tasks>> tasks;
  std::vector<std::jthread> helpers;
  {
    base::MutexLock lock(mutex_);
    tasks.swap(tasks_);
    helpers.swap(helpers_);
  }
  for (auto& [generation, t] : tasks) {
    t->sender.request_stop();
    join_bounded(t->pipeline, t->pipeline_done, options_.join_bound, "audio pipeline");
    join_bounded(t->sender, t->sender_done, options_.join_bound, "chunk sender");
  }
  for (auto& helper : helpers) {
    helper.request_stop();
    // The last holder may be a helper itself (the start-up delivery ending with the program).
    if (helper.get_id() == std::this_thread::get_id()) {
      helper.detach();
    } else if (helper.joinable()) {
      helper.join();
    }
  }
}

platform::SleepInhibitor& RecordingController::sleep_inhibitor() {
  base::MutexLock lock(mutex_);
  if (!inhibitor_) {
    inhibitor_ = options_.sleep_inhibitor ? options_.sleep_inhibitor
                                          : std::shared_ptr<platform::SleepInhibitor>(
                                                platform::make_logind_sleep_inhibitor());
  }
  return *inhibitor_;
}

std::uint64_t RecordingController::generation() const { return state_.recording_state->read()->generation; }

bool RecordingController::is_recording() const { return state_.recording_state->read()->is_recording; }

bool RecordingController::is_paused() const { return state_.recording_state->read()->is_paused; }

nlohmann::json RecordingController::recording_state_json() const {
  nlohmann::json out = nlohmann::json::object();
  {
    const auto s = state_.recording_state->read();
    out["is_recording"] = s->is_recording;
    out["is_paused"] = s->is_paused;
    out["transcription_id"] = s->transcription_id ? nlohmann::json(*s->transcription_id) : nlohmann::json(nullptr);
    out["is_finalizing"] = s->is_finalizing;
    out["is_discarding"] = s->is_discarding;
    out["finalization_failed"] = s->finalization_failed;
    out["discard_failed"] = s->discard_failed;
    out["failed_chunks_count"] = s->failed_chunk_queue.size();
    // Seconds of the last recording that the server refused for good (kept aside on disk).
    out["refused_seconds"] = std::round(s->refused_seconds * 100.0) / 100.0;
    out["active_mic_name"] = s->active_mic_name ? nlohmann::json(*s->active_mic_name) : nlohmann::json(nullptr);
  }
  return out;  // nlohmann's object keeps its keys sorted
}

RecordingController::Overtaken RecordingController::overtaken(std::uint64_t generation) const {
  const auto s = state_.recording_state->read();
  return s->generation != generation || !s->is_recording ? Overtaken::yes : Overtaken::no;
}

void RecordingController::refresh_tray(const shell::AppHandle& app, const char* failure_line) {
  if (!options_.windows.update_tray_menu) return;
  auto refreshed = options_.windows.update_tray_menu(app);
  if (!refreshed.ok()) log::error(kTarget, fmt::runtime(failure_line), refreshed.error().to_string());
}

// ---- start ---------------------------------------------------------------------------------

base::Status<AppError> RecordingController::start_recording(const shell::AppHandle& app) {
  log::info(kTarget, "Attempting to start recording...");
  std::uint64_t generation = 0;
  {
    auto s = state_.recording_state->write();
    if (s->is_recording || cleanups_running_ > 0) {
      log::error(kTarget, "Recording already in progress");
      return base::Err(AppError::recording("Recording already in progress"));
    }
    log::info(kTarget, "Recording requires both microphone and system audio permissions");
    s->is_recording = true;
    s->is_paused = false;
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
    s->started_at = std::chrono::steady_clock::now();
    generation = ++s->generation;
  }
  {
    auto audio = state_.audio_state->write();
    audio->pending_mic_device.reset();
    audio->pending_system_device.reset();
  }

  // Keep the computer awake; the lock is released by the clean-up.
  auto& inhibitor = sleep_inhibitor();
  if (auto held = inhibitor.acquire("Pellix", "Recording a meeting"); held.ok()) {
    bool current = false;
    {
      auto s = state_.recording_state->write();
      current = s->generation == generation && s->is_recording;
      if (current) s->sleep_inhibitor_id = kSleepInhibitorId;
    }
    if (current) {
      log::info(kTarget, "Power assertion created (id: {}) - system sleep prevented", kSleepInhibitorId);
    } else {
      inhibitor.release();
    }
  } else {
    log::warn(kTarget, "Failed to create power assertion - system may sleep during recording ({})", held.error());
  }
  log::info(kTarget, "Recording flag set to true");
  log::info(kTarget, "Initialized audio buffers");

  auto running = std::make_shared<std::atomic<bool>>(true);
  auto host = options_.audio_host ? options_.audio_host() : nullptr;
  if (!host) {
    log::error(kTarget, "Failed to get default input device: {}", "audio capture is not available");
    fail_start(app, generation, std::nullopt);
    return base::Err(AppError::audio_device("Microphone not available: audio capture is not available"));
  }

  log::info(kTarget, "Attempting to get default input device for microphone...");
  if (auto listed = audio_core::list_input_devices(*host); listed.ok()) {
    std::vector<std::string> inputs;
    for (const auto& d : listed.value()) {
      if (!d.is_output) inputs.push_back(d.name);
    }
    log::info(kTarget, "[MIC SELECTION] Available input devices ({}):", inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) log::info(kTarget, "[MIC SELECTION]   {}: {}", i, inputs[i]);
  }
  auto mic_device = audio_core::default_input_device_name(*host);
  if (!mic_device.ok()) {
    log::error(kTarget, "Failed to get default input device: {}", mic_device.error());
    fail_start(app, generation, std::nullopt);
    return base::Err(AppError::audio_device("Microphone not available: " + mic_device.error()));
  }
  auto mic_spec = std::make_shared<const AudioDeviceSpec>(mic_device.value());
  log::info(kTarget, "[MIC SELECTION] Selected default input device: '{}'", mic_spec->name);

  log::info(kTarget, "Attempting to get default output device for system audio...");
  auto system_device = audio_core::default_output_device_name(*host);
  if (!system_device.ok()) {
    log::error(kTarget, "Failed to get default output device: {}", system_device.error());
    fail_start(app, generation, std::nullopt);
    return base::Err(AppError::audio_device("System audio not available: " + system_device.error()));
  }
  auto system_spec = std::make_shared<const AudioDeviceSpec>(system_device.value());
  log::info(kTarget, "Default output device obtained: {}", system_spec->name);

  log::info(kTarget, "Creating microphone stream - this may trigger permission request...");
  auto mic_opened = audio_core::init_audio_stream(host, mic_spec, running);
  if (!mic_opened.ok()) {
    log::error(kTarget, "Failed to create microphone stream: {}", mic_opened.error());
    fail_start(app, generation, std::nullopt);
    return base::Err(AppError::audio_device("Failed to access microphone: " + mic_opened.error()));
  }
  auto mic = std::make_shared<AudioStreamHandle>(std::move(mic_opened).value());
  // Subscribed at once, so that what is captured while the session is requested is kept.
  CaptureReceiver mic_rx = mic->subscribe();
  log::info(kTarget, "Microphone stream created successfully - permission granted");

  log::info(kTarget, "Creating system audio stream - this may trigger permission request...");
  auto system_opened = audio_core::init_audio_stream(host, system_spec, running);
  if (!system_opened.ok()) {
    log::error(kTarget, "Failed to create system stream: {}", system_opened.error());
    stop_stream_bounded(mic, options_.join_bound, "Failed to stop mic stream during cleanup: {}");
    fail_start(app, generation, std::nullopt);
    return base::Err(AppError::audio_device("Failed to access system audio: " + system_opened.error()));
  }
  auto system = std::make_shared<AudioStreamHandle>(std::move(system_opened).value());
  CaptureReceiver system_rx = system->subscribe();
  log::info(kTarget, "System audio stream created successfully - permission granted");

  if (overtaken(generation) == Overtaken::yes) {
    abort_start(app, generation, mic, system, std::nullopt);
    return base::Err(AppError::recording(kOvertakenText));
  }
  {
    auto audio = state_.audio_state->write();
    audio->mic_stream = mic;
    audio->system_stream = system;
    audio->is_running = running;
  }

  const std::string base_url = options_.api_base_url ? options_.api_base_url() : utils::get_api_base_url();
  log::info(kTarget, "🌐 Starting transcription session with API base URL: {}", base_url);
  std::optional<std::string> meeting;
  auto session = service_->transcription_service()->start_transcription_session(app, base_url);
  if (session.ok()) {
    meeting = session.value();
    log::info(kTarget, "✅ Transcription session created successfully with ID: {}", *meeting);
  } else {
    log::error(kTarget, "❌ CRITICAL: Failed to start transcription session: {}", session.error().to_string());
    log::error(kTarget, "🔧 This will prevent audio chunks from being sent to the server!");
    log::error(kTarget, "🔧 Recording will continue but chunks will be buffered for retry.");
    log::error(kTarget, "🔧 Please check your internet connection and authentication.");
    auto s = state_.recording_state->write();
    if (s->generation == generation) {
      s->session_retry_needed = true;
      s->session_retry_attempts = 0;
      s->transcription_id.reset();
    }
  }
  if (!session.ok()) {
    log::warn(kTarget, "⚠️ Recording will continue without transcription session - retries will be attempted during recording");
  }

  enum class Stored { ok, overtaken, store_failed } stored = Stored::ok;
  std::string store_error;
  {
    auto s = state_.recording_state->write();
    if (s->generation != generation || !s->is_recording) {
      stored = Stored::overtaken;
    } else if (meeting && !meeting->empty()) {
      s->transcription_id = *meeting;
      log::info(kTarget, "📝 Transcription ID stored in recording state: {}", *meeting);
      auto store = ChunkStore::open(app.paths().data, *meeting);
      if (store.ok()) {
        s->chunk_store = std::move(store).value();
      } else {
        stored = Stored::store_failed;
        store_error = store.error().message();
      }
    } else {
      log::warn(kTarget, "📝 No transcription ID to store - session creation failed");
      s->transcription_id.reset();
    }
    if (stored != Stored::overtaken) s->active_mic_name.reset();
  }
  if (stored == Stored::overtaken) {
    abort_start(app, generation, mic, system, meeting);
    return base::Err(AppError::recording(kOvertakenText));
  }
  if (stored == Stored::store_failed) {
    fail_start(app, generation, meeting);
    return base::Err(AppError::internal("chunk_store init failed: " + store_error));
  }
  if (meeting) {
    if (auto emitted = app.emit("transcription-session-started", nlohmann::json{{"transcription_id", *meeting}});
        !emitted.ok()) {
      log::error(kTarget, "Failed to emit transcription-session-started event: {}", emitted.error().to_string());
    }
  }
  const auto delivery = service_->chunk_delivery();
  delivery->hydrate_failed_chunks(generation);

  const std::uint32_t mic_rate = mic->sample_rate();
  const std::uint32_t system_rate = system->sample_rate();
  log::info(kTarget, "✅ Audio streams configured - Mic sample rate: {} Hz, System sample rate: {} Hz", mic_rate,
            system_rate);
  log::info(kTarget, "✅ Using common mixing rate: {} Hz for audio processing",
            std::max({mic_rate, system_rate, kCommonMixMinRate}));

  auto [completion_tx, completion_rx] = base::make_channel<ChunksDrained>(1);
  auto [chunk_tx, chunk_rx] = base::make_channel<AudioChunk>(kChunkChannelCapacity);

  log::info(kTarget, "🚀 Spawning audio processing pipeline...");
  {
    base::MutexLock lock(mutex_);
    // Checked while no clean-up can collect this recording's tasks in between.
    if (overtaken(generation) == Overtaken::yes) {
      lock.unlock();
      abort_start(app, generation, mic, system, meeting);
      return base::Err(AppError::recording(kOvertakenText));
    }
    {
      auto audio = state_.audio_state->write();
      if (audio->completion_rx) audio->completion_rx->close();
      audio->completion_rx = std::move(completion_rx);
    }
    auto tasks = std::make_unique<Tasks>();
    auto sender_done = std::make_shared<std::promise<void>>();
    tasks->sender_done = sender_done->get_future().share();
    tasks->sender = base::spawn_owned(
        "chunk-sender", [delivery, app, generation, rx = std::move(chunk_rx), tx = std::move(completion_tx),
                         sender_done](std::stop_token stop) mutable {
          delivery->run_chunk_sender(app, generation, std::move(rx), std::move(tx), stop);
          sender_done->set_value();
        });

    PipelineArgs args;
    args.state = service_->app_state();
    args.generation = generation;
    args.streams = std::make_shared<CaptureStreams>(host);
    args.mic_stream = std::make_shared<CaptureStream>(mic);
    args.system_stream = std::make_shared<CaptureStream>(system);
    args.mic_rx = std::move(mic_rx);
    args.system_rx = std::move(system_rx);
    args.running = running;
    args.chunk_tx = std::move(chunk_tx);
    args.hooks.emit = app_emitter(app);
    args.hooks.queue_failed_chunk = [delivery, generation](std::vector<float> samples) {
      delivery->queue_failed_chunk(generation, std::move(samples), 0);
    };
    args.hooks.write_ahead = [delivery, generation](AudioChunk& chunk) { delivery->write_ahead(generation, chunk); };
    args.hooks.keep_written_chunk = [delivery, generation](AudioChunk chunk) {
      delivery->keep_chunk(generation, std::move(chunk), 0);
    };
    args.hooks.journal = [delivery, generation](std::span<const float> samples, bool restart) {
      delivery->journal(generation, samples, restart);
    };
    std::weak_ptr<RecordingController> weak = weak_from_this();
    args.hooks.handle_capture_failure = [weak, app, generation](CaptureStage stage, bool discard) {
      app.runtime().spawn([weak, app, generation, stage, discard] {
        auto self = weak.lock();
        if (!self) return;
        TeardownOps ops;
        ops.stop_recording = [self, app] { return self->stop_recording(app); };
        ops.discard_recording = [self, app] { return self->discard_recording(app); };
        ops.cleanup_recording_state = [self, app](bool keep) { self->cleanup_recording_state(app, keep); };
        ops.emit = app_emitter(app);
        handle_capture_failure(*self->service_->app_state(), generation, ops, stage, discard);
      });
    };
    auto pipeline_done = std::make_shared<std::promise<void>>();
    tasks->pipeline_done = pipeline_done->get_future().share();
    tasks->pipeline = std::thread([args = std::move(args), pipeline_done]() mutable {
      base::set_thread_name("audio-pipeline");
      run_audio_pipeline(std::move(args));
      pipeline_done->set_value();
    });
    tasks_[generation] = std::move(tasks);
  }
  refresh_tray(app, "Failed to update system tray menu after starting recording: {}");
  return base::ok();
}

void RecordingController::abort_start(const shell::AppHandle& app, std::uint64_t generation,
                                      const std::shared_ptr<AudioStreamHandle>& mic,
                                      const std::shared_ptr<AudioStreamHandle>& system,
                                      const std::optional<std::string>& meeting_id) {
  log::warn(kTarget, "Recording start (generation {}) was overtaken by a stop, discard or reset; undoing it",
            generation);
  {
    auto audio = state_.audio_state->write();
    if (mic && audio->mic_stream == mic) audio->mic_stream.reset();
    if (system && audio->system_stream == system) audio->system_stream.reset();
  }
  stop_stream_bounded(mic, options_.join_bound, "Failed to stop mic stream during cleanup: {}");
  stop_stream_bounded(system, options_.join_bound, "Failed to stop system stream during cleanup: {}");
  if (meeting_id && !meeting_id->empty()) {
    const std::string base_url = options_.api_base_url ? options_.api_base_url() : utils::get_api_base_url();
    auto deleted = service_->transcription_service()->discard_transcription(app, *meeting_id, base_url);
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
    current = s->generation == generation && s->is_recording && !s->is_finalizing && !s->is_discarding;
    // The clean-up below owns the session from here; a stop or discard now finds nothing.
    if (current) s->is_discarding = true;
  }
  if (current) cleanup_recording_state(app, true);
  if (meeting_id && !meeting_id->empty()) abort_start(app, generation, nullptr, nullptr, meeting_id);
}

// ---- pause ---------------------------------------------------------------------------------

base::Status<AppError> RecordingController::pause_recording() {
  auto s = state_.recording_state->write();
  if (!s->is_recording) return base::Err(AppError::recording("No recording in progress"));
  s->is_paused = true;
  log::info(kTarget, "Recording paused");
  return base::ok();
}

base::Status<AppError> RecordingController::resume_recording() {
  auto s = state_.recording_state->write();
  if (!s->is_recording) return base::Err(AppError::recording("No recording in progress"));
  s->is_paused = false;
  log::info(kTarget, "Recording resumed");
  return base::ok();
}

void RecordingController::run_auto_pause(const shell::AppHandle& app, std::uint64_t generation,
                                         std::stop_token stop) {
  const auto delay = auto_pause_secs_override();
  log::info(kAutoPauseTarget, "⏲️ [AUTO-PAUSE] Meeting ended — auto-pause armed ({})", auto_pause_delay_text(delay));
  // A deadline far beyond any run: a huge delay waits "forever" instead of overflowing.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  const auto wait = delay > std::chrono::duration_cast<std::chrono::seconds>(kLongest)
                        ? std::chrono::steady_clock::duration(kLongest)
                        : std::chrono::steady_clock::duration(delay);
  if (!base::sleep_for(stop, wait)) return;
  bool recording = false, paused = false;
  {
    const auto s = state_.recording_state->read();
    recording = s->is_recording && s->generation == generation;
  }
  {
    const auto s = state_.recording_state->read();
    paused = s->is_paused;
  }
  if (!recording || paused) {
    log::info(kAutoPauseTarget, "🛈 [AUTO-PAUSE] Nothing to pause (is_recording={}, is_paused={})", recording, paused);
    return;
  }
  log::info(kAutoPauseTarget, "⏸️ [AUTO-PAUSE] Recording still running after meeting end — auto-pausing");
  bool applied = false;
  {
    auto s = state_.recording_state->write();
    // Only the recording that ran during the meeting, and not one being stopped or discarded.
    applied = !stop.stop_requested() && s->generation == generation && s->is_recording && !s->is_finalizing &&
              !s->is_discarding;
    if (applied) {
      s->is_paused = true;
      log::info(kTarget, "Recording paused");
    }
  }
  if (!applied) {
    log::info(kAutoPauseTarget, "🛈 [AUTO-PAUSE] Recording ended before auto-pause could apply: {}",
              AppError::recording("No recording in progress").to_string());
    return;
  }
  if (auto emitted = app.emit("show-auto-pause-reminder", nullptr); !emitted.ok()) {
    log::error(kAutoPauseTarget, "❌ [AUTO-PAUSE] Failed to emit reminder event: {}", emitted.error().to_string());
  }
}

void RecordingController::arm_auto_pause(const shell::AppHandle& app) {
  const std::uint64_t armed_for = generation();
  base::MutexLock lock(mutex_);
  std::stop_token cancel = auto_pause_cancel_.get_token();
  std::weak_ptr<RecordingController> weak = weak_from_this();
  std::erase_if(helpers_, [](std::jthread& t) { return !t.joinable(); });
  helpers_.push_back(base::spawn_owned("auto-pause", [weak, app, armed_for, cancel](std::stop_token own) {
    std::stop_source either;
    std::stop_callback on_own(own, [&] { either.request_stop(); });
    std::stop_callback on_cancel(cancel, [&] { either.request_stop(); });
    if (auto self = weak.lock()) self->run_auto_pause(app, armed_for, either.get_token());
  }));
}

// ---- stop ----------------------------------------------------------------------------------

void RecordingController::mark_finalization_failed() {
  auto s = state_.recording_state->write();
  s->is_finalizing = false;
  s->finalization_failed = true;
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
  stop_stream_bounded(system, options_.join_bound, "Failed to stop system stream during cleanup: {}");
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
  auto remaining = [&] {
    std::size_t memory_only = 0;
    std::shared_ptr<ChunkStore> store;
    {
      const auto s = state_.recording_state->read();
      for (const auto& c : s->failed_chunk_queue) memory_only += c.file_path ? 0 : 1;
      store = s->chunk_store;
    }
    return memory_only + files_on_disk(store);
  };
  const int rounds = options_.finalization_rounds;
  for (int r = 1; r <= rounds && !quit.stop_requested(); ++r) {
    const std::size_t n = remaining();
    if (n == 0) {
      if (r >= 2) log::info(kTarget, "All failed chunks sent successfully after {} finalization round(s)", r - 1);
      return base::ok();
    }
    log::info(kTarget, "Finalization retry round {}/{}: {} chunk(s) remaining", r, rounds, n);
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
  const std::size_t n = remaining();
  if (n == 0) return base::ok();
  if (quit.stop_requested()) {
    log::warn(kTarget, "Stopped by the quit: {} audio chunk(s) stay on disk for the next start", n);
    return base::Err(AppError::recording(kQuitStopMessage));
  }
  log::error(kTarget, "Failed to send {} audio chunk(s) after {} finalization retry rounds", n, rounds);
  return base::Err(AppError::recording(fmt::format(
      "Unable to send {} audio chunk(s) to the server. Please check your internet connection and try again.", n)));
}

base::Status<AppError> RecordingController::stop_recording(const shell::AppHandle& app) {
  log::info(kTarget, "Attempting to stop recording...");
  bool retry = false;
  std::optional<std::string> id;
  std::uint64_t generation = 0;
  {
    auto s = state_.recording_state->write();
    if (s->is_finalizing) return base::Err(AppError::recording("Finalization already in progress"));
    if (s->is_discarding) return base::Err(AppError::recording("Discard already in progress"));
    if (s->finalization_failed) {
      log::info(kTarget, "Retrying previously failed finalization");
      retry = true;
    } else if (!s->is_recording) {
      log::error(kTarget, "No recording in progress");
      return base::Err(AppError::recording("No recording in progress"));
    }
    s->is_finalizing = true;
    s->finalization_failed = false;
    id = s->transcription_id;
    generation = s->generation;
  }
  // Ready when this stop returns, for a quit that waits for it.
  struct StopDone {
    std::promise<void> promise;
    ~StopDone() { promise.set_value(); }
  } stop_done;
  std::stop_token quit;
  {
    base::MutexLock lock(mutex_);
    auto_pause_cancel_.request_stop();
    auto_pause_cancel_ = std::stop_source();
    stop_done_ = stop_done.promise.get_future().share();
    quit = quit_.get_token();
  }

  // The pipeline cuts its last chunk and ends; the sender delivers it and signals. A retry
  // waits again only when the earlier wait timed out (its receiver was kept).
  std::optional<base::Receiver<ChunksDrained>> completion;
  {
    auto audio = state_.audio_state->write();
    if (audio->is_running) audio->is_running->exchange(false);
    if (audio->completion_rx) {
      completion = std::move(audio->completion_rx);
      audio->completion_rx.reset();
    }
  }
  (void)retry;
  if (completion) {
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
  }
  // The pipeline has left its loop: the microphone is released now, whatever finalizing gives.
  join_tasks_up_to(generation);
  stop_capture_streams();

  if (!id) {
    std::size_t waiting = 0;
    {
      const auto s = state_.recording_state->read();
      waiting = s->failed_chunk_queue.size();
    }
    if (waiting == 0) {
      log::warn(kTarget, "No transcription ID found, cleaning up state anyway");
      cleanup_recording_state(app, false);
      return base::ok();
    }
    // Audio waits for a meeting: one more try to open one before anything is wiped.
    log::warn(kTarget, "No transcription ID, but {} chunk(s) wait; opening a session for them", waiting);
    const std::string url = options_.api_base_url ? options_.api_base_url() : utils::get_api_base_url();
    auto opened = service_->transcription_service()->start_transcription_session(app, url);
    if (!opened.ok()) {
      log::error(kTarget, "Finalization failed: {}", opened.error().to_string());
      mark_finalization_failed();
      return base::Err(AppError::recording("Unable to open a transcription session for the recorded audio: " +
                                           opened.error().to_string()));
    }
    id = opened.value();
    {
      auto s = state_.recording_state->write();
      if (s->generation == generation && !s->transcription_id) {
        s->transcription_id = id;
        s->session_retry_needed = false;
      }
    }
    (void)app.emit("transcription-session-started", nlohmann::json{{"transcription_id", *id}});
    service_->chunk_delivery()->adopt_session_store(app, generation, *id);
  }

  const std::string base_url = options_.api_base_url ? options_.api_base_url() : utils::get_api_base_url();
  log::info(kTarget, "Starting transcription processing after final chunk completion");
  if (auto drained = drain_failed_chunks(app, generation, quit); !drained.ok()) {
    log::error(kTarget, "Failed to send all chunks during finalization: {}", drained.error().to_string());
    mark_finalization_failed();
    return drained;
  }
  // The meeting owes its finalize from here on: a crash before the answer leaves the mark for
  // the next start, which finalizes it once.
  {
    std::shared_ptr<ChunkStore> store;
    {
      const auto st = state_.recording_state->read();
      store = st->chunk_store;
    }
    if (store) {
      if (auto marked = write_finalize_mark(*store); !marked.ok()) {
        log::warn(kTarget, "Could not mark meeting {} as awaiting its finalize: {}", *id, marked.error().message());
      }
    }
  }
  if (quit.stop_requested()) {
    // The quit ends the process within moments: the mark finalizes the meeting at the next start.
    log::warn(kTarget, "Stopped by the quit: meeting {} is finalized at the next start", *id);
    mark_finalization_failed();
    return base::Err(AppError::recording(kQuitStopMessage));
  }
  auto processed = service_->transcription_service()->process_audio(app, *id, base_url);
  if (!processed.ok()) {
    const AppError& error = processed.error();
    if (ends_locally(error)) {
      log::warn(kTarget, "Client error encountered during finalization, cleaning up locally: {}", error.to_string());
      std::size_t n = 0;
      {
        const auto s = state_.recording_state->read();
        n = s->failed_chunk_queue.size();
      }
      log::warn(kTarget, "Client error during finalization; backlog of {} chunks kept on disk for next session", n);
      cleanup_recording_state(app, true);
      refresh_tray(app, "Failed to update system tray menu after cleanup: {}");
      return processed;
    }
    log::error(kTarget, "Finalization failed: {}", error.to_string());
    mark_finalization_failed();
    return processed;
  }
  log::info(kTarget, "Transcription processing completed successfully");
  if (auto emitted = app.emit("recording-finalized", nlohmann::json{{"transcription_id", *id}}); !emitted.ok()) {
    log::error(kTarget, "Failed to emit recording-finalized event: {}", emitted.error().to_string());
  }
  announce_refused_audio(app, *id);
  cleanup_recording_state(app, false);
  refresh_tray(app, "Failed to update system tray menu after stopping recording: {}");
  return base::ok();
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
    } else if (!s->is_recording) {
      return base::Err(AppError::recording("No recording in progress"));
    }
    s->is_discarding = true;
    s->discard_failed = false;
    id = s->transcription_id;
  }
  {
    base::MutexLock lock(mutex_);
    auto_pause_cancel_.request_stop();
    auto_pause_cancel_ = std::stop_source();
  }
  if (!id) {
    log::warn(kTarget, "No transcription ID found, cleaning up state anyway");
    cleanup_recording_state(app, false);
    return base::ok();
  }
  const std::string base_url = options_.api_base_url ? options_.api_base_url() : utils::get_api_base_url();
  auto deleted = service_->transcription_service()->discard_transcription(app, *id, base_url);
  if (!deleted.ok() && meeting_gone(deleted.error())) {
    log::info(kTarget, "Meeting {} is already gone on the server: {}", *id, deleted.error().to_string());
  }
  if (deleted.ok() || meeting_gone(deleted.error())) {
    log::info(kTarget, "Transcription discarded successfully");
    {
      auto s = state_.recording_state->write();
      s->session_discarded = true;
    }
    cleanup_recording_state(app, false);
    if (auto emitted = app.emit("recording-discarded", nlohmann::json{{"transcription_id", *id}}); !emitted.ok()) {
      log::error(kTarget, "Failed to emit recording-discarded event: {}", emitted.error().to_string());
    }
    refresh_tray(app, "Failed to update system tray menu after discarding recording: {}");
    return base::ok();
  }
  const AppError& error = deleted.error();
  if (ends_locally(error)) {
    log::warn(kTarget, "Client error encountered during discard, cleaning up locally: {}", error.to_string());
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
    if (t->sender_done.valid() && t->sender_done.wait_for(options_.join_bound) != std::future_status::ready) {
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
  stop_stream_bounded(system, options_.join_bound, "Failed to stop system stream during cleanup: {}");
  if (completion) {
    auto got = completion->recv_for(options_.cleanup_drain);
    if (got.ok()) {
      log::info(kTarget, "[CLEANUP] Audio pipeline drained successfully");
    } else if (got.status == base::RecvStatus::closed) {
      log::warn(kTarget, "[CLEANUP] Pipeline completion channel closed without signal");
    } else {
      log::warn(kTarget, "[CLEANUP] Audio pipeline drain timed out after {}s; proceeding with state reset",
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

base::Status<AppError> RecordingController::force_reset_recording_state(const shell::AppHandle& app) {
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

void RecordingController::announce_refused_audio(const shell::AppHandle& app, const std::string& id) {
  double seconds = 0;
  std::uint64_t chunks = 0;
  {
    const auto s = state_.recording_state->read();
    seconds = s->refused_seconds;
    chunks = s->refused_chunks;
  }
  if (chunks == 0) return;
  log::error(kTarget, "The server refused {:.2f}s of meeting {} ({} chunk(s)); kept in {}/{}/{}/", seconds, id, chunks,
             kFailedChunksDir, id, kRejectedDir);
  const nlohmann::json payload{{"transcription_id", id},
                               {"refused_seconds", std::round(seconds * 100.0) / 100.0},
                               {"refused_chunks", chunks}};
  if (auto emitted = app.emit("recording-audio-refused", payload); !emitted.ok()) {
    log::error(kTarget, "Failed to emit recording-audio-refused event: {}", emitted.error().to_string());
  }
}

// ---- the backlog of earlier runs -----------------------------------------------------------

std::size_t RecordingController::deliver_backlog(const shell::AppHandle& app, std::stop_token stop) {
  const fs::path root = app.paths().data / std::string(kFailedChunksDir);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  std::vector<fs::path> meetings;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) meetings.push_back(it->path());
  }
  std::sort(meetings.begin(), meetings.end());
  const auto transcription = service_->transcription_service();
  std::size_t delivered = 0;
  for (const auto& dir : meetings) {
    if (stop.stop_requested()) break;
    const std::string id = dir.filename().string();
    if (!is_plain_path_component(id)) continue;
    {
      const auto s = state_.recording_state->read();
      if (s->transcription_id == id) continue;  // the running recording's own store
    }
    const ChunkStore store(dir);
    // What the crashed run had recorded since its last cut becomes the meeting's last chunk.
    if (const std::uint64_t recovered = recover_journal(store); recovered > 0) {
      log::info(kTarget, "[BACKLOG] Meeting {}: {:.2f}s of journaled audio recovered as its last chunk", id,
                static_cast<double>(recovered) / kSampleRate);
    }
    // The headers only: each chunk's samples are read when it is sent.
    auto chunks = list_chunk_files(store);
    std::stable_sort(chunks.begin(), chunks.end(), [](const ChunkFileInfo& a, const ChunkFileInfo& b) {
      return a.captured_at_unix_ms < b.captured_at_unix_ms;
    });
    const bool owed = has_finalize_mark(store);
    if (chunks.empty() && !owed) {
      // Nothing recorded waits and no finalize is owed (delivered and finalized, or discarded):
      // an empty folder goes, one with refused chunks aside stays for the user.
      clear_failed_chunks(store);
      continue;
    }
    const std::string base_url = options_.api_base_url ? options_.api_base_url() : utils::get_api_base_url();
    log::info(kTarget, "[BACKLOG] Meeting {}: {} chunk(s) left by an earlier run", id, chunks.size());
    bool blocked = false;
    for (const auto& info : chunks) {
      if (stop.stop_requested()) return delivered;
      auto chunk = read_chunk_file(info.path);
      if (!chunk.ok()) {
        log::warn(kChunkPersistenceTarget, "chunk_persistence: skipping unreadable {}: {}", info.path.string(),
                  chunk.error());
        (void)keep_rejected_chunk(store, info.path);
        continue;
      }
      const std::string key = info.sequence ? fmt::format("{}:{}", id, *info.sequence)
                                            : fmt::format("{}:{}", id, info.path.stem().string());
      auto sent = transcription->send_audio_chunk(app, chunk->samples, id, base_url, stop, key);
      if (sent.ok()) {
        ++delivered;
        delete_chunk_file(info.path);
      } else if (!should_retry_chunk(sent.error())) {
        auto kept = keep_rejected_chunk(store, info.path);
        log::error(kTarget, "[BACKLOG] Meeting {}: the server refused {:.2f}s of audio for good ({}); kept at {}", id,
                   static_cast<double>(chunk->samples.size()) / kSampleRate, sent.error().to_string(),
                   kept.ok() ? kept->string() : info.path.string());
      } else {
        log::warn(kTarget, "[BACKLOG] Meeting {}: upload failed ({}); the rest waits on disk for the next start-up",
                  id, sent.error().to_string());
        blocked = true;
        break;
      }
    }
    if (blocked || stop.stop_requested()) continue;
    // Owed from here: a crash before the answer finalizes it at the next start, not never.
    (void)write_finalize_mark(store);
    auto processed = transcription->process_audio(app, id, base_url);
    if (processed.ok()) {
      log::info(kTarget, "[BACKLOG] Meeting {} finalized", id);
      clear_failed_chunks(store);
    } else if (ends_locally(processed.error())) {
      log::warn(kTarget, "[BACKLOG] Meeting {} cannot be finalized, forgetting it: {}", id,
                processed.error().to_string());
      clear_failed_chunks(store);
    } else {
      log::warn(kTarget, "[BACKLOG] Meeting {}: finalizing failed ({}); trying again at the next start-up", id,
                processed.error().to_string());
    }
  }
  return delivered;
}

std::string RecordingController::keep_on_disk_for_quit(const shell::AppHandle& app, std::chrono::milliseconds bound) {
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
  const fs::path root = app.paths().data / std::string(kFailedChunksDir);
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    for (const auto& file : list_chunk_files(ChunkStore(it->path()))) {
      ++chunks;
      samples += file.sample_count;
    }
  }
  std::size_t memory_only = 0;
  {
    const auto s = state_.recording_state->read();
    for (const auto& c : s->failed_chunk_queue) memory_only += c.file_path ? 0 : 1;
  }
  std::string text = fmt::format("{} chunk(s), {:.1f} s of audio", chunks, static_cast<double>(samples) / kSampleRate);
  if (memory_only > 0) text += fmt::format(" ({} chunk(s) held only in memory are lost)", memory_only);
  return text;
}

void RecordingController::spawn_backlog_delivery(const shell::AppHandle& app) {
  std::weak_ptr<RecordingController> weak = weak_from_this();
  base::MutexLock lock(mutex_);
  helpers_.push_back(base::spawn_owned("chunk-backlog", [weak, app](std::stop_token stop) {
    if (auto self = weak.lock()) self->deliver_backlog(app, stop);
  }));
}

// ---- read_audio_file -----------------------------------------------------------------------

base::Result<std::vector<std::uint8_t>, std::string> RecordingController::read_audio_file(
    const shell::AppHandle& app, const std::string& file_path) const {
  auto fail = [](const std::string& why) {
    return base::Err(std::string("Failed to read audio file: ") + why);
  };
  std::error_code ec;
  const fs::path data = fs::canonical(app.paths().data, ec);
  if (ec) return fail(ec.message());
  // Symbolic links are resolved before the check, so a link cannot lead outside.
  const fs::path target = fs::canonical(fs::path(file_path), ec);
  if (ec) return fail(ec.message());
  const fs::path relative = target.lexically_relative(data);
  if (relative.empty() || *relative.begin() == "..") {
    return fail("the file is outside the application's data directory");
  }
  if (!fs::is_regular_file(target, ec)) return fail(ec ? ec.message() : "not a regular file");
  const auto size = fs::file_size(target, ec);
  if (ec) return fail(ec.message());
  if (size > options_.read_audio_file_cap) {
    return fail(fmt::format("the file is larger than {} bytes", options_.read_audio_file_cap));
  }
  std::ifstream in(target, std::ios::binary);
  if (!in) return fail(std::generic_category().message(errno));
  std::vector<std::uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace app_lib::recording_service

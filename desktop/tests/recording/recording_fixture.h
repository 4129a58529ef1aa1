// The recording service's fixture: a real headless application over a fresh XDG tree with the
// development user's token stored, the development back end on a loopback port, a scripted
// audio host with one microphone and one output, a recording sleep inhibitor, and a
// RecordingController with short waits. Events the service emits are recorded; the log is
// captured.
#pragma once

#include "testing/captured_log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "app_stores.h"
#include "container.h"
#include "dev_backend/dev_backend.h"
#include "platform/fake/recording_sleep_inhibitor.h"
#include "platform/fake_audio_host.h"
#include "services/recording_service/recording_controller.h"
#include "support/headless_app.h"
#include "testing/temp_dir.h"
#include "utils/api_urls.h"

namespace recording_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dev_backend::ScriptedResponse;

using pellix_test::TempDir;
inline std::string read_bytes(const fs::path& p) { return pellix_test::read_text(p); }

// The log, captured by a sink that may be read while other threads log.
using CapturedLog = pellix_test::CapturedLog;

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::log::init({.to_stdout = false, .file = std::nullopt, .level = base::log::Level::debug}).ok());
    base::log::add_sink(log_, base::log::Level::debug);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    dev_backend::DevBackendOptions options;
    options.data_dir = dir_.path() / "backend";
    backend_ = std::make_unique<dev_backend::DevBackend>(std::move(options));
    backend_->start(0);
    app_lib::utils::set_api_base_url(backend_->base_url());

    host_ = std::make_shared<platform::FakeAudioHost>();
    host_->set_devices({platform::FakeDeviceScript::input("Desk Mic"), platform::FakeDeviceScript::output("Speakers")});
    host_->set_default_input("Desk Mic");
    host_->set_default_output("Speakers");

    app_ = std::make_unique<pellix_test::HeadlessApp>(pellix_test::four_window_context(),
                                                       [](shell::Builder&) {});
    ASSERT_TRUE(app_->ok()) << app_->error();
    container_ = app_lib::Container::create(
        platform::HttpClient::create({.connect_timeout = std::chrono::milliseconds(2000)}).value());
    app_lib::StoredAuthData record;
    record.user_token = backend_->options().dev_token;
    ASSERT_TRUE(container_->auth_service->save_auth_data(app_lib::auth_store(handle()), record).ok());
    app_lib::TranscriptionTimeouts t;
    t.start_session = 5s;
    t.send_chunk = 5s;
    t.process_audio = 5s;
    t.discard = 5s;
    t.backoff_base = 1ms;
    auto transcription = std::make_shared<app_lib::TranscriptionService>(
        container_->auth_service, container_->auth_service_ref, t);
    app_lib::recording_service::DeliveryOptions delivery;
    delivery.backoff_base = 1ms;
    delivery.receive_poll = 10ms;
    container_->transcription_service = transcription;
    container_->recording_service =
        std::make_shared<app_lib::RecordingService>(container_->app_state, transcription, delivery);
    make_controller([](app_lib::recording_service::RecordingOptions&) {});
    handle().manage(container_);
    for (const char* event : {"transcription-session-started", "recording-finalized", "recording-discarded",
                              "show-auto-pause-reminder", "recording-started-from-notification", "recording-audio-refused"}) {
      ASSERT_TRUE(handle()
                      .listen(event, [this, name = std::string(event)](const nlohmann::json&) {
                        std::lock_guard lock(events_mutex_);
                        events_.push_back(name);
                      })
                      .ok());
    }
  }

  void TearDown() override {
    container_->recording.reset();
    container_.reset();
    app_.reset();
    backend_.reset();
    base::log::shutdown();
  }

  template <class F>
  void make_controller(F adjust) {
    app_lib::recording_service::RecordingOptions options;
    options.audio_host = [host = host_] { return host; };
    options.sleep_inhibitor = inhibitor_;
    options.api_base_url = [url = backend_->base_url()] { return url; };
    options.pipeline_wait = 5s;
    options.cleanup_drain = 5s;
    options.round_pause = 10ms;
    options.join_bound = 3s;
    options.windows.update_tray_menu = [this](const shell::AppHandle&) -> base::Status<app_lib::AppError> {
      ++tray_refreshes_;
      return base::ok();
    };
    adjust(options);
    container_->recording =
        std::make_shared<app_lib::recording_service::RecordingController>(container_->recording_service, options);
  }

  const shell::AppHandle& handle() const { return app_->handle(); }
  app_lib::recording_service::RecordingController& rec() { return *container_->recording; }
  app_lib::RecordingState state() const {
    const auto s = container_->app_state->recording_state->read();
    app_lib::RecordingState copy;
    copy.transcription_id = s->transcription_id;
    copy.is_recording = s->is_recording;
    copy.is_paused = s->is_paused;
    copy.is_finalizing = s->is_finalizing;
    copy.is_discarding = s->is_discarding;
    copy.finalization_failed = s->finalization_failed;
    copy.discard_failed = s->discard_failed;
    copy.sleep_inhibitor_id = s->sleep_inhibitor_id;
    copy.generation = s->generation;
    copy.chunk_store = s->chunk_store;
    return copy;
  }
  bool idle() const {
    const auto s = state();
    const auto audio = container_->app_state->audio_state->read();
    return !s.is_recording && !s.is_paused && !s.is_finalizing && !s.is_discarding && !s.finalization_failed &&
           !s.discard_failed && !s.transcription_id && !s.sleep_inhibitor_id && !audio->mic_stream &&
           !audio->system_stream && !audio->is_running && !audio->completion_rx && !inhibitor_->held();
  }

  // Feeds `seconds` of a tone to the microphone (48 kHz stereo) and of another to the output,
  // in 10 ms buffers, as the host's audio threads would.
  void play(double seconds, double mic_hz = 440.0, double system_hz = 1000.0) {
    // The stream threads build the two streams of the running recording shortly after start,
    // in either order.
    std::shared_ptr<platform::FakeStream> mic, system;
    ASSERT_TRUE(eventually([&] {
      mic.reset();
      system.reset();
      for (const auto& st : host_->streams()) {
        if (st->closed()) continue;
        (st->loopback() ? system : mic) = st;
      }
      return mic && system;
    }));
    ASSERT_TRUE(mic->wait_playing(2s) && system->wait_playing(2s));
    const int buffers = static_cast<int>(seconds * 100);
    std::vector<float> a(960), b(960);
    for (int k = 0; k < buffers; ++k) {
      for (int i = 0; i < 480; ++i) {
        const double t = (played_ + i) / 48000.0;
        a[2 * i] = a[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * mic_hz * t));
        b[2 * i] = b[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * system_hz * t));
      }
      played_ += 480;
      mic->deliver(a);
      system->deliver(b);
      // About ten times real time, so that the pipeline keeps up as it does with a live source.
      if (k % 10 == 9) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
  }
  // The streams the last start opened (microphone, output).
  std::vector<std::shared_ptr<platform::FakeStream>> streams() const { return host_->streams(); }

  std::vector<dev_backend::RecordedRequest> requests_ending(const std::string& suffix) const {
    std::vector<dev_backend::RecordedRequest> out;
    for (auto& r : backend_->requests()) {
      if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(r);
    }
    return out;
  }
  std::uint64_t pcm_bytes(const std::string& id) const {
    const auto meeting = backend_->meeting(id);
    return meeting ? meeting->pcm_bytes : 0;
  }
  int count_event(const std::string& name) {
    std::lock_guard lock(events_mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), name));
  }
  std::string log_text() {
    base::log::flush();
    return log_->text();
  }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
  std::size_t files_under(const fs::path& dir) const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      n += it->path().extension() == ".bin";
    }
    return n;
  }
  fs::path chunk_root() const { return handle().paths().data / "failed_chunks"; }

  TempDir dir_;
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  std::unique_ptr<dev_backend::DevBackend> backend_;
  std::shared_ptr<platform::FakeAudioHost> host_;
  std::shared_ptr<platform::fake::RecordingSleepInhibitor> inhibitor_ =
      std::make_shared<platform::fake::RecordingSleepInhibitor>();
  std::unique_ptr<pellix_test::HeadlessApp> app_;
  std::shared_ptr<app_lib::Container> container_;
  std::atomic<int> tray_refreshes_{0};
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  long played_ = 0;
};

}  // namespace recording_test

// The recording service's fixture: a real headless application over a fresh XDG tree with the
// development user's token stored, the development back end on a loopback port, a scripted
// audio host with one microphone and one output, a recording sleep inhibitor, and a
// RecordingController with short waits. Events the service emits are recorded; the log is
// captured.
#pragma once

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

#include "app_stores.h"
#include "audio/core.h"
#include "base/log.h"
#include "container.h"
#include "dev_backend/dev_backend.h"
#include "platform/fake/recording_sleep_inhibitor.h"
#include "platform/fake_audio_host.h"
#include "services/app_state.h"
#include "services/auth_service.h"
#include "services/recording_service/pipeline_core.h"
#include "services/recording_service/recording_controller.h"
#include "services/recording_service/recording_service.h"
#include "services/recording_service/startup_backlog.h"
#include "services/transcription_service.h"
#include "support/back_end_app.h"
#include "support/fake_window_services.h"
#include "testing/eventually.h"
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

using pellix_test::eventually;

class RecordingTest : public pellix_test::BackEndAppTest {
 protected:
  void SetUp() override {
    pellix_test::BackEndAppTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = std::make_shared<platform::FakeAudioHost>();
    host_->set_devices({platform::FakeDeviceScript::input("Desk Mic"),
                        platform::FakeDeviceScript::output("Speakers")});
    host_->set_default_input("Desk Mic");
    host_->set_default_output("Speakers");

    container_ = app_lib::Container::create(
        platform::HttpClient::create({.connect_timeout = std::chrono::milliseconds(2000)}).value());
    sign_in(*container_->auth_service);
    if (HasFatalFailure()) return;
    container_->bind_application(handle());
    container_->api_urls->set_api(backend_->base_url());
    auto transcription = std::make_shared<app_lib::TranscriptionService>(
        container_->auth_service->client(),
        [token = container_->user_token] { return token->load(); },
        [urls = container_->api_urls] { return urls->api(); }, quick_timeouts());
    app_lib::recording_service::DeliveryOptions delivery;
    delivery.backoff_base = 1ms;
    container_->transcription_service = transcription;
    container_->recording_service =
        std::make_shared<app_lib::RecordingService>(container_->app_state, transcription, delivery);
    make_controller([](app_lib::recording_service::RecordingOptions&) {});
    handle().manage(container_);
    auto windows = std::make_shared<pellix_test::FakeWindowServices>();
    windows->on_update_tray_menu = [this]() -> base::Status<app_lib::AppError> {
      ++tray_refreshes_;
      return base::ok();
    };
    ASSERT_TRUE(app_lib::install_window_services(handle(), windows));
    for (const char* event : {"transcription-session-started", "recording-finalized",
                              "recording-discarded", "show-auto-pause-reminder",
                              "recording-started-from-notification", "recording-audio-refused"}) {
      ASSERT_TRUE(handle()
                      .listen(event,
                              [this, name = std::string(event)](const nlohmann::json&) {
                                std::lock_guard lock(events_mutex_);
                                events_.push_back(name);
                              })
                      .ok());
    }
  }

  void TearDown() override {
    backlog_.reset();
    if (container_) container_->recording.reset();
    container_.reset();
    pellix_test::BackEndAppTest::TearDown();
  }

  template <class F>
  void make_controller(F adjust) {
    app_lib::recording_service::RecordingOptions options;
    options.audio_host = [host = host_] { return host; };
    options.sleep_inhibitor = inhibitor_;
    options.api_base_url = [url = backend_->base_url()] { return url; };
    // Bounds, not paces: a stop under a sanitizer on a loaded machine takes several seconds, and
    // no test here waits for this one to run out.
    options.pipeline_wait = 60s;
    options.cleanup_drain = 5s;
    options.round_pause = 10ms;
    options.join_bound = 3s;
    adjust(options);
    container_->recording = std::make_shared<app_lib::recording_service::RecordingController>(
        container_->recording_service, options);
  }

  app_lib::recording_service::RecordingController& rec() { return *container_->recording; }
  // The start-up delivery of what earlier runs left, over the same state and back end.
  app_lib::recording_service::StartupBacklog& backlog() {
    if (!backlog_) {
      backlog_ = std::make_shared<app_lib::recording_service::StartupBacklog>(
          container_->app_state->recording_state, container_->transcription_service);
    }
    return *backlog_;
  }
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
    return !s.is_recording && !s.is_paused && !s.is_finalizing && !s.is_discarding &&
           !s.finalization_failed && !s.discard_failed && !s.transcription_id &&
           !s.sleep_inhibitor_id && !audio->mic_stream && !audio->system_stream &&
           !audio->is_running && !audio->completion_rx && !inhibitor_->held();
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
    const std::uint64_t mixed_before =
        app_lib::recording_service::pipeline_counters().processed.load();
    std::uint64_t delivered = 0;  // at 16 kHz
    std::vector<float> a(960), b(960);
    for (int k = 0; k < buffers; ++k) {
      for (int i = 0; i < 480; ++i) {
        const double t = (played_ + i) / 48000.0;
        a[2 * i] = a[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * mic_hz * t));
        b[2 * i] = b[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * system_hz * t));
      }
      played_ += 480;
      const bool mic_took = mic->deliver(a);
      if (system->deliver(b) && mic_took) delivered += 160;
      // Never more than 100 ms ahead of the pipeline, as with a live source.
      if (k % 10 == 9) {
        ASSERT_TRUE(eventually([&] { return pipeline_took_everything(); }));
      }
    }
    ASSERT_TRUE(eventually([&] { return pipeline_took_everything(); }));
    // And mixed it, but for what its converters still hold (well under 100 ms), as it has a
    // live source's audio by the time a user acts; a pipeline a test holds up is left to it.
    (void)eventually([&] {
      return app_lib::recording_service::pipeline_counters().processed.load() - mixed_before +
                 1600 >=
             delivered;
    });
  }
  // The pipeline has taken every block both streams of the running recording published.
  bool pipeline_took_everything() const {
    const auto audio = container_->app_state->audio_state->read();
    return audio->mic_stream && audio->system_stream && audio->mic_stream->sample_tx->held() == 0 &&
           audio->system_stream->sample_tx->held() == 0;
  }
  // The streams the last start opened (microphone, output).
  std::vector<std::shared_ptr<platform::FakeStream>> streams() const { return host_->streams(); }

  std::uint64_t pcm_bytes(const std::string& id) const {
    const auto meeting = backend_->meeting(id);
    return meeting ? meeting->pcm_bytes : 0;
  }
  int count_event(const std::string& name) {
    std::lock_guard lock(events_mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), name));
  }
  std::size_t files_under(const fs::path& dir) const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      n += it->path().extension() == ".bin";
    }
    return n;
  }
  fs::path chunk_root() const { return handle().paths().data / "failed_chunks"; }
  fs::path pending_root() const { return handle().paths().data / "pending_chunks"; }

  std::shared_ptr<platform::FakeAudioHost> host_;
  std::shared_ptr<platform::fake::RecordingSleepInhibitor> inhibitor_ =
      std::make_shared<platform::fake::RecordingSleepInhibitor>();
  std::shared_ptr<app_lib::Container> container_;
  std::shared_ptr<app_lib::recording_service::StartupBacklog> backlog_;
  std::atomic<int> tray_refreshes_{0};
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  long played_ = 0;
};

}  // namespace recording_test

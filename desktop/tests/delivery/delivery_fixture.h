// The chunk-delivery tests' fixture: a real headless application over a fresh XDG tree with
// the development user's token stored, the development back end on a loopback port (the API
// base URL points at it), a TranscriptionService and a ChunkDelivery with quick time-outs and
// back-off, and the log captured.
#pragma once

#include "testing/captured_log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "app_stores.h"
#include "container.h"
#include "dev_backend/dev_backend.h"
#include "services/recording_service/chunk_delivery.h"
#include "services/transcription_service.h"
#include "support/headless_app.h"
#include "utils/api_urls.h"

namespace delivery_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "pellix-delivery-XXXXXX").string();
    path_ = fs::path(::mkdtemp(templ.data()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A chunk whose samples are distinct 16-bit values once encoded: chunk `index` of `size`.
inline std::vector<float> numbered_chunk(int index, std::size_t size = 64) {
  std::vector<float> samples(size);
  for (std::size_t i = 0; i < size; ++i) {
    samples[i] = static_cast<float>((index * 1000 + static_cast<int>(i)) % 30000) / 32767.0f;
  }
  return samples;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The PCM a meeting's WAV file holds (after its 44-byte header).
inline std::string wav_pcm(const fs::path& wav) {
  const std::string bytes = read_bytes(wav);
  return bytes.size() >= 44 ? bytes.substr(44) : std::string();
}

// Keeps every formatted line; readable while other threads log.
using CaptureSink = pellix_test::CapturedLog;

class DeliveryTest : public ::testing::Test {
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

    app_ = std::make_unique<pellix_test::HeadlessApp>(pellix_test::four_window_context(),
                                                       [](shell::Builder&) {});
    ASSERT_TRUE(app_->ok()) << app_->error();
    auth_ = std::make_shared<app_lib::AuthService>(
        platform::HttpClient::create({.connect_timeout = std::chrono::milliseconds(2000)}).value());
    app_lib::StoredAuthData record;
    record.user_token = backend_->options().dev_token;
    ASSERT_TRUE(auth_->save_auth_data(app_lib::auth_store(handle()), record).ok());
    make_services(quick_timeouts());
  }

  void TearDown() override {
    delivery_.reset();
    app_.reset();
    backend_.reset();
    base::log::shutdown();
  }

  static app_lib::TranscriptionTimeouts quick_timeouts() {
    app_lib::TranscriptionTimeouts t;
    t.start_session = 5s;
    t.send_chunk = 5s;
    t.process_audio = 5s;
    t.discard = 5s;
    t.backoff_base = 1ms;
    return t;
  }

  void make_services(app_lib::TranscriptionTimeouts timeouts) {
    transcription_ = std::make_shared<app_lib::TranscriptionService>(
        auth_, std::make_shared<app_lib::AuthServiceRef>(app_lib::AuthServiceRef{auth_}), timeouts);
    app_lib::recording_service::DeliveryOptions options;
    options.backoff_base = 1ms;
    options.receive_poll = 10ms;
    options.clock = clock_;
    delivery_ = std::make_shared<app_lib::recording_service::ChunkDelivery>(state_, transcription_, options);
  }

  const shell::AppHandle& handle() const { return app_->handle(); }

  // Opens a real session on the back end and gives the state its id and store.
  std::string open_session() {
    auto id = transcription_->start_transcription_session(handle(), backend_->base_url());
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    auto store = app_lib::ChunkStore::open(handle().paths().data, *id);
    EXPECT_TRUE(store.ok());
    auto state = state_->write();
    state->transcription_id = *id;
    state->chunk_store = *store;
    state->is_recording = true;
    return *id;
  }

  std::uint64_t generation() const { return state_->read()->generation; }
  std::size_t queue_length() const { return state_->read()->failed_chunk_queue.size(); }
  std::size_t files_in_store() const {
    const auto store = state_->read()->chunk_store;
    if (!store) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(store->dir())) n += e.path().extension() == ".bin";
    return n;
  }
  std::vector<dev_backend::RecordedRequest> requests_matching(const std::string& suffix) const {
    std::vector<dev_backend::RecordedRequest> out;
    for (auto& r : backend_->requests()) {
      if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(r);
    }
    return out;
  }
  std::string received_pcm(const std::string& id) const {
    const auto meeting = backend_->meeting(id);
    return meeting ? wav_pcm(meeting->wav_path) : std::string();
  }

  std::string log_text() { return log_->text(); }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
  std::size_t count_logged(const std::string& text) {
    const std::string all = log_text();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  std::unique_ptr<dev_backend::DevBackend> backend_;
  std::unique_ptr<pellix_test::HeadlessApp> app_;
  std::shared_ptr<app_lib::AuthService> auth_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::RwLock<app_lib::RecordingState>> state_ =
      std::make_shared<base::RwLock<app_lib::RecordingState>>();
  std::shared_ptr<app_lib::TranscriptionService> transcription_;
  std::shared_ptr<app_lib::recording_service::ChunkDelivery> delivery_;
};

}  // namespace delivery_test

// The chunk-delivery tests' fixture: a real headless application over a fresh XDG tree with
// the development user's token stored, the development back end on a loopback port (the API
// base URL points at it), a TranscriptionService and a ChunkDelivery with quick time-outs and
// back-off, and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_stores.h"
#include "base/log.h"
#include "container.h"
#include "dev_backend/dev_backend.h"
#include "services/recording_service/chunk_delivery.h"
#include "services/transcription_service.h"
#include "support/back_end_app.h"
#include "testing/temp_dir.h"

namespace delivery_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A chunk whose samples are distinct 16-bit values once encoded: chunk `index` of `size`.
inline std::vector<float> numbered_chunk(int index, std::size_t size = 64) {
  std::vector<float> samples(size);
  for (std::size_t i = 0; i < size; ++i) {
    samples[i] = static_cast<float>((index * 1000 + static_cast<int>(i)) % 30000) / 32767.0f;
  }
  return samples;
}

inline std::string read_bytes(const fs::path& p) { return pellix_test::read_text(p); }

// The PCM a meeting's WAV file holds (after its 44-byte header).
inline std::string wav_pcm(const fs::path& wav) {
  const std::string bytes = read_bytes(wav);
  return bytes.size() >= 44 ? bytes.substr(44) : std::string();
}

class DeliveryTest : public pellix_test::BackEndAppTest {
 protected:
  void SetUp() override {
    pellix_test::BackEndAppTest::SetUp();
    if (HasFatalFailure()) return;
    auth_ = std::make_shared<app_lib::AuthService>(
        platform::HttpClient::create({.connect_timeout = std::chrono::milliseconds(2000)}).value());
    sign_in(*auth_);
    if (HasFatalFailure()) return;
    make_services(quick_timeouts());
  }

  void TearDown() override {
    delivery_.reset();
    pellix_test::BackEndAppTest::TearDown();
  }

  void make_services(app_lib::TranscriptionTimeouts timeouts) {
    transcription_ = std::make_shared<app_lib::TranscriptionService>(
        auth_->client(), stored_token(auth_), back_end_url(), timeouts);
    app_lib::recording_service::DeliveryOptions options;
    options.backoff_base = 1ms;
    options.clock = clock_;
    delivery_ = std::make_shared<app_lib::recording_service::ChunkDelivery>(state_, transcription_,
                                                                            options);
  }

  // Opens a real session on the back end and gives the state its id and store.
  std::string open_session() {
    auto id = transcription_->start_transcription_session(backend_->base_url());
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
  std::string received_pcm(const std::string& id) const {
    const auto meeting = backend_->meeting(id);
    return meeting ? wav_pcm(meeting->wav_path) : std::string();
  }

  std::size_t count_logged(const std::string& text) {
    const std::string all = log_text();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<app_lib::AuthService> auth_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::RwLock<app_lib::RecordingState>> state_ =
      std::make_shared<base::RwLock<app_lib::RecordingState>>();
  std::shared_ptr<app_lib::TranscriptionService> transcription_;
  std::shared_ptr<app_lib::recording_service::ChunkDelivery> delivery_;
};

}  // namespace delivery_test

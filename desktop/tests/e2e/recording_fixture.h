// What the end-to-end recording tests share: the development user signed in, the page bridge's
// commands, the recording's own measure of its length, and the meeting's WAV as the back end
// stored it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_stores.h"
#include "container.h"
#include "e2e/program_fixture.h"
#include "services/auth_service.h"
#include "services/recording_service/pipeline_core.h"

namespace e2e_test {

class RecordingProgramFixture : public ProgramFixture {
 protected:
  // Stores the development back end's token as the program's sign-in.
  void sign_in() {
    auto container = handle_->try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    app_lib::StoredAuthData record;
    record.user_token = "pellix-dev-token";
    ASSERT_TRUE(
        container->auth_service->save_auth_data(app_lib::auth_store(*handle_), record).ok());
  }

  // A command through main's page bridge: its answer, or "error: " and the failure.
  nlohmann::json invoke(const std::string& command) {
    return page("main", "try { return await window.__PELLIX_INTERNALS__.invoke('" + command +
                            "', {}); } catch (e) { return 'error: ' + String(e.message || e); }");
  }

  // The 16 kHz samples the recording pipeline has mixed so far, in this process.
  static std::uint64_t mixed_samples() {
    return app_lib::recording_service::pipeline_counters().processed.load();
  }
  // Waits until the pipeline has mixed `seconds` of audio since `from` (mixed_samples before the
  // start): the recording's own length, which a loaded machine stretches in wall time, not in
  // audio. False when it has not after three times that and a minute.
  static bool mixed_for(std::uint64_t from, double seconds) {
    const auto want = static_cast<std::uint64_t>(seconds * 16'000);
    return eventually([&] { return mixed_samples() - from >= want; },
                      std::chrono::seconds(static_cast<int>(seconds * 3) + 60));
  }
};

// `count` samples from sample `from` of a meeting's WAV (16-bit mono at 16 kHz after a 44-byte
// header), fewer where it ends.
inline std::vector<float> wav_samples(const std::filesystem::path& wav, std::size_t from,
                                      std::size_t count) {
  std::ifstream in(wav, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(44 + 2 * from));
  std::vector<std::int16_t> raw(count);
  in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(2 * count));
  std::vector<float> out(static_cast<std::size_t>(in.gcount()) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = raw[i] / 32767.0f;
  return out;
}

}  // namespace e2e_test

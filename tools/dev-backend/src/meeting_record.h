// One meeting as the development back end holds it, shared by the files that serve meetings.
// Guarded by DevBackend::mutex_.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "dev_backend/dev_backend.h"
#include "wav_file.h"

namespace dev_backend {

struct DevBackend::Meeting {
  MeetingInfo info;
  // The recording's WAV, open while chunks may still come; null for an upload or a meeting
  // that is being processed.
  std::unique_ptr<WavFile> wav;
  // The idempotency keys of the stored chunks, with the answer each got.
  std::map<std::string, nlohmann::json> stored_keys;
};

}  // namespace dev_backend

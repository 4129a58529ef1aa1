#include "services/recording_service/bounded_join.h"

#include <fmt/format.h>

#include <optional>

#include "audio/core.h"

namespace app_lib::recording_service {

bool run_bounded(std::function<void()> fn, std::chrono::milliseconds bound,
                 const std::string& what) {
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
  base::log::error(kRecordingServiceTarget,
                   "{} did not end within {} ms; leaving it to finish on its own", what,
                   bound.count());
  worker.detach();
  return false;
}

void stop_stream_bounded(const std::shared_ptr<AudioStreamHandle>& stream,
                         std::chrono::milliseconds bound, const char* failure_line) {
  if (!stream) return;
  auto result = std::make_shared<std::optional<std::string>>();
  const bool ended = run_bounded(
      [stream, result] {
        auto stopped = audio_core::stop_stream(*stream);
        if (stopped.ok()) return;
        // A stream whose thread has already ended (a device switch stopped it, or it ended on
        // its own) has nothing left to stop: only a failed join of that thread is a failure.
        if (stopped.error() != audio_core::kClosedChannelError) {
          *result = stopped.error();
        } else if (auto joined = audio_core::join_capture_thread(stream->thread); !joined.ok()) {
          *result = joined.error();
        }
      },
      bound, "Stopping a capture stream");
  if (ended && *result)
    base::log::error(kRecordingServiceTarget, fmt::runtime(failure_line), **result);
}

}  // namespace app_lib::recording_service

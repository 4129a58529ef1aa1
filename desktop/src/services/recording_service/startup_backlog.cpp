#include "services/recording_service/startup_backlog.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "services/meeting_id.h"
#include "services/recording_service/chunk_delivery.h"
#include "services/recording_service/chunk_persistence.h"
#include "services/recording_service/error_status.h"
#include "services/recording_service/upload_failures.h"

namespace app_lib::recording_service {
namespace log = base::log;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = kRecordingServiceTarget;

// The folders directly under `root`, sorted; links are not followed.
std::vector<fs::path> folders_under(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string finalize_idempotency_key(const std::string& transcription_id) {
  return transcription_id + ":finalize";
}

StartupBacklog::StartupBacklog(std::shared_ptr<base::RwLock<RecordingState>> recording_state,
                               std::shared_ptr<TranscriptionService> transcription_service)
    : state_(std::move(recording_state)), transcription_(std::move(transcription_service)) {}

StartupBacklog::~StartupBacklog() {
  std::vector<std::jthread> threads;
  {
    base::MutexLock lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    thread.request_stop();
    // The last holder may be the delivery itself (ending with the program).
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

void StartupBacklog::spawn(const shell::AppHandle& app) {
  std::weak_ptr<StartupBacklog> weak = weak_from_this();
  base::MutexLock lock(mutex_);
  threads_.push_back(base::spawn_owned("chunk-backlog", [weak, app](std::stop_token stop) {
    if (auto self = weak.lock()) self->deliver(app, stop);
  }));
}

// A recording of an earlier run that never got its session: one is opened for it now and its
// meeting adopts the store, which the meetings' pass then delivers and finalizes.
void StartupBacklog::adopt_pending(const shell::AppHandle& app, std::stop_token stop) {
  for (const auto& dir : folders_under(app.paths().data / std::string(kPendingChunksDir))) {
    if (stop.stop_requested()) return;
    {
      const auto s = state_->read();
      if (s->chunk_store && s->chunk_store->dir() == dir) continue;  // the running recording's
    }
    const ChunkStore store(dir);
    const std::string local = dir.filename().string();
    if (const std::uint64_t recovered = recover_journal(store); recovered > 0) {
      log::info(kTarget,
                "[BACKLOG] Recording {}: {:.2f}s of journaled audio recovered as its last chunk",
                local, static_cast<double>(recovered) / kSampleRate);
    }
    salvage_chunk_files(store);
    const std::size_t chunks = list_chunk_files(store).size();
    if (chunks == 0) {
      clear_failed_chunks(store);
      continue;
    }
    log::info(kTarget, "[BACKLOG] Recording {}: {} chunk(s) recorded without a session", local,
              chunks);
    auto session = transcription_->start_transcription_session(transcription_->base_url());
    if (!session.ok()) {
      log::warn(kTarget,
                "[BACKLOG] Recording {}: opening a session failed ({}); its audio waits on disk "
                "for the next start-up",
                local, session.error().to_string());
      continue;
    }
    auto adopted = adopt_pending_store(store, app.paths().data, session.value());
    if (!adopted.ok()) {
      log::warn(kTarget,
                "[BACKLOG] Recording {}: meeting {} could not adopt its chunks ({}); they wait "
                "on disk for the next start-up",
                local, session.value(), adopted.error().message());
      continue;
    }
    log::info(kTarget, "[BACKLOG] Recording {}: its chunks belong to meeting {} now", local,
              session.value());
  }
}

std::size_t StartupBacklog::deliver(const shell::AppHandle& app, std::stop_token stop) {
  adopt_pending(app, stop);
  std::size_t delivered = 0;
  for (const auto& dir : folders_under(app.paths().data / std::string(kFailedChunksDir))) {
    if (stop.stop_requested()) break;
    if (!deliver_meeting(dir, stop, delivered)) break;
  }
  return delivered;
}

bool StartupBacklog::deliver_meeting(const fs::path& dir, std::stop_token stop,
                                     std::size_t& delivered) {
  const std::string id = dir.filename().string();
  if (!is_plain_path_component(id)) return true;
  {
    const auto s = state_->read();
    if (s->transcription_id == id) return true;  // the running recording's own store
  }
  const ChunkStore store(dir);
  // What the crashed run had recorded since its last cut becomes the meeting's last chunk.
  if (const std::uint64_t recovered = recover_journal(store); recovered > 0) {
    log::info(kTarget,
              "[BACKLOG] Meeting {}: {:.2f}s of journaled audio recovered as its last chunk", id,
              static_cast<double>(recovered) / kSampleRate);
  }
  // Files that fail their check give what they still hold; the originals go to "damaged/".
  const std::size_t damaged = salvage_chunk_files(store);
  // The headers only: each chunk's samples are read when it is sent.
  auto chunks = list_chunk_files(store);
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const ChunkFileInfo& a, const ChunkFileInfo& b) {
                     return a.captured_at_unix_ms < b.captured_at_unix_ms;
                   });
  // A meeting whose audio turned out damaged is finalized with what reached the back end,
  // never left open.
  const bool owed = has_finalize_mark(store) || damaged > 0;
  if (chunks.empty() && !owed) {
    // Nothing recorded waits and no finalize is owed (delivered and finalized, or discarded):
    // an empty folder goes, one with refused chunks aside stays for the user.
    clear_failed_chunks(store);
    return true;
  }
  const std::string base_url = transcription_->base_url();
  log::info(kTarget, "[BACKLOG] Meeting {}: {} chunk(s) left by an earlier run", id, chunks.size());
  for (const auto& info : chunks) {
    if (stop.stop_requested()) return false;
    auto chunk = read_chunk_file(info.path);
    if (!chunk.ok() && deliverable(salvage_chunk_file(store, info.path))) {
      chunk = read_chunk_file(info.path);  // damaged since the check: what it still holds
    }
    if (!chunk.ok()) {
      log::warn(kChunkPersistenceTarget, "chunk_persistence: skipping unreadable {}: {}",
                info.path.string(), chunk.error());
      continue;
    }
    if (chunk->samples.empty()) {
      delete_chunk_file(info.path);  // no audio: nothing is uploaded
      continue;
    }
    const std::string key = info.sequence ? fmt::format("{}:{}", id, *info.sequence)
                                          : fmt::format("{}:{}", id, info.path.stem().string());
    auto sent = transcription_->send_audio_chunk(chunk->samples, id, base_url, stop, key);
    if (sent.ok()) {
      ++delivered;
      delete_chunk_file(info.path);
    } else if (!should_retry_chunk(sent.error())) {
      auto kept = keep_rejected_chunk(store, info.path);
      log::error(
          kTarget,
          "[BACKLOG] Meeting {}: the server refused {:.2f}s of audio for good ({}); kept at {}", id,
          static_cast<double>(chunk->samples.size()) / kSampleRate, sent.error().to_string(),
          kept.ok() ? kept->string() : info.path.string());
    } else {
      log::warn(kTarget,
                "[BACKLOG] Meeting {}: upload failed ({}); the rest waits on disk for the next "
                "start-up",
                id, sent.error().to_string());
      return true;  // blocked: the next meeting's turn
    }
  }
  if (stop.stop_requested()) return true;
  // Owed from here: a crash before the answer finalizes it at the next start, not never.
  (void)write_finalize_mark(store);
  auto processed = transcription_->process_audio(id, base_url, finalize_idempotency_key(id));
  if (processed.ok()) {
    log::info(kTarget, "[BACKLOG] Meeting {} finalized", id);
    clear_failed_chunks(store);
  } else if (ends_locally(processed.error())) {
    log::warn(kTarget, "[BACKLOG] Meeting {} cannot be finalized, forgetting it: {}", id,
              processed.error().to_string());
    clear_failed_chunks(store);
  } else {
    log::warn(kTarget,
              "[BACKLOG] Meeting {}: finalizing failed ({}); trying again at the next start-up", id,
              processed.error().to_string());
  }
  return true;
}

}  // namespace app_lib::recording_service

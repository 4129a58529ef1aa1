// ChunkSink: where the audio pipeline hands each chunk it cuts, and the journal of what it has
// not cut yet. ChunkDelivery implements it (chunk_delivery.h); the pipeline's tests use a fake.
// Every call names the RecordingState::generation of the recording it belongs to; calls may
// block (file writes) and come from the pipeline's thread.
#pragma once

#include <cstdint>
#include <span>

#include "services/recording_state.h"

namespace app_lib::recording_service {

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // At the cut, before the chunk goes to the sender: numbers it, stamps it and writes it to the
  // recording's chunk store (it may then travel without its samples).
  virtual void write_ahead(std::uint64_t generation, AudioChunk& chunk) = 0;
  // A chunk that could not be handed to the sender: it waits for a retry pass.
  virtual void keep_chunk(std::uint64_t generation, AudioChunk chunk) = 0;
  // The streaming buffer since the last cut: `restart` begins the journal anew with these
  // samples (after a cut), otherwise they are appended. False when the journal does not hold
  // them (a failed write): the next call should restart it with the whole streaming buffer. A
  // journal that could not be restarted after a cut is removed first, so that what it held
  // (now the cut chunk's audio) is never recovered under that chunk's number.
  virtual bool journal(std::uint64_t generation, std::span<const float> samples, bool restart) = 0;

 protected:
  ChunkSink() = default;
  ChunkSink(const ChunkSink&) = default;
  ChunkSink& operator=(const ChunkSink&) = default;
};

}  // namespace app_lib::recording_service

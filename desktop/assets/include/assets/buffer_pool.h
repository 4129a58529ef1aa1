// Decode buffers for serving: a request's bytes are decoded into a buffer taken from the pool,
// handed out as SharedBytes, and go back to the pool when the last holder lets go (the web
// engine, once it has read the response). Buffers are plain allocations: never zero-filled,
// since every byte handed out was just written by the decoder.
//
// Thread-safety: a BufferPool may be used from any thread at once; SharedBytes may be released
// on any thread, also after the pool is gone (its buffer is then freed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/thread_annotations.h"

namespace assets {

// Read-only bytes with shared ownership; cheap to copy.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const std::uint8_t> data, std::size_t size)
      : data_(std::move(data)), size_(size) {}

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  // The owner of the bytes, for handing them on (the pointer aliases the buffer).
  const std::shared_ptr<const std::uint8_t>& owner() const { return data_; }

 private:
  std::shared_ptr<const std::uint8_t> data_;
  std::size_t size_ = 0;
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // Keeps at most `max_buffers` idle buffers of at most `max_idle_bytes` together.
  static std::shared_ptr<BufferPool> create(std::size_t max_buffers = 8,
                                            std::size_t max_idle_bytes = 16u << 20);

  // A buffer of at least `size` bytes (the smallest idle one that fits, else a new one); its
  // contents are unspecified. Hand it to `share` when filled.
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
  };
  Buffer take(std::size_t size);
  // The first `size` bytes of `buffer` as SharedBytes; the buffer returns to the pool when the
  // last copy goes.
  SharedBytes share(Buffer buffer, std::size_t size);
  // A buffer not shared after all (a failed decode) goes back at once.
  void give_back(Buffer buffer);

  std::size_t idle_buffers() const;
  // Buffers allocated so far (taken without an idle one to reuse).
  std::size_t allocations() const;

 private:
  BufferPool(std::size_t max_buffers, std::size_t max_idle_bytes)
      : max_buffers_(max_buffers), max_idle_bytes_(max_idle_bytes) {}

  const std::size_t max_buffers_;
  const std::size_t max_idle_bytes_;
  mutable base::Mutex mutex_;
  std::vector<Buffer> idle_ GUARDED_BY(mutex_);
  std::size_t idle_bytes_ GUARDED_BY(mutex_) = 0;
  std::size_t allocations_ GUARDED_BY(mutex_) = 0;
};

}  // namespace assets

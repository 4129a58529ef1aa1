#include "assets/buffer_pool.h"

#include <algorithm>

namespace assets {

std::shared_ptr<BufferPool> BufferPool::create(std::size_t max_buffers,
                                               std::size_t max_idle_bytes) {
  return std::shared_ptr<BufferPool>(new BufferPool(max_buffers, max_idle_bytes));
}

BufferPool::Buffer BufferPool::take(std::size_t size) {
  {
    base::MutexLock lock(mutex_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->capacity >= size && (best == idle_.end() || it->capacity < best->capacity)) best = it;
    }
    if (best != idle_.end()) {
      Buffer buffer = std::move(*best);
      idle_.erase(best);
      idle_bytes_ -= buffer.capacity;
      return buffer;
    }
    ++allocations_;
  }
  // At least one byte, so that an empty file still has a valid pointer. Default-initialised:
  // no zero fill.
  const std::size_t capacity = std::max<std::size_t>(size, 1);
  return Buffer{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]), capacity};
}

void BufferPool::give_back(Buffer buffer) {
  if (!buffer.bytes) return;
  base::MutexLock lock(mutex_);
  if (buffer.capacity > max_idle_bytes_) return;
  // Room is made by dropping the smallest idle buffers: large ones are the costly ones to redo.
  while (!idle_.empty() &&
         (idle_.size() >= max_buffers_ || idle_bytes_ + buffer.capacity > max_idle_bytes_)) {
    auto smallest =
        std::min_element(idle_.begin(), idle_.end(),
                         [](const Buffer& a, const Buffer& b) { return a.capacity < b.capacity; });
    if (smallest->capacity > buffer.capacity) return;  // keep the larger ones already idle
    idle_bytes_ -= smallest->capacity;
    idle_.erase(smallest);
  }
  if (idle_.size() >= max_buffers_) return;
  idle_bytes_ += buffer.capacity;
  idle_.push_back(std::move(buffer));
}

SharedBytes BufferPool::share(Buffer buffer, std::size_t size) {
  const std::uint8_t* data = buffer.bytes.get();
  auto holder = std::make_shared<Buffer>(std::move(buffer));
  std::weak_ptr<BufferPool> weak_pool = weak_from_this();
  // The aliasing owner: its last copy returns the buffer (or frees it when the pool is gone).
  std::shared_ptr<const std::uint8_t> owner(data, [holder, weak_pool](const std::uint8_t*) mutable {
    if (auto pool = weak_pool.lock()) pool->give_back(std::move(*holder));
  });
  return SharedBytes(std::move(owner), size);
}

std::size_t BufferPool::idle_buffers() const {
  base::MutexLock lock(mutex_);
  return idle_.size();
}

std::size_t BufferPool::allocations() const {
  base::MutexLock lock(mutex_);
  return allocations_;
}

}  // namespace assets

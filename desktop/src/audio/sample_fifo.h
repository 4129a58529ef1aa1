// A queue of samples that grows at its back and is consumed from its front without moving what
// stays: consuming advances a read offset, and the storage is compacted only once the consumed
// part is at least as large as what is left (each sample is then moved at most once while it is
// held), or freed outright when everything has been consumed. The samples held are contiguous,
// so a reader takes them as one span. Not thread-safe: one owner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace app_lib::audio_processing {

class SampleFifo {
 public:
  std::size_t size() const { return storage_.size() - head_; }
  bool empty() const { return storage_.size() == head_; }
  const float* data() const { return storage_.data() + head_; }
  float* data() { return storage_.data() + head_; }
  std::span<const float> samples() const { return {data(), size()}; }

  void append(std::span<const float> samples) {
    storage_.insert(storage_.end(), samples.begin(), samples.end());
  }
  void append_silence(std::size_t n) { storage_.insert(storage_.end(), n, 0.0f); }
  // Where a producer appends in place (a converter writing its output straight in): what it adds
  // at the end of this vector is the queue's new back. It must not touch what is already there.
  std::vector<float>& back_storage() { return storage_; }

  // Leaves out the first n samples (at most size()).
  void consume(std::size_t n) {
    head_ += std::min(n, size());
    if (head_ == storage_.size()) {
      clear();
    } else if (head_ >= kCompactFrom && head_ >= size()) {
      storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Keeps the first n samples (n below size()), dropping the rest.
  void truncate(std::size_t n) {
    if (n >= size()) return;
    if (n == 0) {
      clear();
      return;
    }
    storage_.resize(head_ + n);
  }
  void clear() {
    storage_.clear();
    head_ = 0;
  }

 private:
  // Below this many consumed samples the front is left in place (a compaction would move less
  // than it saves).
  static constexpr std::size_t kCompactFrom = 4'096;
  std::vector<float> storage_;
  std::size_t head_ = 0;
};

}  // namespace app_lib::audio_processing

// BufferPool: text buffers handed from the thread that is done with them
// back to the thread that fills them, so that a steady stream of texts
// allocates no buffer per text. Both sides move buffers in batches: the
// filler takes from a stash of its own and refills it, when empty, with
// every buffer given back so far under one lock; the giver hands back a
// batch under one lock.
//
// Bounded: the pool holds at most `max_bytes` of buffer capacity, and only
// buffers of at most `max_buffer_bytes` each (larger ones, and those past
// the bound, are freed when given back). Take may be called from one thread
// only (the filler); Give from any.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::platform {

class BufferPool {
 public:
  BufferPool(size_t max_bytes, size_t max_buffer_bytes) : max_bytes_(max_bytes), max_buffer_bytes_(max_buffer_bytes) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty string, with the capacity of a buffer given back when there is
  // one. The filler's thread only.
  std::string Take() {
    if (stash_.empty()) {
      std::lock_guard lock(mu_);
      stash_.swap(given_);
      given_bytes_ = 0;
    }
    if (stash_.empty()) return std::string();
    std::string s = std::move(stash_.back());
    stash_.pop_back();
    s.clear();
    return s;
  }

  // Hands `buffers` back (they are left empty or moved from); keeps what
  // fits the bounds.
  void Give(std::vector<std::string>& buffers) {
    std::lock_guard lock(mu_);
    for (std::string& b : buffers) {
      const size_t capacity = b.capacity();
      // A string without a buffer of its own (short, or moved from) is no
      // use to keep.
      if (capacity <= kInline || capacity > max_buffer_bytes_ || given_bytes_ + capacity > max_bytes_) continue;
      given_bytes_ += capacity;
      given_.push_back(std::move(b));
    }
    buffers.clear();
  }

  // The capacity of the buffers given back and not yet taken into the stash.
  size_t GivenBytes() const {
    std::lock_guard lock(mu_);
    return given_bytes_;
  }

 private:
  static inline const size_t kInline = std::string().capacity();

  const size_t max_bytes_;
  const size_t max_buffer_bytes_;
  mutable std::mutex mu_;
  std::vector<std::string> given_;  // GUARDED_BY(mu_)
  size_t given_bytes_ = 0;          // GUARDED_BY(mu_)
  std::vector<std::string> stash_;  // the filler's
};

}  // namespace kelo::platform

// Ring: a first-in first-out sequence in one buffer, which grows (doubling)
// when it is full and is kept as it is: once it has held its most, pushing
// and popping allocate and free nothing. A deque allocates a block every few
// items and frees it once they are popped, which for a sequence filled on one
// thread and emptied on another means an allocator lock taken by both, item
// after item. Not thread-safe; T must be default-constructible and movable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kelo::platform {

template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The items, oldest first; `i` below size().
  T& operator[](size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  const T& operator[](size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == buf_.size()) Grow();
    T& slot = buf_[(head_ + size_) & (buf_.size() - 1)];
    slot = T{std::forward<Args>(args)...};
    ++size_;
    return slot;
  }
  void push_back(T item) { emplace_back(std::move(item)); }
  // The popped slot is reset to T{} (what it held is destroyed now).
  void pop_front() {
    buf_[head_] = T{};
    head_ = (head_ + 1) & (buf_.size() - 1);
    --size_;
  }
  void pop_back() {
    back() = T{};
    --size_;
  }
  // Takes out the item at `i` (below size()), moving the later ones up.
  void erase(size_t i) {
    for (; i + 1 < size_; ++i) (*this)[i] = std::move((*this)[i + 1]);
    pop_back();
  }
  void clear() {
    while (!empty()) pop_front();
  }
  // The buffer's size in items (a power of two, or 0).
  size_t capacity() const { return buf_.size(); }

 private:
  void Grow() {
    std::vector<T> next(std::max<size_t>(16, buf_.size() * 2));
    for (size_t i = 0; i < size_; ++i) next[i] = std::move((*this)[i]);
    buf_.swap(next);
    head_ = 0;
  }

  std::vector<T> buf_;
  size_t head_ = 0;  // where the oldest item is
  size_t size_ = 0;
};

}  // namespace kelo::platform

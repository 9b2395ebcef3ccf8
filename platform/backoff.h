// Backoff: the pauses of a retry loop. Capped doubling: the first pause is
// `first`, each one after it twice the one before, never more than `cap`;
// a success starts them afresh. A pure value with no clock and no thread of
// its own (the loop sleeps, interruptibly, for what Next returns); one loop
// owns one, so it takes no lock.
#pragma once

#include <algorithm>
#include <chrono>

namespace kelo::platform {

class Backoff {
 public:
  // `first` above `cap` is taken as `cap`.
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
      : first_(std::min(first, cap)), cap_(cap), next_(first_) {}

  // The pause before the next attempt; the one after it doubles, up to the
  // cap.
  std::chrono::milliseconds Next() {
    const std::chrono::milliseconds pause = next_;
    next_ = next_ > cap_ / 2 ? cap_ : next_ * 2;
    return pause;
  }

  // An attempt worked: the next pause is the first one again.
  void Reset() { next_ = first_; }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds cap_;
  std::chrono::milliseconds next_;
};

}  // namespace kelo::platform

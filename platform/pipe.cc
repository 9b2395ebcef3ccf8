/*
 * Passes bytes straight from a blocked writer's memory to readers. Write publishes a pointer and a
 * count, then waits until Read has brought the count to zero, an end is closed or the stop token
 * fires.
 */
#include "platform/pipe.h"

#include <cstring>

namespace kelo::platform {

Error Pipe::Write(std::string_view data, std::stop_token stop) {
  // Taken before mu_ and held for the whole call, so data_ and left_ describe one write at a time.
  std::lock_guard serial(write_mu_);
  std::unique_lock lock(mu_);
  if (reader_closed_ || writer_closed_) return Error(std::string(kClosedPipe));
  if (data.empty()) return Error();
  data_ = data.data();
  left_ = data.size();
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return left_ == 0 || reader_closed_ || writer_closed_; });
  // Recorded before the reset, so a write that was fully taken succeeds even if a close or stop
  // arrived too.
  const bool done = left_ == 0;
  // The bytes belong to the caller, so no reader may see this pointer after the return.
  data_ = nullptr;
  left_ = 0;
  if (done) return Error();
  if (reader_closed_ || writer_closed_) return Error(std::string(kClosedPipe));
  return Error(std::string(kPipeStopped));
}

Result<size_t> Pipe::Read(std::span<char> buf, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return left_ > 0 || reader_closed_ || writer_closed_; });
  // Checked ahead of pending bytes, unlike the writer's close.
  if (reader_closed_) return Error(std::string(kClosedPipe));
  if (left_ > 0) {
    size_t n = std::min(left_, buf.size());
    std::memcpy(buf.data(), data_, n);
    data_ += n;
    left_ -= n;
    if (left_ == 0) cv_.notify_all();
    return n;
  }
  if (writer_closed_) return Error(std::string(kEOF));
  return Error(std::string(kPipeStopped));
}

void Pipe::CloseReader() {
  std::lock_guard lock(mu_);
  reader_closed_ = true;
  cv_.notify_all();
}

void Pipe::CloseWriter() {
  std::lock_guard lock(mu_);
  writer_closed_ = true;
  cv_.notify_all();
}

bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing but the stop or the time can end this wait.
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace kelo::platform

// Pipe: a synchronous in-process byte pipe that holds no data of its own.
//
// A Write returns only when readers have taken all of its bytes; a Read takes
// bytes from one write only, at most the size of its buffer. Writes are
// served one at a time in arrival order. Closing either end wakes every
// blocked call. Blocking calls take a stop token and return when it is
// triggered. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace kelo::platform {

// Error texts of the pipe.
inline constexpr std::string_view kClosedPipe = "io: read/write on closed pipe";
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kPipeStopped = "pipe: stopped";

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Hands `data` to readers and returns once all of it is taken. Errors:
  // kClosedPipe when either end is closed before that, kPipeStopped when
  // `stop` comes first. An empty write returns at once.
  Error Write(std::string_view data, std::stop_token stop = {});

  // Copies up to buf.size() bytes of the current write into buf. Errors:
  // kEOF once the writing end is closed and no write is pending,
  // kClosedPipe after CloseReader, kPipeStopped when `stop` comes first.
  Result<size_t> Read(std::span<char> buf, std::stop_token stop = {});

  void CloseReader();
  void CloseWriter();

 private:
  std::mutex write_mu_;  // serialises writers
  std::mutex mu_;
  std::condition_variable_any cv_;
  const char* data_ = nullptr;  // the pending write's untaken bytes
  size_t left_ = 0;
  bool reader_closed_ = false;
  bool writer_closed_ = false;
};

// The reading end of a Pipe.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Result<size_t> Read(std::span<char> buf, std::stop_token stop = {}) { return p_->Read(buf, stop); }
  void Close() { p_->CloseReader(); }

 private:
  std::shared_ptr<Pipe> p_;
};

// The writing end of a Pipe.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Error Write(std::string_view data, std::stop_token stop = {}) { return p_->Write(data, stop); }
  void Close() { p_->CloseWriter(); }

 private:
  std::shared_ptr<Pipe> p_;
};

// A new pipe's two ends.
inline std::pair<PipeReader, PipeWriter> NewPipe() {
  auto p = std::make_shared<Pipe>();
  return {PipeReader(p), PipeWriter(p)};
}

// Sleeps for `d` unless `stop` is triggered first; returns false when stopped.
bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop);

}  // namespace kelo::platform

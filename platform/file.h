// Reading whole files: regular files only, up to a cap, never blocking.
//
// Every file the agent and its tools read whole (the configuration, the CA
// bundle, certificates, /proc files) goes through ReadRegularFile. The file
// is opened without blocking (O_NONBLOCK), so a FIFO or a device is refused
// instead of waited on, and its size is checked before and while reading, so
// an endless or huge file is refused instead of filling the memory. Safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::platform {

// Why ReadRegularFile gave up. Callers build their own error texts from it;
// Text() is the common form.
struct ReadFailure {
  enum class Step { kOpen, kRead };
  // kOpen when open(2) failed; kRead for everything after it, the refusals
  // included.
  Step step = Step::kOpen;
  // The system's text for the error ("No such file or directory", "Is a
  // directory"), "not a regular file", or "larger than N bytes".
  std::string reason;

  // "open PATH: reason" or "read PATH: reason".
  std::string Text(std::string_view path) const;
};

// The bytes of a file, or why it could not be read.
struct FileContents {
  std::string data;
  std::optional<ReadFailure> failure;

  bool ok() const { return !failure.has_value(); }
};

// Reads the whole of the regular file at `path`, at most `max_bytes` bytes.
// Fails without reading on anything but a regular file (a directory fails
// with the system's "Is a directory"), and on a file that is, or grows,
// larger than `max_bytes`. Files that report size 0 but have content (those
// under /proc) are read to their end, within the cap.
FileContents ReadRegularFile(const std::string& path, size_t max_bytes);

}  // namespace kelo::platform

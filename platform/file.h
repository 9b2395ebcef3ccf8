// Reading whole files: regular files only, up to a cap, never blocking.
//
// Every file the agent and its tools read whole (the configuration, the CA
// bundle, certificates, /proc files) goes through ReadRegularFile. The file
// is opened without blocking (O_NONBLOCK), so a FIFO or a device is refused
// instead of waited on, and its size is checked before and while reading, so
// an endless or huge file is refused instead of filling the memory. Safe for
// concurrent use.
#pragma once

#include <sys/types.h>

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
  // The errno behind `reason`, 0 for the refusals of this package's own.
  int errnum = 0;

  // "open PATH: reason" or "read PATH: reason".
  std::string Text(std::string_view path) const;
};

// The bytes of a file, or why it could not be read.
struct FileContents {
  std::string data;
  std::optional<ReadFailure> failure;
  // The file that was read, as fstat(2) saw the open descriptor (so a file
  // swapped under the path after the read is not the one described): its
  // permission bits (07777) and its owner. Set on success only.
  mode_t mode = 0;
  uid_t owner = 0;

  bool ok() const { return !failure.has_value(); }
};

// Reads the whole of the regular file at `path`, at most `max_bytes` bytes.
// Fails without reading on anything but a regular file (a directory fails
// with the system's "Is a directory"), and on a file that is, or grows,
// larger than `max_bytes`. Files that report size 0 but have content (those
// under /proc) are read to their end, within the cap. With `follow_symlink`
// false, a symbolic link at `path` itself fails the open (ELOOP, "Too many
// levels of symbolic links") instead of being followed.
FileContents ReadRegularFile(const std::string& path, size_t max_bytes, bool follow_symlink = true);

}  // namespace kelo::platform

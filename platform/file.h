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

// Why a folder on the way to a file cannot be trusted by a process that
// writes or reads secrets there as root.
struct UntrustedFolder {
  // The walk itself failed (a missing folder, a path through a regular
  // file, a loop of links): `why` is the system's text ("No such file or
  // directory", "Not a directory", ...). Otherwise `why` says what is unsafe:
  //   folder "/x" is owned by uid 1000, not by the agent's user (uid 0) or root
  //   folder "/x" can be written by other users (mode 0777): allow only its
  //     owner (chmod go-w) or set the sticky bit
  //   symbolic link "/x/y" is owned by uid 1000, not by the agent's user
  //     (uid 0) or root
  bool system = false;
  std::string why;
};

// Checks every folder along `path` as it is given, as sshd's strict modes
// do: from "/" down (a relative path from the working directory, whose own
// folders count too), each folder must be owned by root or by this
// process's effective user, and must not be writable by its group or by
// others unless it has the sticky bit. A symbolic link on the way is checked
// itself (its owner, as above: whoever owns it can point it elsewhere at any
// time) and then the folders it leads to, the same way (a relative target
// from the link's own folder). The last component is not looked at, unless
// `follow_last`: then a link there is checked and followed like the others,
// and what it finally names is left to the caller. Folders are named as they
// are reached, links already resolved ("/srv/real" for a folder reached
// through the link "/var/lib/kelo"). nullopt when everything on the way is
// trusted.
std::optional<UntrustedFolder> CheckFoldersAlong(const std::string& path, bool follow_last);

}  // namespace kelo::platform

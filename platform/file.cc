#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.h"
#include "platform/log.h"

namespace kelo::platform {
namespace {

// An open descriptor, closed when it goes away.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

FileContents Fail(ReadFailure::Step step, std::string reason, int errnum = 0) {
  return FileContents{{}, ReadFailure{step, std::move(reason), errnum}};
}

FileContents FailErrno(ReadFailure::Step step, int errnum) { return Fail(step, ErrnoText(errnum), errnum); }

std::string TooLarge(size_t max_bytes) { return Sprintf("larger than %zu bytes", max_bytes); }

}  // namespace

std::string ReadFailure::Text(std::string_view path) const {
  std::string out = step == Step::kOpen ? "open " : "read ";
  out.append(path).append(": ").append(reason);
  return out;
}

FileContents ReadRegularFile(const std::string& path, size_t max_bytes, bool follow_symlink) {
  using Step = ReadFailure::Step;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. O_NOCTTY: a terminal named by mistake must not become ours.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_symlink ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return FailErrno(Step::kOpen, errno);

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return FailErrno(Step::kRead, errno);
  if (S_ISDIR(st.st_mode)) return FailErrno(Step::kRead, EISDIR);
  if (!S_ISREG(st.st_mode)) return Fail(Step::kRead, "not a regular file");
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return Fail(Step::kRead, TooLarge(max_bytes));
  }

  // The size is only a hint: files under /proc report 0, and a file may
  // grow while it is read. Read to the end, one byte past the cap at most.
  FileContents out;
  out.mode = st.st_mode & 07777;
  out.owner = st.st_uid;
  std::string& data = out.data;
  data.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : std::min<size_t>(4096, max_bytes + 1));
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (have > max_bytes) return Fail(Step::kRead, TooLarge(max_bytes));
      data.resize(std::min(data.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(Step::kRead, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return Fail(Step::kRead, TooLarge(max_bytes));
  data.resize(have);
  return out;
}

}  // namespace kelo::platform

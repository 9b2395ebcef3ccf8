#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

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

namespace {

// The components of `path` that name something, in order ("" and "."
// dropped; ".." kept).
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  for (size_t from = 0; from <= path.size();) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(from, slash - from);
    if (!part.empty() && part != ".") out.emplace_back(part);
    from = slash + 1;
  }
  return out;
}

std::string ChildOf(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string ParentOf(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string NotTrusted(const char* what, const std::string& path, uid_t uid) {
  return Sprintf("%s %s is owned by uid %u, not by the agent's user (uid %u) or root", what, Quote(path).c_str(),
                 static_cast<unsigned>(uid), static_cast<unsigned>(::geteuid()));
}

// What is unsafe about the folder at `path` with status `st`; "" when nothing.
std::string FolderProblem(const std::string& path, const struct stat& st) {
  if (!TrustedOwner(st.st_uid)) return NotTrusted("folder", path, st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "folder " + Quote(path) +
           Sprintf(" can be written by other users (mode %04o): allow only its owner (chmod go-w) or set the "
                   "sticky bit",
                   static_cast<unsigned>(st.st_mode & 07777));
  }
  return {};
}

// The most links one walk follows, as the kernel allows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

}  // namespace

std::optional<UntrustedFolder> CheckFoldersAlong(const std::string& path, bool follow_last) {
  const auto system = [](int errnum) { return UntrustedFolder{true, ErrnoText(errnum)}; };
  std::string full = path;
  if (!path.starts_with("/")) {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return system(errno);
    cwd.resize(cwd.find('\0'));
    full = cwd + "/" + path;
  }
  std::vector<std::string> todo = Components(full);
  std::reverse(todo.begin(), todo.end());  // the next component last
  std::string at = "/";                     // where the walk is: a folder already checked, no links in it
  struct stat st {};
  if (::lstat("/", &st) != 0) return system(errno);
  if (std::string why = FolderProblem("/", st); !why.empty()) return UntrustedFolder{false, why};
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      at = ParentOf(at);
      continue;
    }
    const bool last = todo.empty();
    if (last && !follow_last) return std::nullopt;
    const std::string next = ChildOf(at, name);
    if (::lstat(next.c_str(), &st) != 0) {
      // A missing file at the end is the caller's to report.
      if (last && errno == ENOENT) return std::nullopt;
      return system(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (!TrustedOwner(st.st_uid)) return UntrustedFolder{false, NotTrusted("symbolic link", next, st.st_uid)};
      if (++links > kMaxLinks) return system(ELOOP);
      std::string target(4096, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return system(errno);
      if (static_cast<size_t>(n) >= target.size()) return system(ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      if (target.starts_with("/")) at = "/";
      std::vector<std::string> more = Components(target);
      todo.insert(todo.end(), more.rbegin(), more.rend());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (std::string why = FolderProblem(next, st); !why.empty()) return UntrustedFolder{false, why};
      at = next;
      continue;
    }
    // Something else: the file itself at the end, else a path through it.
    if (last) return std::nullopt;
    return system(ENOTDIR);
  }
  return std::nullopt;
}

}  // namespace kelo::platform

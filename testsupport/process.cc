/*
 * Runs real programs for tests, with their output kept in scratch files, and offers helpers for
 * loopback ports, /proc and log text. A Subprocess owns a TempDir with the files behind its
 * standard streams; its constructor forks and executes, Wait reaps the child and remembers the
 * status, and the output readers reread the files, so they work both during the run and after it.
 * Run combines these steps for a single command. Waits poll against a steady_clock deadline and
 * check at least once, even with a zero timeout. FreePort chooses candidates and leaves testing
 * and holding them to ReservePort.
 */
#include "testsupport/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file.h"

extern char** environ;

namespace kelo::testsupport {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so the string must be
  // writable and holds the real path afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelo-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec, which is dropped here, because an
  // exception leaving a destructor would end the test process.
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::string p = Join(name);
  // `name` may contain folders, as in "a/b.txt". The stream closes on return, so a child started
  // afterwards reads the flushed content.
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string ReadFile(const std::string& path) {
  // Large enough for the built binaries the packaging tests read.
  constexpr size_t kMaxTestFileBytes = size_t{1} << 30;
  return platform::ReadRegularFile(path, kMaxTestFileBytes).data;
}

std::string BinaryPath(const std::string& name) { return std::string(KELO_BINARY_DIR) + "/" + name; }

Subprocess::Subprocess(const std::vector<std::string>& argv, const Options& options) {
  std::string in_path;
  if (options.stdin_text) in_path = dir_.WriteFile("stdin", *options.stdin_text);
  std::string out_path = dir_.Join("stdout"), err_path = dir_.Join("stderr");

  // Build everything the child needs before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a variable named in both unset_env and env ends up set.
  for (const auto& u : options.unset_env) env.erase(u);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These arrays point into env_strings and argv_copy. Both must be complete before the pointers
  // are taken, since growing a vector can move its strings.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  // Without stdin text the child reads end of file at once instead of sharing the test's input.
  // O_CLOEXEC keeps these descriptors out of the executed program, while the dup2 copies at 0, 1
  // and 2 do not carry the flag and stay open.
  int in_fd = in_path.empty() ? open("/dev/null", O_RDONLY | O_CLOEXEC) : open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open child stdio");

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(options.stderr_fd >= 0 ? options.stderr_fd : err_fd, 2);
    // _exit rather than exit, so that the forked copy neither runs the test's exit handlers nor
    // flushes its buffered output a second time.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // A fresh signal mask and default dispositions, whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across execve, so a runner that ignores SIGPIPE would
    // otherwise pass that on to the child.
    signal(SIGPIPE, SIG_DFL);
    // No PATH search takes place, so argv[0] must be a path; a relative one is resolved after the
    // chdir above.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in_fd);
  close(out_fd);
  close(err_fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Subprocess::~Subprocess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled. This body runs before dir_ is destroyed, so the child is gone before
  // its files are.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void Subprocess::Signal(int sig) const {
  // The check matters because kill with pid -1 addresses every process the caller may signal.
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls must answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is passed on as it is; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A zero timeout still makes one waitpid call, so this also reaps a child that has ended and
// stores its status for a later Wait.
bool Subprocess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string Subprocess::Stdout() const { return ReadFile(dir_.Join("stdout")); }
std::string Subprocess::Stderr() const { return ReadFile(dir_.Join("stderr")); }

static bool WaitForText(const Subprocess& p, bool out, const std::string& text,
                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rereading everything finds text that arrived in several writes or before the call. The
    // child's exit is not looked at, so one that ends without printing the text uses up the whole
    // timeout.
    std::string s = out ? p.Stdout() : p.Stderr();
    if (s.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Subprocess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForText(*this, true, text, timeout);
}
bool Subprocess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForText(*this, false, text, timeout);
}

RunResult Run(const std::vector<std::string>& argv, const Subprocess::Options& options,
              std::chrono::milliseconds timeout) {
  Subprocess p(argv, options);
  RunResult r;
  auto st = p.Wait(timeout);
  // On a time-out the output so far is still returned, and p's destructor then kills the child.
  r.status = st ? *st : -1;
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A condition that already holds returns without sleeping. Time is checked only between calls,
  // so a slow `done` can overrun the timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<pid_t> ThreadsNamed(pid_t pid, const std::string& name) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(task, ec)) {
    // The kernel ends comm with a line feed and cuts names to 15 characters, so a longer `name`
    // matches nothing. For a process that is gone the loop has no entries.
    if (ReadFile(e.path().string() + "/comm") == name + "\n") {
      out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
  }
  return out;
}

long VoluntarySwitches(pid_t pid, pid_t tid) {
  const std::string status =
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  // The leading line feed ties the key to the start of a line; without it,
  // nonvoluntary_ctxt_switches could match as well.
  const std::string key = "\nvoluntary_ctxt_switches:";
  const size_t at = status.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

namespace {

// Binds a fresh socket to 127.0.0.1:port (0: any) without SO_REUSEADDR, so
// that anything holding the port, a connection in TIME_WAIT included, makes
// it fail; then leaves 127.0.0.1:port in TIME_WAIT on this side of a
// connection to itself. Returns the port, or -1 when it is taken.
int ReservePort(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  const int one = 1;
  int got = -1;
  // getsockname writes the bound port back into `a`, which the connect below needs when the caller
  // passed 0.
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
      // Set after the bind, so that the bind above still saw every holder:
      // the TIME_WAIT left below then lets a server with SO_REUSEADDR in.
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 && listen(listener, 1) == 0) {
    // From here the port is returned even if the connection to itself fails; it then merely has no
    // TIME_WAIT to hold it.
    got = ntohs(a.sin_port);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // The side that closes first keeps the TIME_WAIT: the port's side.
      if (accepted >= 0) {
        close(accepted);
        char byte;
        (void)read(client, &byte, 1);  // the end of the stream: the port's side has closed
      }
    }
    // Closed only after the read has seen the other end close, so the TIME_WAIT falls on the
    // port's side.
    if (client >= 0) close(client);
  }
  close(listener);
  return got;
}

}  // namespace

int FreePort() {
  // Used when the range cannot be opened. With these values the spans are 10000 to 32767 (22768
  // ports) and 61000 to 65535 (4536), 27304 candidates in all.
  int low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  // Candidates: 10000 up to the range, and above it (below 10000 lie the
  // fixed ports of services).
  std::vector<std::pair<int, int>> spans;
  if (low - 1 >= 10000) spans.push_back({10000, low - 1});
  if (high + 1 <= 65535) spans.push_back({std::max(high + 1, 10000), 65535});
  int count = 0;
  for (const auto& [from, to] : spans) count += to - from + 1;
  if (count > 0) {
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
      // n indexes the spans as if joined: with the default range, 23000 is past the first span's
      // 22768 ports, leaves 232 and gives port 61232.
      int n = static_cast<int>(pick() % static_cast<unsigned>(count));
      for (const auto& [from, to] : spans) {
        if (n <= to - from) {
          if (const int port = ReservePort(from + n); port > 0) return port;
          // The candidate was taken: leave the spans and draw again, as n belongs to this span
          // alone.
          break;
        }
        n -= to - from + 1;
      }
    }
  }
  // The last resort, when the range leaves no candidates or 200 draws failed, is a port the kernel
  // picks.
  return ReservePort(0);
}

int ListenLoopback(int backlog, int* port, int flags) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0, so bind lets the kernel choose and getsockname finds out which.
  // *port is written only on success.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

std::string ReadTlsRecord(int fd) {
  std::string record;
  const auto read_to = [&](size_t size) {
    char buf[4096];
    while (record.size() < size) {
      // Never asks for more than the record still lacks, so bytes of a following record stay
      // unread in the descriptor.
      const ssize_t n = read(fd, buf, std::min(sizeof buf, size - record.size()));
      if (n <= 0) return false;
      record.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  // Bytes 3 and 4 hold the length, high byte first: 0x01 0x2C is 300, so 305 bytes are read in
  // all. The uint8_t casts keep bytes from 0x80 up from turning negative.
  if (read_to(5)) (void)read_to(5 + (size_t{uint8_t(record[3])} << 8 | uint8_t(record[4])));
  return record;
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // This is a real connection, closed at once, so the server under test may see a client that
  // sends nothing.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace kelo::testsupport

namespace kelo::testsupport {

std::string WithoutTimestamps(std::string_view text) {
  // "YYYY/MM/DD HH:MM:SS ": digits and separators at fixed places.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  const auto stamped = [&](std::string_view line) {
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      const char c = line[i];
      // A 'd' in the shape accepts any digit and other characters must match exactly, so
      // 9999/99/99 99:99:99 with its trailing space passes too.
      if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
  };
  std::string out;
  for (size_t from = 0; from < text.size();) {
    size_t nl = text.find('\n', from);
    // Moves past the line feed so that the line keeps it; a last line without one runs to the end
    // of the text. Either way `from` advances and the loop ends.
    nl = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(from, nl - from);
    // Takes off one stamp per line, so a second one right behind it stays.
    if (stamped(line)) line.remove_prefix(kShape.size());
    out.append(line);
    from = nl;
  }
  return out;
}

}  // namespace kelo::testsupport

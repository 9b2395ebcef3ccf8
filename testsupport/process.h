// Test fixtures for running real processes and using scratch folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelo::testsupport {

// A scratch folder under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string Join(const std::string& name) const;
  // Writes `content` to path()/name (creating folders on the way); returns the full path.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The path of a built binary, e.g. BinaryPath("kelo-bot") -> build/kelo-bot.
std::string BinaryPath(const std::string& name);

// A child process with its stdout and stderr captured into files. The child
// is killed (SIGKILL) and reaped when the object goes away if still running.
class Subprocess {
 public:
  struct Options {
    // Extra environment variables (added to, or replacing, the test's own).
    std::map<std::string, std::string> env;
    // Environment variables removed from the child's environment.
    std::vector<std::string> unset_env;
    // When set, the child's stdin reads this text.
    std::optional<std::string> stdin_text;
    // When not negative, the child's stderr is this descriptor (it stays the
    // caller's to close) instead of a captured file; Stderr() is then empty.
    int stderr_fd = -1;
    std::string cwd;
  };

  Subprocess(const std::vector<std::string>& argv, const Options& options);
  explicit Subprocess(const std::vector<std::string>& argv) : Subprocess(argv, Options{}) {}
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the exit up to `timeout`; returns the exit status (128+signal
  // when killed by a signal), or nullopt on time-out (the child keeps running).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  // Everything the child wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Polls Stdout()/Stderr() until `text` appears or `timeout` passes.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to completion (with `timeout`), returning exit status and output.
struct RunResult {
  int status = -1;  // -1 on time-out
  std::string out;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv, const Subprocess::Options& options = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// `text` with the log timestamp ("2027/01/03 07:55:57 ") taken off the start
// of every line that has one: for comparing a program's log lines exactly.
std::string WithoutTimestamps(std::string_view text);

// Checks `done` every 20 ms until it holds (true) or `timeout` passes
// (false). For states a test can only look at, such as a page's figures or
// a file's content; where something signals the event, wait on that.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The threads of process `pid` whose name (comm) is `name`: a process's own
// threads keep the program's name unless they rename themselves, as gRPC's
// do.
std::vector<pid_t> ThreadsNamed(pid_t pid, const std::string& name);

// How often thread `tid` of process `pid` has blocked so far (the
// voluntary_ctxt_switches of its status): each wait it sleeps in counts
// once, so the growth over a stretch counts its wake-ups. -1 when the thread
// is gone.
long VoluntarySwitches(pid_t pid, pid_t tid);

// A TCP port on 127.0.0.1 that is free, and kept out of other hands for the
// minute a test takes to start its server there. It lies outside the range
// the kernel hands out for port 0 and as the source port of outgoing
// connections (ip_local_port_range), so no client connection anywhere on the
// machine takes it; and it is left in TIME_WAIT by a connection of its own,
// so other FreePort calls (of this process or of tests running beside it)
// pass it by. A server that sets SO_REUSEADDR (kelo-broker, the agent's
// diagnostics listener, nats-server) binds it all the same. -1 when none
// was found.
int FreePort();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);

// A TCP listener on 127.0.0.1 at a port the kernel picks, with `backlog`
// and socket(2) `flags` besides SOCK_CLOEXEC (SOCK_NONBLOCK, say): its
// descriptor, the caller's to close, with the port in *port; -1 when any
// step fails.
int ListenLoopback(int backlog, int* port, int flags = 0);

// One whole TLS record read from `fd`: its 5-byte header, then as many bytes
// as the header gives. Shorter when a read fails or the stream ends first.
std::string ReadTlsRecord(int fd);

}  // namespace kelo::testsupport

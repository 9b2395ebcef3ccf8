// Black-box tests of kelo-bot's start-up: files it must read that are not
// plain files or are far too large, and stop signals while start-up hangs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testsupport/process.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::BinaryPath;
using testsupport::Subprocess;
using testsupport::TempDir;

// A configuration that starts: nothing in it is reached before the broker
// client, and the broker is never needed.
std::string GoodConfig(const TempDir& dir) {
  return "kelo_link_client: {host: localhost, port: 1}\n"
         "uploader:\n  log:\n    journal:\n      path: " +
         dir.path() + "\n    upload_topic: t\n";
}

// Each must fail at once with exit status 2 and its message, as the
// configuration and as the CA bundle: before, a FIFO hung for ever, and
// /dev/zero and a sparse file were read until the memory ran out.
TEST(StartUpTest, FilesThatAreNotPlainOrTooLargeFailFast) {
  TempDir dir;
  struct BadFile {
    std::string name;
    std::string config_reason, bundle_reason;
  };
  const BadFile files[] = {
      {"fifo", "not a regular file", "not a regular file"},
      {"zero", "not a regular file", "not a regular file"},
      {"sparse", "larger than 16777216 bytes", "larger than 4194304 bytes"},
  };
  // Every bad file is one name in its own folder, so the same file serves as
  // config.yaml and as the bundle.
  for (const BadFile& f : files) {
    const std::string path = dir.Join(f.name + "/config.yaml");
    ASSERT_EQ(::mkdir(dir.Join(f.name).c_str(), 0755), 0);
    if (f.name == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (f.name == "zero") {
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    } else {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
      ::close(fd);
    }
  }
  dir.WriteFile("good/config.yaml", GoodConfig(dir));

  for (const BadFile& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.Join(f.name + "/config.yaml");
    {
      SCOPED_TRACE("as the configuration");
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = testsupport::Run({BinaryPath("kelo-bot"), "-cp", dir.Join(f.name)}, {}, 30s);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(testsupport::WithoutTimestamps(r.err),
                "fail to read the configuration file: read " + path + ": " + f.config_reason + "\n");
    }
    {
      SCOPED_TRACE("as the CA bundle");
      Subprocess::Options o;
      o.env["SSL_CERT_FILE"] = path;
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = testsupport::Run({BinaryPath("kelo-bot"), "-cp", dir.Join("good")}, o, 30s);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      EXPECT_EQ(r.status, 2);
      EXPECT_TRUE(testsupport::WithoutTimestamps(r.err).ends_with(
          "\nread " + path + ": " + f.bundle_reason +
          " (kelo_link_client.ca_file is empty: the bundle $SSL_CERT_FILE names)\n"))
          << r.err;
    }
  }
}

// The system call a thread is blocked in, as /proc/PID/task/TID/syscall
// shows it: "NR ARG1 ..." ("running" when it is not in one).
std::string BlockedSyscall(pid_t pid) {
  return testsupport::ReadFile("/proc/" + std::to_string(pid) + "/syscall");
}

// Start-up prints the configuration to standard error. When that is a pipe
// nobody reads (a log collector that hangs), the write blocks: a stop signal
// must still end the process, at once and by that signal.
TEST(StartUpTest, StopSignalEndsAStartUpHungOnAFullStandardError) {
  TempDir dir;
  dir.WriteFile("config.yaml", GoodConfig(dir));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Fill the pipe (shrunk to one page), then give its writing end, back
    // in blocking mode, to the agent as its standard error.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string page(4096, 'x');
    while (::write(fds[1], page.data(), page.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);

    Subprocess::Options o;
    o.stderr_fd = fds[1];
    Subprocess agent({BinaryPath("kelo-bot"), "-cp", dir.path()}, o);
    // Wait until its main thread is blocked writing to fd 2 (write is
    // system call 1 on x86-64).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!BlockedSyscall(agent.pid()).starts_with("1 0x2 ") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(BlockedSyscall(agent.pid()).starts_with("1 0x2 ")) << BlockedSyscall(agent.pid());

    const auto t0 = std::chrono::steady_clock::now();
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(5s), 128 + sig);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace kelo

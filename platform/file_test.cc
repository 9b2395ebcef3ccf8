/*
 * Runs ReadRegularFile against real files in a temporary directory and against entries of /dev and
 * /proc. Successful reads are compared by content, refusals by their message and, in the table
 * test, by the step that failed as well.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "testsupport/process.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;

TEST(ReadRegularFile, ReadsOrRefusesByKindAndSize) {
  testsupport::TempDir dir;
  const std::string text = dir.WriteFile("text", "line one\nline two\n");
  const std::string empty = dir.WriteFile("empty", "");
  // 64 and 65 bytes lie on either side of the 64-byte cap that the loop below passes.
  const std::string exact = dir.WriteFile("exact", std::string(64, 'x'));
  const std::string over = dir.WriteFile("over", std::string(65, 'x'));
  const std::string fifo = dir.Join("fifo");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would wait on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir.Join("sparse");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the size without writing data, so the early size check is met without using 3 GiB of
    // disk. The off_t operand keeps the shift from overflowing int.
    ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);  // 3 GiB of holes
    ::close(fd);
  }

  struct Case {
    std::string name, path;
    std::string want_data;  // when it reads
    std::string want_error;  // Text(path) when it does not
  };
  const Case cases[] = {
      {"regular", text, "line one\nline two\n", ""},
      {"empty", empty, "", ""},
      {"exactly the cap", exact, std::string(64, 'x'), ""},
      {"one byte over the cap", over, "", "read " + over + ": larger than 64 bytes"},
      {"sparse and huge", sparse, "", "read " + sparse + ": larger than 64 bytes"},
      {"missing", dir.Join("missing"), "", "open " + dir.Join("missing") + ": No such file or directory"},
      {"directory", dir.path(), "", "read " + dir.path() + ": Is a directory"},
      {"FIFO without a writer", fifo, "", "read " + fifo + ": not a regular file"},
      {"endless device", "/dev/zero", "", "read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each read must come back at once: none may wait for a writer or read
    // without end.
    auto pending = std::async(std::launch::async, [&] { return ReadRegularFile(c.path, 64); });
    // std::launch::async matters here: a deferred task would report deferred, never ready.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const FileContents got = pending.get();
    if (c.want_error.empty()) {
      // The message is only evaluated when the check fails, and then `failure` is set.
      EXPECT_TRUE(got.ok()) << got.failure->Text(c.path);
      EXPECT_EQ(got.data, c.want_data);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure->Text(c.path), c.want_error);
      // The directory and the FIFO expect kRead because they open successfully and are refused
      // only after fstat.
      EXPECT_EQ(got.failure->step, c.want_error.starts_with("open") ? ReadFailure::Step::kOpen
                                                                     : ReadFailure::Step::kRead);
    }
  }
}

// Files under /proc report a size of 0; their content is read all the same,
// and still within the cap.
TEST(ReadRegularFile, ReadsProcFilesThatReportNoSize) {
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  // Guards the premise: with a nonzero size this test would not exercise the path it is meant for.
  ASSERT_EQ(st.st_size, 0);

  const FileContents status = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok()) << status.failure->Text("/proc/self/status");
  EXPECT_TRUE(status.data.starts_with("Name:\t")) << status.data;
  // The read runs inside this process, so /proc/self describes the same pid that getpid returns.
  EXPECT_NE(status.data.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);

  // A reported size of 0 passes the early check, so only the count kept while reading can refuse.
  // The buffer starts at 17 bytes, one past the cap, and filling it triggers the error.
  const FileContents capped = ReadRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.failure->reason, "larger than 16 bytes");
}

}  // namespace
}  // namespace kelo::platform

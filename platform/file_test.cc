/*
 * Tests ReadRegularFile and CheckFoldersAlong against real files, FIFOs, links and folders, mostly
 * built in a temporary folder, with a few fixed system paths under /proc and /dev. Two of the
 * tests are tables: each row names a path and the expected outcome, and one loop runs the call and
 * compares the error text as well as success. Ownership rows need root, because only root can give
 * files away; without it they are passed over and the test still succeeds.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;

// The cap is 64 bytes for every row, so the 64-byte and 65-byte files stand on either side of it:
// the first must read whole, the second must be refused.
TEST(ReadRegularFile, ReadsOrRefusesByKindAndSize) {
  testsupport::TempDir dir;
  const std::string text = dir.WriteFile("text", "line one\nline two\n");
  const std::string empty = dir.WriteFile("empty", "");
  const std::string exact = dir.WriteFile("exact", std::string(64, 'x'));
  const std::string over = dir.WriteFile("over", std::string(65, 'x'));
  const std::string fifo = dir.Join("fifo");
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would wait
  // forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir.Join("sparse");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the size without writing data, so the file looks huge but takes almost no disk space.
    // The cast comes before the shift because 3 << 30 is 3221225472, too large for a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);  // 3 GiB of holes
    ::close(fd);
  }

  struct Case {
    std::string name, path;
    std::string want_data;  // when it reads
    // Also selects the branch below: empty means the read must succeed, which is how the empty
    // file's row, with no data either, differs from a failure.
    std::string want_error;  // Text(path) when it does not
  };
  // A directory can be opened for reading, so its error belongs to the read step; only the missing
  // file fails in the open step.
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
    // Ten seconds is an upper limit, not a delay: wait_for returns as soon as the read ends.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const FileContents got = pending.get();
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so failure is not
      // dereferenced after a successful read.
      EXPECT_TRUE(got.ok()) << got.failure->Text(c.path);
      EXPECT_EQ(got.data, c.want_data);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure->Text(c.path), c.want_error);
      // The step is derived from the first word of the expected text: "open ..." stands for kOpen,
      // anything else for kRead.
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
  // Checks the premise first: if the kernel reported a real size here, the reads below would not
  // exercise the size 0 case.
  ASSERT_EQ(st.st_size, 0);

  const FileContents status = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok()) << status.failure->Text("/proc/self/status");
  EXPECT_TRUE(status.data.starts_with("Name:\t")) << status.data;
  // The newline in front keeps "PPid:" from matching, and the one behind keeps pid 12 from
  // matching 123.
  EXPECT_NE(status.data.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);

  // The reported size of 0 passes any check made beforehand, so this refusal can come only from
  // counting while reading.
  const FileContents capped = ReadRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.failure->reason, "larger than 16 bytes");
}

// Folders along a path, as sshd's strict modes check them: every folder from
// "/" down, every link on the way (whoever owns one can point it anywhere)
// and the folders it leads to. The cases that need another user's files run
// as root only.
TEST(CheckFoldersAlong, ChecksEveryFolderAndLinkOnTheWay) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  const std::string uid = std::to_string(::geteuid());
  // Spells out the number in kNobody, so the two must change together.
  const std::string owned = " is owned by uid 65534, not by the agent's user (uid " + uid + ") or root";
  const std::string writable = " can be written by other users (mode 0777): allow only its owner (chmod go-w) or "
                               "set the sticky bit";
  struct Case {
    std::string name;
    bool needs_root;
    // Prepares folder `top`, which holds the folders "safe" (0755) and
    // "open" (0777) and the file "safe/file".
    std::function<void(const std::string& top)> plant;
    std::string path;  // under top
    bool follow_last;
    std::string want;  // "" for none; "!" marks the system's text; %t is top
  };
  // Uses lchown because chown would follow the link and change its target. The default owner 0
  // leaves the link with the user running the test. A failed ASSERT here leaves only the lambda,
  // not the test.
  const auto link = [](const std::string& target, const std::string& at, uid_t owner = 0) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    if (owner != 0) {
      ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
    }
  };
  // Several rows name files that do not exist, such as "open/file": the folder before them decides
  // the result. In the relative link row, "../open/sub" starts from "safe", climbs to top and
  // enters "open", which is reported before the absent "sub" matters.
  const std::vector<Case> cases = {
      {"plain folders", false, [](auto&) {}, "safe/file", false, ""},
      {"plain folders, the file followed", false, [](auto&) {}, "safe/file", true, ""},
      {"a missing file at the end", false, [](auto&) {}, "safe/none", true, ""},
      {"a folder everyone can write", false, [](auto&) {}, "open/file", false, "folder \"%t/open\"" + writable},
      {"a folder its group can write", false, [](auto& top) { ASSERT_EQ(::chmod((top + "/safe").c_str(), 0775), 0); },
       "safe/file", false, "folder \"%t/safe\" can be written by other users (mode 0775)"},
      {"a sticky folder everyone can write", false,
       [](auto& top) { ASSERT_EQ(::chmod((top + "/open").c_str(), 01777), 0); }, "open/file", false, ""},
      {"another user's folder", true,
       [](auto& top) { ASSERT_EQ(::chown((top + "/safe").c_str(), kNobody, kNobody), 0); }, "safe/file", false,
       "folder \"%t/safe\"" + owned},
      {"another user's link to a safe folder", true, [&](auto& top) { link(top + "/safe", top + "/l", kNobody); },
       "l/file", false, "symbolic link \"%t/l\"" + owned},
      {"a trusted link to a safe folder", false, [&](auto& top) { link(top + "/safe", top + "/l"); }, "l/file", false,
       ""},
      {"a trusted link to another user's folder", true,
       [&](auto& top) {
         // The link itself stays with root, so only a check of the folder behind it can produce
         // the expected error.
         ASSERT_EQ(::mkdir((top + "/theirs").c_str(), 0755), 0);
         ASSERT_EQ(::chown((top + "/theirs").c_str(), kNobody, kNobody), 0);
         link(top + "/theirs", top + "/l");
       },
       "l/file", false, "folder \"%t/theirs\"" + owned},
      {"a relative link that climbs into an open folder", false,
       [&](auto& top) { link("../open/sub", top + "/safe/l"); }, "safe/l/file", false, "folder \"%t/open\"" + writable},
      {"a link at the end, followed", false, [&](auto& top) { link(top + "/open/file", top + "/safe/key"); },
       "safe/key", true, "folder \"%t/open\"" + writable},
      {"a link at the end, not looked at", false, [&](auto& top) { link(top + "/open/file", top + "/safe/key"); },
       "safe/key", false, ""},
      {"another user's link at the end", true, [&](auto& top) { link("file", top + "/safe/key", kNobody); },
       "safe/key", true, "symbolic link \"%t/safe/key\"" + owned},
      {"a loop of links", false,
       [&](auto& top) {
         // Each link names the other, relative to "safe", so resolving l1 leads to l2 and back
         // without end.
         link("l2", top + "/safe/l1");
         link("l1", top + "/safe/l2");
       },
       "safe/l1/file", false, "!Too many levels of symbolic links"},
      {"a missing folder", false, [](auto&) {}, "none/file", false, "!No such file or directory"},
      {"a path through a file", false, [](auto&) {}, "safe/file/x", false, "!Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    // A new folder for each row, since the plant steps change modes and owners that would spoil
    // later rows.
    testsupport::TempDir dir;
    const std::string top = dir.path();
    ASSERT_EQ(::mkdir((top + "/safe").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/open").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((top + "/open").c_str(), 0777), 0);  // whatever the umask
    dir.WriteFile("safe/file", "x");
    c.plant(top);
    // Fatal failures inside plant return only from the lambda, so they are picked up here before a
    // half-prepared folder is checked.
    if (HasFatalFailure()) return;
    std::string want = c.want;
    // The search restarts from the beginning after each replacement, so top must not contain "%t"
    // itself.
    for (size_t at; (at = want.find("%t")) != std::string::npos;) want.replace(at, 2, top);
    // The folders above top are checked too, so the temporary folder must lie under trusted
    // parents; a sticky /tmp owned by root passes.
    const std::optional<UntrustedFolder> got = CheckFoldersAlong(top + "/" + c.path, c.follow_last);
    if (want.empty()) {
      EXPECT_FALSE(got) << got->why;
      continue;
    }
    // Must be fatal, because the lines below dereference got.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->system, want[0] == '!');
    if (want[0] == '!') want.erase(0, 1);
    // Compares only the beginning, which lets the 0775 row leave out the advice that follows the
    // mode.
    EXPECT_TRUE(got->why.starts_with(want)) << got->why << "\nwant: " << want;
  }
}

}  // namespace
}  // namespace kelo::platform

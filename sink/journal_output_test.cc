// The -journal output against the real systemd-journal-remote: what it
// writes is held until the journal has it (across the child's rotation of
// its file), the keys it makes of what it writes are the keys of what the
// journal stores, and a second output on the folder knows all of it as
// repeats.
#include "sink/journal_output.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "sink/format.h"
#include "testsupport/process.h"

namespace kelo::sink {
namespace {

using namespace std::chrono_literals;

constexpr char kBoot[] = "0123456789abcdef0123456789abcdef";

// The export text of an entry of these fields (a MESSAGE among them).
std::string Export(std::vector<std::pair<std::string, std::string>> fields, uint64_t realtime = 1765800000000000) {
  protocol::PayloadEntry e;
  e.fields = std::move(fields);
  e.cursor = std::string("s=5;i=1;b=") + kBoot + ";m=2;t=3;x=4";
  e.realtime_usec = realtime;
  e.monotonic_usec = 77;
  std::string out;
  const ExportOutcome outcome = AppendExport(e, out);
  EXPECT_EQ(outcome.unstorable, "");
  return out;
}

// Bounds a wait on the output: its stop comes after 20 s.
struct Deadline {
  std::stop_source stop;
  std::jthread timer{[this](std::stop_token t) {
    if (platform::SleepFor(20s, t)) stop.request_stop();
  }};
};

struct Opened {
  std::vector<std::string> log;
  std::atomic<bool> child_ended{false};
  std::unique_ptr<JournalOutput> out;
};

void Open(const std::string& dir, Opened& o, std::stop_token stop, size_t quick_read_back = 8192) {
  auto opened = JournalOutput::Open(
      {.dir = dir, .quick_read_back = quick_read_back}, [&o] { o.child_ended = true; },
      [&o](std::string_view line) { o.log.emplace_back(line); }, stop);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  o.out = std::move(opened).value();
}

TEST(JournalOutputTest, HoldsEachEntryUntilStoredAndKnowsWhatTheFolderHolds) {
  signal(SIGPIPE, SIG_IGN);  // as kelo-sink: a child gone is a failed write
  testsupport::TempDir dir;
  const std::string big(10000, 'z');  // stored compressed, digested where it lies
  std::vector<std::string> texts = {
      Export({{"MESSAGE", "plain"}, {"_HOSTNAME", "h"}, {"_MACHINE_ID", kBoot}}),
      Export({{"MESSAGE", "binary"}, {"CONTROL", std::string("two\nlines\0nul\x01", 14)}}),
      Export({{"MESSAGE", "long"}, {"BIG", big}}),
      Export({{"MESSAGE", "upper-case boot id"}, {"_BOOT_ID", "0123456789ABCDEF0123456789ABCDEF"}}),
      Export({{"MESSAGE", "boot id from the cursor"}, {"_BOOT_ID", "xyz"}}),
      Export({{"MESSAGE", "empty and ="}, {"EMPTY", ""}, {"EQ", "a=b=c"}, {"UTF8", "caf\xc3\xa9"}}),
      Export({{"MESSAGE", "plain"}, {"_HOSTNAME", "h"}, {"_MACHINE_ID", kBoot}}, 1765800000000001),
  };
  // Entries of many field names fill the file's field table: the child
  // rotates the file, and the follower goes on in the new one.
  const auto wide = [](int which) {
    std::vector<std::pair<std::string, std::string>> fields = {{"MESSAGE", "wide " + std::to_string(which)}};
    for (int i = 0; i < 1000; ++i) fields.emplace_back(platform::Sprintf("W%d_%04d", which, i), "v");
    return Export(fields, 1765800000000100 + which);
  };
  texts.push_back(wide(1));
  texts.push_back(wide(2));
  texts.push_back(Export({{"MESSAGE", "after the rotation"}}, 1765800000000200));
  Deadline deadline;
  {
    Opened o;
    Open(dir.path(), o, deadline.stop.get_token());
    if (HasFatalFailure()) return;
    uint64_t first = 1;
    for (const std::string& text : texts) {
      ASSERT_FALSE(o.out->Holds(text)) << text;
      ASSERT_TRUE(o.out->Write(text, first++).ok());
      EXPECT_TRUE(o.out->Holds(text)) << "written, on its way: a repeat";
    }
    EXPECT_TRUE(o.out->AwaitAllStored(deadline.stop.get_token()));
    EXPECT_EQ(o.out->HeldFrom(), 0u);
    EXPECT_EQ(o.out->Stored(), texts.size());
    EXPECT_EQ(o.out->unmatched(), 0u);
    bool rotated = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      rotated = rotated || e.path().filename().string().rfind("remote@", 0) == 0;
    }
    EXPECT_TRUE(rotated) << "the wide entries were to make the child rotate its file";
    ASSERT_GE(o.log.size(), 2u);
    EXPECT_EQ(o.log[0].substr(0, 28), "read back the newest 0 entri") << o.log[0];
  }
  // Read back two before the start and the rest after: the oldest entry,
  // coming first, waits for the rest, and is a repeat.
  {
    Opened later;
    Open(dir.path(), later, deadline.stop.get_token(), 2);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(later.out->Holds(texts[0]));
    EXPECT_FALSE(later.out->Holds(Export({{"MESSAGE", "new"}})));
    EXPECT_NE(later.log[0].find("read back the newest 2 entries"), std::string::npos) << later.log[0];
  }
  // A second output on the folder: everything read back is a repeat.
  Opened again;
  Open(dir.path(), again, deadline.stop.get_token());
  if (HasFatalFailure()) return;
  for (const std::string& text : texts) EXPECT_TRUE(again.out->Holds(text)) << text;
  EXPECT_FALSE(again.out->Holds(Export({{"MESSAGE", "new"}})));
  EXPECT_NE(again.log[0].find("read back the newest 10 entries"), std::string::npos) << again.log[0];

  // Its child killed: what is written after is held, never stored, and the
  // end is told.
  const std::string started = again.log.back();
  const size_t at = started.find("(process ");
  ASSERT_NE(at, std::string::npos) << started;
  ASSERT_EQ(::kill(std::stoi(started.substr(at + 9)), SIGKILL), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return again.child_ended.load(); }, 10s));
  EXPECT_TRUE(again.out->child_ended());
  EXPECT_EQ(again.out->child_status(), "was killed by SIGKILL");
  const std::string lost = Export({{"MESSAGE", "lost in the pipe"}});
  ASSERT_FALSE(again.out->Holds(lost));
  EXPECT_TRUE(again.out->Write(lost, 9).ok());
  EXPECT_EQ(again.out->HeldFrom(), 9u);
}

}  // namespace
}  // namespace kelo::sink

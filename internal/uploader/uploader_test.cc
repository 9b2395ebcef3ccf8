/*
 * Runs a LogUploader against journals written to temporary directories, with a fake publish
 * function in place of the broker. A typical test writes entries, builds the uploader, runs Start
 * on another thread, waits until the fake has recorded enough successes, then calls Stop and
 * collects Start's result. The uploader's publisher thread calls the fake while the test thread
 * reads its records, so the records are kept under a mutex. Order, pace and retries are judged
 * from the payloads and steady-clock times recorded there, with a few milliseconds of slack.
 */
#include "internal/uploader/uploader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testsupport/journal_fixture.h"
#include "testsupport/process.h"

namespace kelo::uploader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A broker stand-in: records every attempt, answers from a script of
// statuses (then OK), and can be slowed down.
class FakeBroker {
 public:
  struct Attempt {
    std::string topic, payload;
    Clock::time_point at;
    bool ok;
  };

  PublishFunc Func() {
    // Captures this, so the broker must outlive the uploader that holds the function; tests
    // declare the broker first so that it is destroyed last.
    return [this](const protocol::Message& m) {
      // Sleeps before taking the lock, so a slow publish does not block a test that is reading the
      // attempts.
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      std::lock_guard lock(mu_);
      grpc::Status st = grpc::Status::OK;
      if (!script_.empty()) {
        st = script_.front();
        script_.erase(script_.begin());
      }
      // The time is taken after the delay, so it marks the end of a slowed call, not its start.
      // Failed attempts are recorded too.
      attempts_.push_back({m.topic(), m.payload(), Clock::now(), st.ok()});
      cv_.notify_all();
      return st;
    };
  }
  // Takes no lock, as does SetDelay: call both before Start, while no publisher thread is running.
  void Script(std::vector<grpc::Status> s) { script_ = std::move(s); }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }

  // Waits until `n` publishes succeeded; returns them.
  std::vector<Attempt> WaitForPublished(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    // On a timeout the shorter list is returned rather than an error, so callers must check the
    // size. The count covers the broker's whole life, not just what arrived since the last wait.
    cv_.wait_for(lock, timeout, [&] { return Published().size() >= n; });
    return Published();
  }
  std::vector<Attempt> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  // The caller must hold mu_, which is not recursive.
  std::vector<Attempt> Published() const {
    std::vector<Attempt> out;
    for (const auto& a : attempts_)
      if (a.ok) out.push_back(a);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Attempt> attempts_;
  std::vector<grpc::Status> script_;
  std::chrono::milliseconds delay_{0};
};

class UploaderTest : public ::testing::Test {
 protected:
  config::LogUploader Settings(int64_t max_batch) {
    config::LogUploader s;
    s.Journal.Path = dir_.path();
    // Becomes the capacity of the bus. The pace stays unset here, which means 10 messages a
    // second, or 100 ms between attempts.
    s.Window.MaxBatch = max_batch;
    s.UploadTopic = "logs";
    return s;
  }

  void WriteEntries(const std::vector<std::string>& messages) {
    std::vector<testsupport::JournalFixtureEntry> entries;
    for (const auto& m : messages) entries.push_back({{"MESSAGE", m}});
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(testsupport::WriteJournal(dir_.path(), entries).ok());
  }

  // Starts `u` in its own thread; the future holds Start's result.
  std::future<platform::Error> StartAsync(LogUploader& u) {
    // With launch::async the future's destructor waits for Start to return, so Stop has to be
    // called before the future goes away.
    return std::async(std::launch::async, [&u] { return u.Start(); });
  }

  testsupport::TempDir dir_;
  FakeBroker broker_;
};

std::string MessageOf(const std::string& payload) {
  auto pos = payload.find("\"MESSAGE\":\"");
  if (pos == std::string::npos) return "";
  // 11 is the length of the searched text, from the quote before MESSAGE to the quote that opens
  // the value. The value ends at the next quote, so this suits messages without quotes in them.
  pos += 11;
  return payload.substr(pos, payload.find('"', pos) - pos);
}

TEST_F(UploaderTest, NegativeMaxBatchFailsToBuild) {
  auto u = NewLogUploader(Settings(-1), broker_.Func());
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "invalid max_batch -1: must not be negative");
}

TEST_F(UploaderTest, PaceSpacesMessages) {
  std::vector<std::string> msgs;
  // Eleven messages give ten gaps to measure.
  for (int i = 0; i < 11; ++i) msgs.push_back("p" + std::to_string(i));
  WriteEntries(msgs);
  struct Case {
    const char* name;
    std::optional<int64_t> messages_per_second;  // nullopt: left unset
    std::chrono::milliseconds spacing;
  } cases[] = {
      {"unset", std::nullopt, 100ms},
      {"zero", 0, 100ms},
      {"fifty", 50, 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh broker for each case, since the same journal is read again from its start and old
    // attempts would count towards the wait.
    FakeBroker broker;
    auto s = Settings(100);
    if (c.messages_per_second) s.Window.MessagesPerSecond = *c.messages_per_second;
    auto u = NewLogUploader(s, broker.Func()).value();
    auto started = StartAsync(*u);
    auto got = broker.WaitForPublished(msgs.size());
    (void)u->Stop();
    (void)started.get();
    // Checked only after Stop and get, so that a failure here returns with no follow loop still
    // running.
    ASSERT_EQ(got.size(), msgs.size());
    // Never closer than the spacing (less a little for the clock reads
    // around the fake's lock), and not held back much beyond it: 10 gaps
    // within 3 spacings each.
    for (size_t i = 1; i < got.size(); ++i) {
      EXPECT_GE(got[i].at - got[i - 1].at, c.spacing - 2ms) << i;
    }
    // The limit is 3 s at 100 ms spacing and 600 ms at 20 ms.
    EXPECT_LT(got.back().at - got.front().at, 30 * c.spacing);
  }

  auto s = Settings(100);
  s.Window.MessagesPerSecond = -5;
  auto u = NewLogUploader(s, broker_.Func());
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "invalid messages_per_second -5: must not be negative");
}

TEST_F(UploaderTest, MessageAfterAQuietSpellIsNotHeldBack) {
  // One message a second: a pace kept as ticks would hold the second entry
  // for up to a second; kept as a spacing it goes as soon as it is read.
  WriteEntries({"first"});
  auto s = Settings(10);
  s.Window.MessagesPerSecond = 1;
  auto u = NewLogUploader(s, broker_.Func()).value();
  auto started = StartAsync(*u);
  ASSERT_EQ(broker_.WaitForPublished(1).size(), 1u);
  // Longer than the 1 s spacing, so the next attempt is already allowed when the second entry is
  // written.
  std::this_thread::sleep_for(1500ms);
  WriteEntries({"second"});
  const auto written = Clock::now();
  auto got = broker_.WaitForPublished(2);
  (void)u->Stop();
  (void)started.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(MessageOf(got[1].payload), "second");
  // Ticks counted from the first message would next fall about 2 s after it, some 500 ms after
  // this write, so a ticking pace would miss the limit.
  EXPECT_LT(got[1].at - written, 500ms);
}

TEST_F(UploaderTest, UnopenableJournalFailsStart) {
  auto s = Settings(1);
  // A plain file where a directory is expected makes the open fail, so Start returns at once and
  // can run in the test's own thread.
  s.Journal.Path = dir_.WriteFile("plain-file", "x");
  auto u = NewLogUploader(s, broker_.Func());
  ASSERT_TRUE(u.ok());
  platform::Error err = u.value()->Start();
  EXPECT_TRUE(err.text().starts_with("failed to create journal reader: failed to open journal in directory "))
      << err.text();
  // Stop must also succeed when Start never got a journal open.
  EXPECT_TRUE(u.value()->Stop().ok());
}

TEST_F(UploaderTest, EntriesArriveInOrderThenStopEndsEverything) {
  WriteEntries({"one", "two", "three"});
  auto u = NewLogUploader(Settings(10), broker_.Func()).value();
  // Capture starts before the pipeline does, and the exact comparison at the end fails if the
  // closing line is missing, repeated or joined by other output.
  testing::internal::CaptureStdout();
  auto started = StartAsync(*u);
  auto got = broker_.WaitForPublished(3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> msgs;
  for (const auto& a : got) {
    EXPECT_EQ(a.topic, "logs");
    EXPECT_TRUE(a.payload.starts_with("{\"Fields\":{")) << a.payload;
    msgs.push_back(MessageOf(a.payload));
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"one", "two", "three"}));
  // The pump paces chunks at least 100 ms apart.
  EXPECT_GE(got[2].at - got[1].at, 95ms);

  // Entries appended while following arrive too.
  WriteEntries({"four"});
  // Four in total: the three earlier messages are still counted.
  got = broker_.WaitForPublished(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(MessageOf(got[3].payload), "four");

  // A stop while idle ends the follow loop promptly.
  auto t0 = Clock::now();
  EXPECT_TRUE(u->Stop().ok());
  ASSERT_EQ(started.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(started.get().text(), "Timeout expired");
  EXPECT_LT(Clock::now() - t0, 500ms);
  u.reset();  // joins the pump and the publisher
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "close journal follower pipe\n");
}

TEST_F(UploaderTest, EntryOverChunkSizeComesInTwoMessages) {
  // Work out the envelope size from a short entry, then size the long one so
  // that its text is exactly 70,000 bytes.
  WriteEntries({"x"});
  auto probe = NewLogUploader(Settings(4), broker_.Func()).value();
  auto probe_started = StartAsync(*probe);
  auto first = broker_.WaitForPublished(1);
  ASSERT_EQ(first.size(), 1u);
  (void)probe->Stop();
  (void)probe_started.get();
  // The long message is sized from this, which holds as long as the text around the message has
  // the same length in both entries.
  const size_t envelope = first[0].payload.size() - 1;  // without the message "x"

  // A second directory and broker keep the probe's entry and message out of the counts below.
  testsupport::TempDir dir2;
  std::vector<testsupport::JournalFixtureEntry> entries = {
      {{"MESSAGE", std::string(70000 - envelope, 'm')}}};
  ASSERT_TRUE(testsupport::WriteJournal(dir2.path(), entries).ok());
  FakeBroker broker2;
  auto s = Settings(4);
  s.Journal.Path = dir2.path();
  auto u = NewLogUploader(s, broker2.Func()).value();
  auto started = StartAsync(*u);
  auto got = broker2.WaitForPublished(2);
  (void)u->Stop();
  (void)started.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload.size(), 65536u);
  // 70,000 - 65,536 = 4,464 bytes are left for the second chunk, which is paced like any other
  // message.
  EXPECT_EQ(got[1].payload.size(), 4464u);
  EXPECT_GE(got[1].at - got[0].at, 95ms);
}

TEST_F(UploaderTest, FullBusHoldsTheFollowerBackInsteadOfDropping) {
  std::vector<std::string> msgs;
  for (int i = 0; i < 8; ++i) msgs.push_back("m" + std::to_string(i));
  WriteEntries(msgs);
  // 0 hands each chunk straight over and 1 holds a single chunk, so eight entries cannot fit in
  // either.
  for (int64_t max_batch : {0, 1}) {
    SCOPED_TRACE(max_batch);
    FakeBroker slow;
    slow.SetDelay(250ms);  // slower than the pump: the bus fills up
    auto u = NewLogUploader(Settings(max_batch), slow.Func()).value();
    auto started = StartAsync(*u);
    // Eight calls of 250 ms take about 2 s, well within the timeout.
    auto got = slow.WaitForPublished(8, 20s);
    (void)u->Stop();
    (void)started.get();
    ASSERT_EQ(got.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(MessageOf(got[i].payload), msgs[i]);
  }
}

TEST_F(UploaderTest, TransientFailuresAreRetriedInOrderOthersDropped) {
  WriteEntries({"a", "b", "c"});
  broker_.Script({
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
      grpc::Status::OK,                                         // "a" on the third try
      grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad"),  // "b" dropped
  });
  auto u = NewLogUploader(Settings(10), broker_.Func()).value();
  auto started = StartAsync(*u);
  auto got = broker_.WaitForPublished(2);
  (void)u->Stop();
  (void)started.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(MessageOf(got[0].payload), "a");
  EXPECT_EQ(MessageOf(got[1].payload), "c");
  auto attempts = broker_.Attempts();
  // Three tries for "a", one for "b" and one for "c", which gets OK because the script has run
  // out.
  ASSERT_EQ(attempts.size(), 5u);
  // The pauses between tries double: 100 ms, then 200 ms.
  EXPECT_GE(attempts[1].at - attempts[0].at, 95ms);
  // This is the check that shows the doubling: the default 100 ms spacing alone would satisfy the
  // one before it.
  EXPECT_GE(attempts[2].at - attempts[1].at, 195ms);
  // Stop has waited for the publisher to end, so the counters no longer change.
  EXPECT_EQ(u->counters().Retries.load(), 2u);
  EXPECT_EQ(u->counters().ChunksDropped.load(), 1u);
  EXPECT_EQ(u->counters().ChunksPublished.load(), 2u);
}

TEST_F(UploaderTest, StopDuringRetriesEndsPromptly) {
  WriteEntries({"a"});
  // Far more failures than the test uses up, so the retries cannot end through a success.
  std::vector<grpc::Status> down(100, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  broker_.Script(down);
  auto u = NewLogUploader(Settings(10), broker_.Func()).value();
  auto started = StartAsync(*u);
  while (broker_.Attempts().size() < 3) std::this_thread::sleep_for(10ms);
  auto t0 = Clock::now();
  (void)u->Stop();
  (void)started.get();
  // The destructor joins the publisher and the reporter, so their ending falls within the measured
  // time too.
  u.reset();
  EXPECT_LT(Clock::now() - t0, 1s);
}

}  // namespace
}  // namespace kelo::uploader

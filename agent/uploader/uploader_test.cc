#include "agent/uploader/uploader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "testsupport/journal_fixture.h"
#include "testsupport/process.h"

namespace kelo::uploader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::PayloadString;

// A stream for links that have none: every call fails.
class NoStream final : public pubsub::PublishStream {
 public:
  bool Write(const protocol::PublishRequest&) override { return false; }
  bool Read(protocol::PublishAck*) override { return false; }
  void Cancel() override {}
  grpc::Status Finish() override { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no stream here"); }
};

// A link whose unary calls go to a function; the uploader here publishes
// unary only, so opening a stream is a fault.
class FuncLink final : public pubsub::BrokerLink {
 public:
  explicit FuncLink(std::function<grpc::Status(const protocol::Message&)> publish) : publish_(std::move(publish)) {}
  grpc::Status Publish(const protocol::Message& msg) override { return publish_(msg); }
  std::unique_ptr<pubsub::PublishStream> OpenPublishStream() override {
    ADD_FAILURE() << "a publish stream was opened";
    return std::make_unique<NoStream>();
  }

 private:
  const std::function<grpc::Status(const protocol::Message&)> publish_;
};

// A broker stand-in: records every attempt, answers from a script of
// statuses (then OK), and can be slowed down.
class FakeBroker final : public pubsub::BrokerLink {
 public:
  struct Attempt {
    std::string topic, payload;
    Clock::time_point at;
    bool ok;
  };

  grpc::Status Publish(const protocol::Message& m) override {
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
    std::lock_guard lock(mu_);
    grpc::Status st = grpc::Status::OK;
    if (!script_.empty()) {
      st = script_.front();
      script_.erase(script_.begin());
    }
    attempts_.push_back({m.topic(), m.payload(), Clock::now(), st.ok()});
    cv_.notify_all();
    return st;
  }
  std::unique_ptr<pubsub::PublishStream> OpenPublishStream() override {
    ADD_FAILURE() << "a publish stream was opened";
    return std::make_unique<NoStream>();
  }
  void Script(std::vector<grpc::Status> s) { script_ = std::move(s); }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }

  // Waits until `n` publishes succeeded; returns them.
  std::vector<Attempt> WaitForPublished(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return Published().size() >= n; });
    return Published();
  }
  std::vector<Attempt> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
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
    s.Window.MaxBatch = max_batch;
    s.UploadTopic = "logs";
    return s;
  }

  void WriteEntries(const std::vector<std::string>& messages) {
    std::vector<testsupport::JournalFixtureEntry> entries;
    for (const auto& m : messages) entries.push_back({{"MESSAGE", m}});
    ASSERT_TRUE(testsupport::WriteJournal(dir_.path(), entries).ok());
  }

  // Starts `u` in its own thread; the future holds Start's result.
  std::future<platform::Error> StartAsync(LogUploader& u) {
    return std::async(std::launch::async, [&u] { return u.Start(); });
  }

  testsupport::TempDir dir_;
  FakeBroker broker_;
};

TEST_F(UploaderTest, NegativeSizesFailToBuild) {
  auto u = NewLogUploader(Settings(-1), broker_);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "invalid max_batch -1: must not be negative");
  auto s = Settings(1);
  s.Journal.MaxFieldBytes = -2;
  u = NewLogUploader(s, broker_);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "invalid max_field_bytes -2: must not be negative");
}

TEST_F(UploaderTest, PaceSpacesMessages) {
  std::vector<std::string> msgs;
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
    FakeBroker broker;
    auto s = Settings(100);
    if (c.messages_per_second) s.Window.MessagesPerSecond = *c.messages_per_second;
    auto u = NewLogUploader(s, broker).value();
    auto started = StartAsync(*u);
    auto got = broker.WaitForPublished(msgs.size());
    (void)u->Stop();
    (void)started.get();
    ASSERT_EQ(got.size(), msgs.size());
    // Never closer than the spacing (less a little for the clock reads
    // around the fake's lock), and not held back much beyond it: 10 gaps
    // within 3 spacings each.
    for (size_t i = 1; i < got.size(); ++i) {
      EXPECT_GE(got[i].at - got[i - 1].at, c.spacing - 2ms) << i;
    }
    EXPECT_LT(got.back().at - got.front().at, 30 * c.spacing);
  }

  auto s = Settings(100);
  s.Window.MessagesPerSecond = -5;
  auto u = NewLogUploader(s, broker_);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "invalid messages_per_second -5: must not be negative");
}

TEST_F(UploaderTest, MessageAfterAQuietSpellIsNotHeldBack) {
  // One message a second: a pace kept as ticks would hold the second entry
  // for up to a second; kept as a spacing it goes as soon as it is read.
  WriteEntries({"first"});
  auto s = Settings(10);
  s.Window.MessagesPerSecond = 1;
  auto u = NewLogUploader(s, broker_).value();
  auto started = StartAsync(*u);
  ASSERT_EQ(broker_.WaitForPublished(1).size(), 1u);
  std::this_thread::sleep_for(1500ms);
  WriteEntries({"second"});
  const auto written = Clock::now();
  auto got = broker_.WaitForPublished(2);
  (void)u->Stop();
  (void)started.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(PayloadString(got[1].payload, "MESSAGE"), "second");
  EXPECT_LT(got[1].at - written, 500ms);
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    platform::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { platform::SetLogSink({}); }
  // The lines holding `text`.
  std::vector<std::string> With(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits until a line holds `text`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    const auto end = Clock::now() + timeout;
    while (With(text).empty()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(UploaderTest, QuietLogsSummariesAndEveryFailure) {
  WriteEntries({"a", "b", "c"});
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    FakeBroker broker;
    broker.Script({grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")});
    LogCapture log;
    auto s = Settings(10);
    s.Window.MessagesPerSecond = 100;
    s.Quiet = quiet;
    auto u = NewLogUploader(s, broker).value();
    u->SetReportPeriod(300ms);
    auto started = StartAsync(*u);
    ASSERT_EQ(broker.WaitForPublished(3).size(), 3u);
    size_t bytes = 0;
    for (const auto& a : broker.WaitForPublished(3)) bytes += a.payload.size();
    if (quiet) {
      // The messages and the failure fall into one period or a few; either
      // way the summaries add up to them, and idle periods add no line.
      ASSERT_TRUE(log.WaitFor("in the last 0.3s: published "));
      std::this_thread::sleep_for(1s);
    }
    (void)u->Stop();
    (void)started.get();
    u.reset();
    EXPECT_EQ(log.With("failed to publish using kelo-link client: rpc error: code = Unavailable desc = down")
                  .size(),
              1u);
    const auto summaries = log.With("in the last ");
    if (!quiet) {
      EXPECT_EQ(log.With("published message: topic:\"logs\"").size(), 3u);
      EXPECT_TRUE(summaries.empty());
      continue;
    }
    EXPECT_TRUE(log.With("published message:").empty());
    ASSERT_GE(summaries.size(), 1u);
    unsigned long long messages = 0, total_bytes = 0, failed = 0;
    for (const auto& line : summaries) {
      unsigned long long m, b, f;
      double lag;
      const auto at = line.find("in the last ");
      ASSERT_EQ(std::sscanf(line.c_str() + at,
                            "in the last 0.3s: published %llu messages, %llu bytes; %llu failed attempts; "
                            "newest published entry %lfs behind the journal",
                            &m, &b, &f, &lag),
                4)
          << line;
      EXPECT_GT(m + f, 0u) << line;
      messages += m;
      total_bytes += b;
      failed += f;
      EXPECT_GE(lag, 0.0);
      EXPECT_LT(lag, 30.0);
    }
    EXPECT_EQ(messages, 3u);
    EXPECT_EQ(total_bytes, bytes);
    EXPECT_EQ(failed, 1u);
  }
}

TEST_F(UploaderTest, LagPastAMinuteIsLoggedAndSoIsCatchingUp) {
  // Entries written two minutes ago, held back by a broker that is down for
  // a while: the lag is over a minute until they are published.
  const auto two_minutes_ago = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(2));
  std::vector<testsupport::JournalFixtureEntry> entries;
  for (int i = 0; i < 2; ++i) {
    entries.push_back({{"MESSAGE", "old" + std::to_string(i)},
                       {"__REALTIME_TIMESTAMP", std::to_string(two_minutes_ago.count() + i)}});
  }
  ASSERT_TRUE(testsupport::WriteJournal(dir_.path(), entries).ok());
  broker_.Script(std::vector<grpc::Status>(4, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
  LogCapture log;
  auto u = NewLogUploader(Settings(10), broker_).value();
  u->SetReportPeriod(100ms);
  auto started = StartAsync(*u);
  ASSERT_TRUE(log.WaitFor("falling behind the journal: the oldest entry waiting was written 1"));
  EXPECT_GT(u->LagSeconds(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()),
            119.0);
  ASSERT_EQ(broker_.WaitForPublished(2).size(), 2u);
  ASSERT_TRUE(log.WaitFor("caught up with the journal: lag 0.0s, under a minute again"));
  (void)u->Stop();
  (void)started.get();
  u.reset();
  EXPECT_EQ(log.With("falling behind").size(), 1u);
  EXPECT_EQ(log.With("caught up").size(), 1u);
}

TEST_F(UploaderTest, UnopenableJournalFailsStart) {
  auto s = Settings(1);
  s.Journal.Path = dir_.WriteFile("plain-file", "x");
  auto u = NewLogUploader(s, broker_);
  ASSERT_TRUE(u.ok());
  platform::Error err = u.value()->Start();
  EXPECT_TRUE(err.text().starts_with("failed to create journal reader: failed to open journal in directory "))
      << err.text();
  EXPECT_TRUE(u.value()->Stop().ok());
}

TEST_F(UploaderTest, EntriesArriveInOrderThenStopEndsEverything) {
  WriteEntries({"one", "two", "three"});
  auto u = NewLogUploader(Settings(10), broker_).value();
  testing::internal::CaptureStdout();
  auto started = StartAsync(*u);
  auto got = broker_.WaitForPublished(3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> msgs;
  for (const auto& a : got) {
    EXPECT_EQ(a.topic, "logs");
    EXPECT_TRUE(a.payload.starts_with("{\"Fields\":{")) << a.payload;
    msgs.push_back(PayloadString(a.payload, "MESSAGE"));
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"one", "two", "three"}));
  // The publisher paces chunks at least 100 ms apart.
  EXPECT_GE(got[2].at - got[1].at, 95ms);

  // Entries appended while following arrive too.
  WriteEntries({"four"});
  got = broker_.WaitForPublished(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(PayloadString(got[3].payload, "MESSAGE"), "four");

  // A stop while idle ends the follow loop promptly.
  auto t0 = Clock::now();
  EXPECT_TRUE(u->Stop().ok());
  ASSERT_EQ(started.wait_for(1s), std::future_status::ready);
  // An orderly stop is not an error.
  EXPECT_TRUE(started.get().ok());
  EXPECT_LT(Clock::now() - t0, 500ms);
  u.reset();  // joins the publisher
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "close journal follower pipe\n");
}

TEST_F(UploaderTest, EntryOverChunkSizeComesInTwoMessages) {
  // Work out the envelope size from a short entry, then size the long one so
  // that its text is exactly 70,000 bytes.
  WriteEntries({"x"});
  auto probe = NewLogUploader(Settings(4), broker_).value();
  auto probe_started = StartAsync(*probe);
  auto first = broker_.WaitForPublished(1);
  ASSERT_EQ(first.size(), 1u);
  (void)probe->Stop();
  (void)probe_started.get();
  const size_t envelope = first[0].payload.size() - 1;  // without the message "x"

  testsupport::TempDir dir2;
  std::vector<testsupport::JournalFixtureEntry> entries = {
      {{"MESSAGE", std::string(70000 - envelope, 'm')}}};
  ASSERT_TRUE(testsupport::WriteJournal(dir2.path(), entries).ok());
  FakeBroker broker2;
  auto s = Settings(4);
  s.Journal.Path = dir2.path();
  auto u = NewLogUploader(s, broker2).value();
  auto started = StartAsync(*u);
  auto got = broker2.WaitForPublished(2);
  (void)u->Stop();
  (void)started.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload.size(), 65536u);
  EXPECT_EQ(got[1].payload.size(), 4464u);
  EXPECT_GE(got[1].at - got[0].at, 95ms);
}

TEST_F(UploaderTest, FullBusHoldsTheFollowerBackInsteadOfDropping) {
  std::vector<std::string> msgs;
  for (int i = 0; i < 8; ++i) msgs.push_back("m" + std::to_string(i));
  WriteEntries(msgs);
  for (int64_t max_batch : {0, 1}) {
    SCOPED_TRACE(max_batch);
    FakeBroker slow;
    slow.SetDelay(250ms);  // slower than the follower: the bus fills up
    auto u = NewLogUploader(Settings(max_batch), slow).value();
    auto started = StartAsync(*u);
    auto got = slow.WaitForPublished(8, 20s);
    (void)u->Stop();
    (void)started.get();
    ASSERT_EQ(got.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(PayloadString(got[i].payload, "MESSAGE"), msgs[i]);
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
  auto u = NewLogUploader(Settings(10), broker_).value();
  auto started = StartAsync(*u);
  auto got = broker_.WaitForPublished(2);
  (void)u->Stop();
  (void)started.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(PayloadString(got[0].payload, "MESSAGE"), "a");
  EXPECT_EQ(PayloadString(got[1].payload, "MESSAGE"), "c");
  auto attempts = broker_.Attempts();
  ASSERT_EQ(attempts.size(), 5u);
  // The pauses between tries double: 100 ms, then 200 ms.
  EXPECT_GE(attempts[1].at - attempts[0].at, 95ms);
  EXPECT_GE(attempts[2].at - attempts[1].at, 195ms);
  EXPECT_EQ(u->counters().Retries.load(), 2u);
  EXPECT_EQ(u->counters().ChunksDropped.load(), 1u);
  EXPECT_EQ(u->counters().ChunksPublished.load(), 2u);
}

TEST_F(UploaderTest, CallInFlightShowsWhenItStartedUntilItEnds) {
  WriteEntries({"a"});
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  FuncLink link([&](const protocol::Message&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return grpc::Status::OK;
  });
  auto u = NewLogUploader(Settings(10), link).value();
  EXPECT_EQ(u->counters().InFlightSinceUnixNano.load(), 0);
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  auto started = StartAsync(*u);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  const int64_t since = u->counters().InFlightSinceUnixNano.load();
  EXPECT_GE(since, before);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (u->counters().ChunksPublished.load() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(u->counters().InFlightSinceUnixNano.load(), 0);
  (void)u->Stop();
  (void)started.get();
}

TEST_F(UploaderTest, StopDuringRetriesEndsPromptly) {
  WriteEntries({"a"});
  std::vector<grpc::Status> down(100, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  broker_.Script(down);
  auto u = NewLogUploader(Settings(10), broker_).value();
  auto started = StartAsync(*u);
  while (broker_.Attempts().size() < 3) std::this_thread::sleep_for(10ms);
  auto t0 = Clock::now();
  (void)u->Stop();
  (void)started.get();
  u.reset();
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A piece of a multi-piece entry that the broker refuses takes the rest of
// its entry with it: no tail without its head is published, the entry counts
// once as dropped, and the position saved moves past it all the same.
TEST_F(UploaderTest, DroppedMiddlePieceDropsTheRestOfItsEntry) {
  std::string big(140000, 'x');
  WriteEntries({"before", big, "after"});
  broker_.Script({
      grpc::Status::OK,                                            // "before"
      grpc::Status::OK,                                            // piece 1 of 3
      grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "too big"),  // piece 2: refused
  });
  auto s = Settings(10);
  s.Journal.StateFile = dir_.Join("position");
  auto u = NewLogUploader(s, broker_).value();
  auto started = StartAsync(*u);
  // "after" goes once its entry before is done with: a third piece wrongly
  // published would have been tried before it.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const auto attempts = broker_.Attempts();
        return !attempts.empty() && PayloadString(attempts.back().payload, "MESSAGE") == "after";
      },
      10s));
  (void)u->Stop();
  (void)started.get();
  const auto attempts = broker_.Attempts();
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_EQ(PayloadString(attempts[0].payload, "MESSAGE"), "before");
  EXPECT_EQ(attempts[1].payload.size(), 65536u);
  EXPECT_FALSE(attempts[2].ok);
  EXPECT_EQ(PayloadString(attempts[3].payload, "MESSAGE"), "after");
  EXPECT_EQ(u->counters().EntriesPublished.load(), 2u);
  EXPECT_EQ(u->counters().EntriesDropped.load(), 1u);
  EXPECT_EQ(u->counters().ChunksDropped.load(), 2u);
  // Nothing of it is left waiting in the pipeline.
  EXPECT_EQ(u->Figures().OldestWaitingRealtimeUsec, 0u);
  EXPECT_EQ(u->LagSeconds(0), 0);
  auto saved = LoadState(s.Journal.StateFile);
  ASSERT_TRUE(saved.ok() && saved.value());
  EXPECT_NE(attempts[3].payload.find(saved.value()->Cursor), std::string::npos);
}

// The position only moves past entries the broker answered for: a call given
// up by this side (cancelled, as when the connection is closed at shutdown)
// leaves its entry to be shipped again.
TEST_F(UploaderTest, SavedPositionIsTheNewestEntryTheBrokerAnsweredFor) {
  WriteEntries({"one", "two", "three"});
  broker_.Script({grpc::Status::OK, grpc::Status::OK,
                  grpc::Status(grpc::StatusCode::CANCELLED, "the client connection is closing")});
  auto s = Settings(10);
  s.Journal.StateFile = dir_.Join("position");
  auto u = NewLogUploader(s, broker_).value();
  auto started = StartAsync(*u);
  while (broker_.Attempts().size() < 3) std::this_thread::sleep_for(10ms);
  (void)u->Stop();
  (void)started.get();
  const auto attempts = broker_.Attempts();
  auto saved = LoadState(s.Journal.StateFile);
  ASSERT_TRUE(saved.ok() && saved.value());
  EXPECT_NE(attempts[1].payload.find("\"Cursor\":\"" + saved.value()->Cursor + "\""), std::string::npos)
      << saved.value()->Cursor;
  EXPECT_EQ(u->saver()->counters().FailedSaves.load(), 0u);
}

// With a state file the uploader is built only if the file reads and the
// place can be written; the file is left as it was.
TEST_F(UploaderTest, BadStateFileFailsToBuild) {
  const std::string garbage = dir_.WriteFile("garbage", "\x01\x02 not a state file\n");
  const std::string truncated = dir_.WriteFile("truncated", "version=1\ncursor=s=ab");
  struct Case {
    std::string name, path, want_prefix;
  };
  const std::vector<Case> cases = {
      {"garbage", garbage, "failed to read the state file \"" + garbage + "\": no version line"},
      {"truncated", truncated, "failed to read the state file \"" + truncated + "\": truncated"},
      {"a missing folder", dir_.Join("nowhere/position"),
       "cannot write the state file \"" + dir_.Join("nowhere/position") + "\": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testsupport::ReadFile(c.path);
    auto s = Settings(1);
    s.Journal.StateFile = c.path;
    auto u = NewLogUploader(s, broker_);
    ASSERT_FALSE(u.ok());
    EXPECT_TRUE(u.error().text().starts_with(c.want_prefix)) << u.error().text();
    EXPECT_EQ(testsupport::ReadFile(c.path), before);
  }
}

}  // namespace
}  // namespace kelo::uploader

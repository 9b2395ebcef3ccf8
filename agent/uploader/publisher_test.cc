#include "agent/uploader/publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/diagnostics/trace.h"
#include "agent/uploader/publisher_run.h"
#include "platform/log.h"

namespace kelo::uploader {
namespace {

using namespace std::chrono_literals;

// One message as a fake broker saw it.
struct Seen {
  uint64_t seq;
  std::string id, payload;
  int stream;  // which stream (0, 1, ...) carried it
};

// A broker stand-in behind the publish stream seam. Each opened stream
// records what is written to it and answers by a policy the test sets:
// acknowledge every request, refuse some numbers, end the stream after so
// many messages without acknowledging them, or refuse the stream itself.
class FakeStreamBroker final : public pubsub::BrokerLink {
 public:
  using UnaryFunc = std::function<grpc::Status(const protocol::Message&)>;
  struct Policy {
    // End stream N (0-based) with UNAVAILABLE once it has received this many
    // messages; the ones it received are not acknowledged. 0: never.
    std::vector<size_t> break_after;
    // Numbers answered as refused (INVALID_ARGUMENT).
    std::set<uint64_t> refuse;
    // Never acknowledge anything.
    bool silent = false;
    // Every stream fails at once with this code (OK: none does).
    grpc::StatusCode fail_with = grpc::StatusCode::OK;
    // How long each acknowledgement takes to reach the publisher.
    std::chrono::milliseconds ack_delay{0};
  };

  // Unary publishes go to `unary`; by default none is expected.
  explicit FakeStreamBroker(Policy policy, UnaryFunc unary = NoUnary())
      : policy_(std::move(policy)), unary_(std::move(unary)) {}

  grpc::Status Publish(const protocol::Message& msg) override { return unary_(msg); }
  std::unique_ptr<pubsub::PublishStream> OpenPublishStream() override {
    std::lock_guard lock(mu_);
    return std::unique_ptr<pubsub::PublishStream>(new Stream(*this, streams_++));
  }

  std::vector<Seen> Messages() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The first request of every stream: its publisher and first number.
  std::vector<std::pair<std::string, uint64_t>> Openings() {
    std::lock_guard lock(mu_);
    return openings_;
  }
  int streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }
  // How many messages each request written carried, in order.
  std::vector<size_t> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // What the broker client does at Disconnect: every open stream ends with
  // its closing status, and every stream opened later fails with it at once.
  void CloseClient() {
    std::vector<Stream*> open;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      open = open_;
    }
    for (Stream* s : open) s->End(Closing());
  }
  static grpc::Status Closing() {
    return grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
  }

 private:
  class Stream final : public pubsub::PublishStream {
   public:
    // Made under the broker's lock.
    Stream(FakeStreamBroker& b, int index) : b_(b), index_(index) {
      if (b_.policy_.fail_with != grpc::StatusCode::OK) End(grpc::Status(b_.policy_.fail_with, "no such service"));
      if (b_.closing_) End(Closing());
      b_.open_.push_back(this);
    }
    ~Stream() override {
      std::lock_guard lock(b_.mu_);
      b_.open_.erase(std::find(b_.open_.begin(), b_.open_.end(), this));
    }
    bool Write(const protocol::PublishRequest& request) override {
      std::unique_lock lock(mu_);
      if (ended_) return false;
      {
        std::lock_guard blk(b_.mu_);
        if (!opened_) b_.openings_.emplace_back(request.publisher(), request.first_sequence());
        b_.requests_.push_back(static_cast<size_t>(request.messages_size()));
        for (int i = 0; i < request.messages_size(); ++i) {
          const auto& m = request.messages(i);
          b_.seen_.push_back({request.first_sequence() + i, m.id(), m.message().payload(), index_});
        }
      }
      opened_ = true;
      received_ += static_cast<size_t>(request.messages_size());
      const size_t limit = static_cast<size_t>(index_) < b_.policy_.break_after.size()
                               ? b_.policy_.break_after[static_cast<size_t>(index_)]
                               : 0;
      if (limit != 0 && received_ >= limit) {
        ended_ = true;
        status_ = grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream broke");
        cv_.notify_all();
        return true;
      }
      if (b_.policy_.silent) return true;
      protocol::PublishAck ack;
      const uint64_t last = request.first_sequence() + request.messages_size() - 1;
      ack.set_through(last);
      for (uint64_t seq = request.first_sequence(); seq <= last; ++seq) {
        if (b_.policy_.refuse.count(seq) != 0) {
          kelo_link::Refusal* r = ack.add_refused();
          r->set_sequence(seq);
          r->set_code(static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
          r->set_description("topic refused");
        }
      }
      acks_.push_back(ack);
      cv_.notify_all();
      return true;
    }
    bool Read(protocol::PublishAck* ack) override {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !acks_.empty() || ended_; });
      if (acks_.empty()) return false;
      *ack = acks_.front();
      acks_.pop_front();
      if (b_.policy_.ack_delay > 0ms) {
        lock.unlock();
        std::this_thread::sleep_for(b_.policy_.ack_delay);  // a slow broker
      }
      return true;
    }
    void Cancel() override { End(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); }
    grpc::Status Finish() override {
      std::lock_guard lock(mu_);
      return status_;
    }

    void End(grpc::Status status) {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      status_ = std::move(status);
      cv_.notify_all();
    }
   private:
    FakeStreamBroker& b_;
    const int index_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<protocol::PublishAck> acks_;
    bool ended_ = false, opened_ = false;
    size_t received_ = 0;
    grpc::Status status_;
  };

  static UnaryFunc NoUnary() {
    return [](const protocol::Message&) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "no unary call expected");
    };
  }

  const Policy policy_;
  const UnaryFunc unary_;
  std::mutex mu_;
  int streams_ = 0;
  std::vector<Seen> seen_;
  std::vector<std::pair<std::string, uint64_t>> openings_;
  std::vector<size_t> requests_;
  bool closing_ = false;         // guarded by mu_
  std::vector<Stream*> open_;    // guarded by mu_
};

// Streams that break mid-window, twice: every message unacknowledged is sent
// again on the next stream, in order, with its number and id; the uploader
// hears of each message once, in order, and the broker, keeping the first
// copy of each id, has every message once, in order.
TEST(StreamPublisherTest, BrokenStreamsResendEverythingUnacknowledgedInOrder) {
  constexpr size_t kN = 3000;
  FakeStreamBroker broker({.break_after = {700, 1500}});
  PublisherRun run(kN);
  run.Start(std::make_unique<StreamPublisher>(run.Context(), broker, "host-1"));
  ASSERT_TRUE(run.WaitForDone(kN));
  run.Stop();
  EXPECT_EQ(run.Done(), AllPublished(kN));
  EXPECT_EQ(broker.streams(), 3);

  // Every reopened stream starts at the oldest unacknowledged number, named
  // by the publisher.
  const auto openings = broker.Openings();
  ASSERT_EQ(openings.size(), 3u);
  EXPECT_EQ(openings[0], std::make_pair(std::string("host-1"), uint64_t{1}));
  std::map<std::string, uint64_t> seq_of;
  std::vector<std::string> first_copies;
  for (const Seen& s : broker.Messages()) {
    auto [it, fresh] = seq_of.emplace(s.id, s.seq);
    if (fresh) {
      first_copies.push_back(s.payload);
    } else {
      EXPECT_EQ(it->second, s.seq) << "a resend keeps its number: " << s.id;
    }
  }
  ASSERT_EQ(first_copies.size(), kN);
  for (size_t i = 0; i < kN; ++i) {
    EXPECT_EQ(first_copies[i], "m" + std::to_string(i));
    EXPECT_EQ(seq_of["c" + std::to_string(i) + "/0"], i + 1);
  }
  EXPECT_GT(run.counters().StreamResent.load(), 0u);
  EXPECT_EQ(run.counters().StreamAcknowledged.load(), kN);
  EXPECT_EQ(run.counters().StreamInFlight.load(), 0u);
  EXPECT_EQ(run.counters().PublishAttemptsFailed.load(), 2u);
}

// Every request the stream writes shows in the latency histogram and the
// request trace: acknowledged ones from the write to the acknowledgement
// that covers them (a refusal among their messages as their code), the ones
// a broken stream left unacknowledged with its failure, a resent one as a
// second attempt.
TEST(StreamPublisherTest, RequestsShowInTheHistogramAndTheTrace) {
  constexpr size_t kN = 8;
  const std::string topic = "stream-trace";
  FakeStreamBroker broker({.break_after = {3}, .refuse = {5}, .ack_delay = 20ms});
  PublisherRun run(kN);
  PublishContext ctx = run.Context();
  ctx.Topic = topic;
  run.Start(std::make_unique<StreamPublisher>(ctx, broker, "h"));
  ASSERT_TRUE(run.WaitForDone(kN));
  run.Stop();

  uint64_t acked_bytes = 0;
  size_t records = 0, broken = 0, refused = 0, resent = 0;
  for (const diagnostics::RequestRecord& r : diagnostics::RecentRequests()) {
    if (r.Topic.view() != topic) continue;
    ++records;
    if (r.Code == static_cast<int>(grpc::StatusCode::UNAVAILABLE)) {
      ++broken;
      EXPECT_EQ(r.Message.view(), "stream broke");
      continue;
    }
    acked_bytes += r.PayloadBytes;
    EXPECT_GE(r.LatencyNanos, std::chrono::nanoseconds(20ms).count()) << "from the write to the acknowledgement";
    if (r.Code == static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT)) {
      ++refused;
      EXPECT_EQ(r.Message.view(), "topic refused");
    } else {
      EXPECT_EQ(r.Code, 0);
    }
    if (r.Attempt == 2) ++resent;
  }
  EXPECT_EQ(acked_bytes, 2 * kN) << "every message acknowledged once, in one request";
  EXPECT_GE(broken, 1u);
  EXPECT_EQ(refused, 1u);
  EXPECT_GE(resent, 1u);
  EXPECT_EQ(run.counters().PublishLatency.Read().Count, records);
}

TEST(StreamPublisherTest, RefusedMessagesAreReportedAndTheRestPublished) {
  FakeStreamBroker broker({.refuse = {2, 5}});
  PublisherRun run(6);
  run.Start(std::make_unique<StreamPublisher>(run.Context(), broker, "h"));
  ASSERT_TRUE(run.WaitForDone(6));
  run.Stop();
  auto want = AllPublished(6);
  want[1].second = Outcome::kRefused;
  want[4].second = Outcome::kRefused;
  EXPECT_EQ(run.Done(), want);
  EXPECT_EQ(run.counters().FailuresByCode[static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT)].load(), 2u);
}

// A broker that does not offer the stream: everything goes out as unary
// Publish calls, in order, and the stream is not tried again.
TEST(StreamPublisherTest, UnimplementedFallsBackToUnaryForGood) {
  std::mutex mu;
  std::vector<std::string> unary;
  FakeStreamBroker broker({.fail_with = grpc::StatusCode::UNIMPLEMENTED}, [&](const protocol::Message& m) {
    std::lock_guard lock(mu);
    unary.push_back(m.payload());
    return grpc::Status::OK;
  });
  PublisherRun run(50);  // after what the publisher uses: its thread ends first
  run.Start(std::make_unique<StreamPublisher>(run.Context(), broker, "h"));
  ASSERT_TRUE(run.WaitForDone(50));
  run.Stop();
  EXPECT_EQ(run.Done(), AllPublished(50));
  std::vector<std::string> want;
  for (const auto& [payload, outcome] : AllPublished(50)) want.push_back(payload);
  EXPECT_EQ(unary, want);
  EXPECT_EQ(broker.streams(), 1);
}

// A stream refused for good (PERMISSION_DENIED, say): each oldest message
// goes alone as a unary call and is dropped as a unary refusal is, so the
// publisher keeps moving instead of retrying the same stream for ever.
TEST(StreamPublisherTest, StreamRefusedForGoodDropsMessagesOneByOneAsUnaryDoes) {
  std::atomic<int> unary{0};
  FakeStreamBroker broker({.fail_with = grpc::StatusCode::PERMISSION_DENIED}, [&](const protocol::Message&) {
    ++unary;
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not you");
  });
  PublisherRun run(3);
  run.Start(std::make_unique<StreamPublisher>(run.Context(), broker, "h"));
  ASSERT_TRUE(run.WaitForDone(3));
  run.Stop();
  auto want = AllPublished(3);
  for (auto& w : want) w.second = Outcome::kRefused;
  EXPECT_EQ(run.Done(), want);
  EXPECT_EQ(unary.load(), 3);
}

// A broker that never acknowledges holds at most the window; the stream
// shows how long it has been waiting, and the stop ends the publisher.
TEST(StreamPublisherTest, SilentBrokerHoldsAtMostTheWindow) {
  FakeStreamBroker broker({.silent = true});
  PublisherRun run(StreamPublisher::kWindowMessages + 500);
  run.Start(std::make_unique<StreamPublisher>(run.Context(), broker, "h"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (broker.Messages().size() < StreamPublisher::kWindowMessages && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);  // room for a fault to send more
  EXPECT_EQ(broker.Messages().size(), StreamPublisher::kWindowMessages);
  EXPECT_EQ(run.counters().StreamInFlight.load(), StreamPublisher::kWindowMessages);
  EXPECT_NE(run.counters().InFlightSinceUnixNano.load(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  run.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(run.Done().empty());
}

// The orderly stop closes the broker connection before it stops the
// publisher. A stream with nothing in flight that ends so is no failure:
// nothing is logged or counted. One with messages in flight is: they were
// cut off.
TEST(StreamPublisherTest, TheClosingConnectionIsAFailureOnlyWithMessagesInFlight) {
  for (const bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "messages in flight" : "nothing in flight");
    FakeStreamBroker broker({.silent = in_flight});
    std::mutex mu;
    std::vector<std::string> logged;
    platform::SetLogSink([&](std::string_view line) {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
    });
    PublisherRun run(5);
    run.Start(std::make_unique<StreamPublisher>(run.Context(), broker, "h"));
    if (in_flight) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (run.counters().StreamInFlight.load() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
    } else {
      ASSERT_TRUE(run.WaitForDone(5));
    }
    broker.CloseClient();
    // The publisher has seen the close once it opened the next stream.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (broker.streams() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(broker.streams(), 2);
    run.Stop();
    platform::SetLogSink({});
    std::string failures;
    for (const std::string& line : logged) {
      if (line.find("failed to publish using kelo-link client") != std::string::npos) failures += line;
    }
    if (in_flight) {
      EXPECT_NE(failures.find("rpc error: code = Canceled desc = grpc: the client connection is closing"),
                std::string::npos)
          << failures;
      EXPECT_GE(run.counters().PublishAttemptsFailed.load(), 1u);
    } else {
      EXPECT_EQ(failures, "");
      EXPECT_EQ(run.counters().PublishAttemptsFailed.load(), 0u);
      EXPECT_EQ(run.Done(), AllPublished(5));
    }
  }
}

// While the follower reads a backlog (a burst on the bus), a request goes
// once it is full, not whenever the bus runs dry: the chunks of several
// hand-overs go as one request. Once the burst ends (the follower has read
// all there is, with or without a last hand-over) what is ready goes at
// once, and a hand-over outside a burst goes as it is.
TEST(StreamPublisherTest, ABacklogGoesInFullRequestsAndTheEndOfItAtOnce) {
  FakeStreamBroker broker({});
  PublisherRun run(0, 100);
  platform::Queue<Chunk>& bus = run.bus();
  size_t next = 0;
  // Hands `n` chunks of `bytes` bytes each ("m<i>" and padding) over as
  // the follower does.
  const auto hand = [&](size_t n, bool more, size_t bytes = 0) {
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < n; ++i, ++next) {
      std::string text = "m" + std::to_string(next);
      if (bytes > text.size()) text.resize(bytes, ' ');
      chunks.push_back(
          Chunk{std::move(text), std::make_shared<const EntryRecord>(EntryRecord{"c" + std::to_string(next), 0}), 0,
                true});
    }
    ASSERT_EQ(bus.PutAll(chunks, {}, more), platform::QueueStatus::kOk);
  };
  const auto wait_for_requests = [&](size_t n) {
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         broker.Requests().size() < n && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(2ms);
    }
    return broker.Requests();
  };
  run.Start(std::make_unique<StreamPublisher>(run.Context(), broker, "h"));

  // Three hand-overs of a burst and the last one: one request.
  hand(50, true);
  hand(50, true);
  std::this_thread::sleep_for(50ms);  // room for a fault to send what is ready
  EXPECT_TRUE(broker.Requests().empty()) << testing::PrintToString(broker.Requests());
  hand(50, true);
  hand(30, false);
  EXPECT_EQ(wait_for_requests(1), (std::vector<size_t>{180}));

  // A burst that ends with nothing more to hand over.
  hand(20, true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(broker.Requests().size(), 1u);
  bus.EndBurst();
  EXPECT_EQ(wait_for_requests(2), (std::vector<size_t>{180, 20}));

  // Chunks of 100 KiB: a request is full at two (256 KiB at most), and
  // goes while the burst lasts.
  hand(5, true, 100 << 10);
  EXPECT_EQ(wait_for_requests(4), (std::vector<size_t>{180, 20, 2, 2}));
  bus.EndBurst();
  EXPECT_EQ(wait_for_requests(5), (std::vector<size_t>{180, 20, 2, 2, 1}));

  // No burst: a hand-over goes as it is.
  hand(7, false);
  EXPECT_EQ(wait_for_requests(6), (std::vector<size_t>{180, 20, 2, 2, 1, 7}));
  ASSERT_TRUE(run.WaitForDone(next));
  run.Stop();
  const auto done = run.Done();
  ASSERT_EQ(done.size(), next);
  for (size_t i = 0; i < next; ++i) {
    EXPECT_EQ(done[i].first.substr(0, done[i].first.find(' ')), "m" + std::to_string(i));
    EXPECT_EQ(done[i].second, Outcome::kPublished);
  }
}

// An agent's publisher name: the bare machine id for the whole system
// journal (as agents have always named themselves), else one of its own
// for each journal folder and set of matches, the same at every start. The
// digests are pinned: a name that changed across an upgrade would make the
// repeats an upgraded agent sends look new.
TEST(PublisherNameTest, OneNamePerJournalSourceAndTheSameEveryTime) {
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> nginx = {{"_systemd_unit", "nginx.service"}};
  const struct {
    std::string path;
    std::map<std::string, std::string> matches;
    std::string want;
  } cases[] = {
      {"", none, "m1"},
      {"/var/log/journal/remote", none, "m1~9e2039affccec42c"},
      {"/var/log/journal/remote/", none, "m1~9e2039affccec42c"},
      {"/var/log/journal/remote//", none, "m1~9e2039affccec42c"},
      {"", nginx, "m1~048d0e47f598f5f2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PublisherName("m1", c.path, c.matches), c.want) << c.path;
  }
  // Distinct sources, distinct names: the path and the matches both count,
  // and a value cannot pass for a field.
  const std::vector<std::string> names = {
      PublisherName("m1", "/run/journal", none),
      PublisherName("m1", "/run/journal2", none),
      PublisherName("m1", "/run/journal", nginx),
      PublisherName("m1", "/run/journal", {{"_systemd_unit", "sshd.service"}}),
      PublisherName("m1", "/run/journal", {{"_systemd_unitnginx.service", ""}}),
      PublisherName("m2", "/run/journal", none),
  };
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size()) << testing::PrintToString(names);
}

TEST(PacerTest, SpacesTurnsBelowAHundredAndBatchesAbove) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds spacing;
    int burst;  // turns taken at once from a standing start
  } cases[] = {
      {"10 a second", 100ms, 1},
      {"1000 a second", 1ms, 11},  // the turn at hand and 10 ms of credit
  };
  for (const Case& c : cases) {
    Pacer pacer(c.spacing);
    ASSERT_TRUE(pacer.TryTurn()) << c.name;
    while (pacer.TryTurn()) {
    }
    EXPECT_EQ(pacer.TurnsReady(), 0u) << c.name;
    // A quiet spell longer than both the spacing and the credit.
    std::this_thread::sleep_for(150ms);
    // The turns the pacer promises are the ones TryTurn then takes; the
    // clock moves on while they are taken: one more may fit.
    const size_t ready = pacer.TurnsReady();
    EXPECT_EQ(ready, static_cast<size_t>(c.burst)) << c.name;
    int burst = 0;
    while (pacer.TryTurn()) ++burst;
    EXPECT_GE(burst, static_cast<int>(ready)) << c.name;
    EXPECT_LE(burst, c.burst + 1) << c.name;
  }
}

}  // namespace
}  // namespace kelo::uploader

#include "broker/stream_life.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo::broker {
namespace {

// A reactor's skeleton as the brokers' reactors are built on StreamLife: a
// queue of texts written one at a time, then the finish. What gRPC would be
// asked to do is recorded in `ops`; OnWriteDone stands for gRPC's reaction.
class FakeStream {
 public:
  explicit FakeStream(bool opening = false) : life_(opening) {}

  void Queue(std::string text) {
    if (life_.ending()) return;
    queue_.push_back(std::move(text));
    Continue();
  }
  void End(grpc::Status status, bool over_ok = false) {
    if (life_.EndLocked(std::move(status), over_ok)) queue_.clear();
    Continue();
  }
  void OnOperationDone(bool ok) {
    if (life_.OperationDoneLocked(ok, grpc::Status(grpc::StatusCode::CANCELLED, "gone"))) queue_.clear();
    Continue();
  }

  std::vector<std::string> ops;
  StreamLife life_;

 private:
  void Continue() {
    if (!life_.IdleLocked()) return;
    if (std::optional<grpc::Status> finish = life_.FinishLocked()) {
      ops.push_back("finish " + std::to_string(finish->error_code()) + " " + finish->error_message());
      return;
    }
    if (queue_.empty()) return;
    life_.StartLocked();
    ops.push_back("write " + queue_.front());
    queue_.erase(queue_.begin());
  }

  std::vector<std::string> queue_;
};

TEST(StreamLifeTest, OneOperationAtATimeAndTheFinishAfterIt) {
  FakeStream s;
  s.Queue("a");
  s.Queue("b");  // waits for a's write
  EXPECT_EQ(s.ops, (std::vector<std::string>{"write a"}));
  s.End(grpc::Status::OK);  // drops b; the finish waits for a's write too
  EXPECT_EQ(s.ops, (std::vector<std::string>{"write a"}));
  EXPECT_TRUE(s.life_.busy());
  s.OnOperationDone(true);
  EXPECT_EQ(s.ops, (std::vector<std::string>{"write a", "finish 0 "}));
  EXPECT_TRUE(s.life_.finished());

  // Opening: the initial metadata is under way before anything else goes.
  FakeStream opening(/*opening=*/true);
  opening.Queue("a");
  EXPECT_TRUE(opening.ops.empty());
  opening.OnOperationDone(true);
  EXPECT_EQ(opening.ops, (std::vector<std::string>{"write a"}));
}

TEST(StreamLifeTest, EndsOnceWithTheFirstStatus) {
  struct Case {
    const char* name;
    std::vector<std::pair<grpc::Status, bool>> ends;  // (status, over_ok), in order
    std::string finish;
  };
  const grpc::Status bad(grpc::StatusCode::INVALID_ARGUMENT, "bad");
  const grpc::Status down(grpc::StatusCode::UNAVAILABLE, "down");
  const std::vector<Case> cases = {
      {"the first end wins", {{bad, false}, {down, false}, {grpc::Status::OK, false}}, "finish 3 bad"},
      {"an OK end stays without over_ok", {{grpc::Status::OK, false}, {down, false}}, "finish 0 "},
      {"a failure replaces an OK end with over_ok", {{grpc::Status::OK, false}, {down, true}}, "finish 14 down"},
      {"but never another failure", {{bad, false}, {down, true}}, "finish 3 bad"},
      {"nor does an OK end replace one", {{grpc::Status::OK, false}, {grpc::Status::OK, true}}, "finish 0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s;
    s.Queue("a");  // the finish waits for it, so every end comes before the finish
    for (const auto& [status, over_ok] : c.ends) s.End(status, over_ok);
    s.OnOperationDone(true);
    EXPECT_EQ(s.ops, (std::vector<std::string>{"write a", c.finish}));
  }

  // Once finished, nothing more ends it and no second finish goes.
  FakeStream s;
  s.End(bad);
  EXPECT_FALSE(s.life_.EndLocked(down, true));
  EXPECT_FALSE(s.life_.FinishLocked().has_value());
  s.OnOperationDone(true);
  EXPECT_EQ(s.ops, (std::vector<std::string>{"finish 3 bad"}));
}

TEST(StreamLifeTest, AFailedOperationEndsWithThePeerGoneUnlessEndingAlready) {
  FakeStream s;
  s.Queue("a");
  s.Queue("b");
  s.OnOperationDone(false);  // b is dropped: nobody can read it
  EXPECT_EQ(s.ops, (std::vector<std::string>{"write a", "finish 1 gone"}));

  FakeStream ending;
  ending.Queue("a");
  ending.End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  ending.OnOperationDone(false);
  EXPECT_EQ(ending.ops, (std::vector<std::string>{"write a", "finish 14 down"}));
}

TEST(StreamLifeTest, HoldsItselfUntilDoneAndForgetsFirst) {
  struct Reactor {
    StreamLife life;
  };
  auto reactor = std::make_shared<Reactor>();
  std::weak_ptr<Reactor> watch = reactor;
  reactor->life.Hold(reactor);
  Reactor* raw = reactor.get();
  reactor.reset();
  ASSERT_FALSE(watch.expired());  // held by itself alone
  EXPECT_EQ(raw->life.self<Reactor>().get(), raw);

  bool alive_at_forget = false;
  raw->life.Done([&] { alive_at_forget = !watch.expired(); });
  EXPECT_TRUE(alive_at_forget);
  EXPECT_TRUE(watch.expired());
}

// A reactor that never held itself (the in-memory subscription: the
// broker's registry has the last reference) is gone once `forget` returns;
// Done touches nothing of it after that (AddressSanitizer sees the fault).
TEST(StreamLifeTest, AReactorTheRegistryHeldLastIsNotTouchedOnceForgotten) {
  struct Reactor {
    StreamLife life;
  };
  auto registry = std::make_shared<Reactor>();
  std::weak_ptr<Reactor> watch = registry;
  Reactor* raw = registry.get();
  raw->life.Done([&] { registry.reset(); });
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kelo::broker

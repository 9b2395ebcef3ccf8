#include "broker/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace kelo::broker {
namespace {

// A stream that notes its turn in `log`; one that has ended passes it on.
class FakeStream final : public StreamAdmission::Waiter {
 public:
  FakeStream(std::string name, bool ended, std::vector<std::string>& log)
      : name_(std::move(name)), ended_(ended), log_(log) {}
  bool Admitted() override {
    if (ended_) return false;
    log_.push_back(name_);
    return true;
  }

 private:
  const std::string name_;
  const bool ended_;
  std::vector<std::string>& log_;
};

// One step of a case: a stream asks (`enter`, with whether it may read at
// once), or messages are sent or answered; `turns` are the streams given
// their turn during the step, in order.
struct Step {
  enum Kind { kEnter, kSent, kAnswered } kind;
  std::string stream;  // kEnter; a name starting with '-' has ended
  size_t n = 0;        // kSent, kAnswered
  bool now = false;    // kEnter: Enter's answer
  std::vector<std::string> turns;
};

Step Enter(std::string stream, bool now, std::vector<std::string> turns = {}) {
  return {Step::kEnter, std::move(stream), 0, now, std::move(turns)};
}
Step Sent(size_t n) { return {Step::kSent, "", n, false, {}}; }
Step Answered(size_t n, std::vector<std::string> turns = {}) {
  return {Step::kAnswered, "", n, false, std::move(turns)};
}

TEST(StreamAdmissionTest, Turns) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Every case has a budget of 4 messages in flight.
  const std::vector<Case> cases = {
      {"below the budget every stream reads at once", {Enter("a", true), Sent(3), Enter("b", true), Sent(5)}},
      {"past it streams wait, and each answer gives the oldest its turn",
       {Sent(4), Enter("a", false), Enter("b", false), Enter("c", false), Answered(1, {"a"}), Sent(1),
        Answered(1, {"b"}), Answered(1, {"c"})}},
      {"a stream asking while others wait goes behind them, room or not",
       {Sent(4), Enter("a", false), Enter("b", false), Answered(1, {"a"}), Enter("c", false, {"b"}),
        Answered(0, {"c"})}},
      {"a stream that ended passes its turn on", {Sent(4), Enter("-a", false), Enter("b", false), Answered(1, {"b"})}},
      {"below half the budget every waiting stream has its turn at once",
       {Sent(4), Enter("a", false), Enter("b", false), Enter("c", false), Answered(3, {"a", "b", "c"}),
        Enter("d", true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int64_t> gauge{0};
    StreamAdmission admission(4, gauge);
    std::vector<std::string> log;
    std::map<std::string, std::shared_ptr<FakeStream>> streams;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      log.clear();
      switch (step.kind) {
        case Step::kEnter: {
          auto& s = streams[step.stream];
          s = std::make_shared<FakeStream>(step.stream, step.stream[0] == '-', log);
          EXPECT_EQ(admission.Enter(s), step.now);
          break;
        }
        case Step::kSent:
          admission.Sent(step.n);
          break;
        case Step::kAnswered:
          admission.Answered(step.n);
          break;
      }
      EXPECT_EQ(log, step.turns);
      EXPECT_EQ(gauge.load(), static_cast<int64_t>(admission.waiting()));
    }
  }
}

TEST(StreamAdmissionTest, AStreamGoneBeforeItsTurnIsPassedOver) {
  std::atomic<int64_t> gauge{0};
  StreamAdmission admission(2, gauge);
  std::vector<std::string> log;
  admission.Sent(2);
  auto gone = std::make_shared<FakeStream>("gone", false, log);
  auto next = std::make_shared<FakeStream>("next", false, log);
  EXPECT_FALSE(admission.Enter(gone));
  EXPECT_FALSE(admission.Enter(next));
  EXPECT_EQ(gauge.load(), 2);
  gone.reset();
  admission.Answered(1);
  EXPECT_EQ(log, std::vector<std::string>{"next"});
  EXPECT_EQ(admission.waiting(), 0u);
  EXPECT_EQ(gauge.load(), 0);
  EXPECT_EQ(admission.in_flight(), 1u);
}

// What is handed on runs on the thread that hands it on only when nothing
// else is sure to run it: no write under way (whose completion runs it)
// and no more answers due (whose threads check again).
TEST(HandedOnReadsTest, RunsWhereACallbackIsSureToFollowAndNowhereElse) {
  HandedOnReads reads;
  int ran = 0;
  reads.Add([&] { ++ran; });
  reads.RunUnlessFollowed(/*answers_due=*/true);
  EXPECT_EQ(ran, 0);
  reads.WriteStarted();
  reads.RunUnlessFollowed(/*answers_due=*/false);
  EXPECT_EQ(ran, 0) << "a write under way runs it at its completion";
  reads.WriteDone();
  EXPECT_EQ(ran, 1);
  reads.WriteStarted();
  reads.WriteDone();  // nothing handed on: nothing runs twice
  EXPECT_EQ(ran, 1);
  // A start that hands on another (a turn passed on) is run in the same Run.
  reads.Add([&] {
    ++ran;
    reads.Add([&] { ++ran; });
  });
  reads.RunUnlessFollowed(/*answers_due=*/false);
  EXPECT_EQ(ran, 3);
}

class FakeHolder final : public HeldAcks::Holder {
 public:
  void WriteHeld() override {
    std::lock_guard lock(mu);
    ++writes;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int writes = 0;  // guarded by mu
};

// A holder added is written by the sweep, once per Add, and the sweep keeps
// no hold on it; one gone by then is passed over; the destructor stops the
// sweep.
TEST(HeldAcksTest, WritesWhatIsHeldOncePerAdd) {
  auto holder = std::make_shared<FakeHolder>();
  {
    HeldAcks held(std::chrono::milliseconds(10));
    held.Add(std::make_shared<FakeHolder>());  // gone at once
    held.Add(holder);
    std::unique_lock lock(holder->mu);
    ASSERT_TRUE(holder->cv.wait_for(lock, std::chrono::seconds(30), [&] { return holder->writes == 1; }));
    // Several periods more: no second write for one Add.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock.lock();
    EXPECT_EQ(holder->writes, 1);
  }
  EXPECT_EQ(holder.use_count(), 1) << "the sweep keeps no reference after it has written";
}

}  // namespace
}  // namespace kelo::broker

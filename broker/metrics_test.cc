/*
 * Runs the health verdict over a table of inputs and compares both the status code and the exact
 * text, with link states made by copying a healthy one and changing what the case is about.
 */
#include "broker/metrics.h"

#include <gtest/gtest.h>

namespace kelo::broker {
namespace {

TEST(Health, ServingAndInGatewayModeNatsAndJetStreamAnswering) {
  LinkFigures up;
  up.connected = true;
  up.stream_ready = true;
  // stream_ready stays true in this copy, so the 503 can come only from the connection check.
  LinkFigures down = up;
  down.connected = false;
  LinkFigures unchecked = up;
  unchecked.stream_ready = false;
  LinkFigures failed = unchecked;
  failed.stream_failure = "stream KELO: Timeout";
  LinkFigures slow = up;
  // 7.25 is exact in binary, so "%.1f" meets a tie and rounds to the even digit, giving 7.2. The
  // same wait fails under a timeout of 5 and passes under 10.
  slow.oldest_pending_seconds = 7.25;
  const struct {
    const char* name;
    HealthInput in;
    int code;
    std::string text;
  } cases[] = {
      {"in memory, serving", {.serving = true}, 200, "ok"},
      {"in memory, stopping", {.serving = false}, 503, "not serving"},
      {"gateway, all well", {.serving = true, .link = up}, 200, "ok"},
      {"gateway, stopping", {.serving = false, .link = up}, 503, "not serving"},
      {"gateway, NATS gone", {.serving = true, .link = down}, 503, "not connected to NATS"},
      {"gateway, stream not checked yet", {.serving = true, .link = unchecked}, 503,
       "JetStream has not answered: the stream is not checked yet"},
      {"gateway, stream check failed", {.serving = true, .link = failed}, 503,
       "JetStream has not answered: stream KELO: Timeout"},
      {"gateway, a publish waiting past the timeout", {.serving = true, .link = slow, .timeout_seconds = 5}, 503,
       "a publish has waited 7.2s for JetStream's answer"},
      {"gateway, a publish waiting within the timeout", {.serving = true, .link = slow, .timeout_seconds = 10},
       200, "ok"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
  // which one failed.
  for (const auto& c : cases) {
    const auto [code, text] = Health(c.in);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

}  // namespace
}  // namespace kelo::broker

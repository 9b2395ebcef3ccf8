#include "broker/metrics.h"

#include <gtest/gtest.h>

namespace kelo::broker {
namespace {

TEST(Health, ServingAndInGatewayModeNatsAndJetStreamAnswering) {
  LinkFigures up;
  up.connected = true;
  up.stream_ready = true;
  LinkFigures down = up;
  down.connected = false;
  LinkFigures unchecked = up;
  unchecked.stream_ready = false;
  LinkFigures failed = unchecked;
  failed.stream_failure = "stream KELO: Timeout";
  LinkFigures slow = up;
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
  for (const auto& c : cases) {
    const auto [code, text] = Health(c.in);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(LatencyHistogram, CountsEachAnswerInTheFirstBucketItFits) {
  LatencyHistogram h;
  for (double s : {0.0001, 0.0005, 0.0007, 0.3, 11.0}) h.Observe(s);
  const auto c = h.Cumulative();
  EXPECT_EQ(c[0], 2u);   // <= 0.5 ms, the bound included
  EXPECT_EQ(c[1], 3u);   // <= 1 ms
  EXPECT_EQ(c[8], 3u);   // <= 250 ms
  EXPECT_EQ(c[9], 4u);   // <= 500 ms
  EXPECT_EQ(c.back(), 5u);  // +Inf: all
  EXPECT_NEAR(h.Sum(), 0.0001 + 0.0005 + 0.0007 + 0.3 + 11.0, 1e-6);
}

}  // namespace
}  // namespace kelo::broker

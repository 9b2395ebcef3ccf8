/*
 * Tests the two pages that are functions over a snapshot, without a listener or a live pipeline.
 * The metrics cases build figures by hand and look for whole lines in the text, or for fragments
 * that must be missing. The health cases run a request through HealthAnswer and compare status
 * code and body exactly. Times are offsets from the fixed kNow, so ages come out as exact numbers.
 */
#include "agent/diagnostics/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/diagnostics/figures_test_support.h"

namespace kelo::diagnostics {
namespace {

using service::ChannelSummary;
using service::ProcessStats;
using service::Request;
using service::Response;

using namespace test;

// Each case: a snapshot, and lines the page must hold or must not hold.
TEST(MetricsTextTest, Table) {
  struct Case {
    const char* name;
    PipelineFigures figures;
    std::vector<ChannelSummary> channels;
    std::optional<ProcessStats> process;
    // LacksNothing
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  std::vector<Case> cases;
  {
    // Default figures, not Running(): this is the page before the follower has started, where the
    // counters and ages must show 0 instead of being absent.
    Case c{"nothing yet", PipelineFigures{}, {}, std::nullopt, {}, {}};
    c.has = {"kelo_follower_running 0\n", "kelo_journal_entries_read_total 0\n", "kelo_lag_seconds 0\n",
             "kelo_publish_failing_seconds 0\n", "kelo_publish_in_flight_seconds 0\n",
             "kelo_last_published_entry_timestamp_seconds 0\n",
             "kelo_publish_duration_seconds_count 0\n", "kelo_build_info{version=\"" KELO_VERSION "\"} 1\n"};
    // No channel yet: no family at all, rather than an empty one; no
    // process figures when /proc could not be read.
    c.lacks = {"kelo_broker_channel_state", "kelo_process_"};
    cases.push_back(c);
  }
  {
    Case c{"counts", Running(), {}, std::nullopt, {}, {}};
    c.figures.EntriesRead = 12;
    c.figures.OwnEntriesSkipped = 2;
    c.figures.Invalidations = 1;
    c.figures.EntriesPublished = 9;
    c.figures.EntriesDropped = 1;
    c.figures.ChunksPublished = 11;
    c.figures.ChunksDropped = 3;
    c.figures.Retries = 4;
    // 14 is UNAVAILABLE and 7 is PERMISSION_DENIED. Code 16, UNAUTHENTICATED, is left at 0 to show
    // that a code without failures is still written.
    c.figures.FailuresByCode[14] = 5;
    c.figures.FailuresByCode[7] = 1;
    c.figures.BusDepth = 2;
    c.figures.BusCapacity = 16;
    c.figures.EntriesAbandoned = 2;
    c.figures.StreamInFlight = 40;
    c.figures.StreamAcknowledged = 700;
    c.figures.StreamResent = 6;
    c.has = {"kelo_entries_abandoned_total 2\n",
             "kelo_stream_messages_in_flight 40\n",
             "kelo_stream_messages_acknowledged_total 700\n",
             "kelo_stream_messages_resent_total 6\n",
             "kelo_follower_running 1\n",
             "kelo_journal_entries_read_total 12\n",
             "kelo_journal_own_entries_skipped_total 2\n",
             "kelo_journal_invalidations_total 1\n",
             "kelo_entries_published_total 9\n",
             "kelo_entries_dropped_total 1\n",
             "kelo_chunks_published_total 11\n",
             "kelo_chunks_dropped_total 3\n",
             "kelo_publish_retries_total 4\n",
             "kelo_publish_failures_total{code=\"Unavailable\"} 5\n",
             "kelo_publish_failures_total{code=\"PermissionDenied\"} 1\n",
             "kelo_publish_failures_total{code=\"Unauthenticated\"} 0\n",
             "kelo_bus_depth 2\n",
             "kelo_bus_capacity 16\n"};
    // OK is not a failure.
    c.lacks = {"code=\"OK\""};
    cases.push_back(c);
  }
  {
    Case c{"behind and failing", Running(), {}, std::nullopt, {}, {}};
    c.figures.EntriesRead = 5;
    c.figures.EntriesPublished = 3;
    // Four seconds before now, in microseconds, hence a lag of 4. The published entry on the next
    // line is older still and must not change that.
    c.figures.OldestWaitingRealtimeUsec = kNowUsec - 4'000'000;
    c.figures.LastPublishedRealtimeUsec = kNowUsec - 4'500'000;
    // 5 * kSecond / 2 is 2.5 s in whole nanoseconds. This and the 0.75 s below are exact in
    // binary, so the printed text has no rounding tail.
    c.figures.FailingSinceUnixNano = kNow - 5 * kSecond / 2;
    c.figures.LastAttemptUnixNano = kNow - kSecond;
    c.figures.InFlightSinceUnixNano = kNow - 3 * kSecond / 4;
    c.has = {"kelo_lag_seconds 4\n", "kelo_publish_failing_seconds 2.5\n", "kelo_publish_in_flight_seconds 0.75\n",
             "kelo_last_published_entry_timestamp_seconds 1699999995.5\n",
             "kelo_last_publish_attempt_timestamp_seconds 1699999999\n"};
    cases.push_back(c);
  }
  {
    Case c{"latency histogram", Running(), {}, std::nullopt, {}, {}};
    // The buckets are running totals: of three attempts one fell within the first bound and all
    // three within the second, so every later bucket up to +Inf holds 3 as well.
    c.figures.PublishLatency.Cumulative.fill(3);
    c.figures.PublishLatency.Cumulative[0] = 1;
    c.figures.PublishLatency.Count = 3;
    c.figures.PublishLatency.SumSeconds = 0.25;
    c.has = {"kelo_publish_duration_seconds_bucket{le=\"0.0005\"} 1\n",
             "kelo_publish_duration_seconds_bucket{le=\"+Inf\"} 3\n",
             "kelo_publish_duration_seconds_sum 0.25\n", "kelo_publish_duration_seconds_count 3\n"};
    cases.push_back(c);
  }
  {
    Case c{"channel and process", Running(), {}, std::nullopt, {}, {}};
    ChannelSummary ch;
    ch.Target = "broker:443";
    ch.State = "READY";
    c.channels = {ch};
    ProcessStats p;
    p.Threads = 7;
    // 1 << 20 is the 1048576 expected below, printed in full and not in exponent form.
    p.ResidentBytes = 1 << 20;
    p.CpuSeconds = 1.5;
    c.process = p;
    c.has = {"kelo_broker_channel_state{target=\"broker:443\",state=\"READY\"} 1\n",
             "kelo_broker_channel_state{target=\"broker:443\",state=\"IDLE\"} 0\n",
             "kelo_broker_channel_state{target=\"broker:443\",state=\"TRANSIENT_FAILURE\"} 0\n",
             "kelo_process_threads 7\n", "kelo_process_resident_memory_bytes 1048576\n",
             "kelo_process_cpu_seconds_total 1.5\n"};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = MetricsText(c.figures, kNow, c.channels, c.process);
    for (const auto& line : c.has) {
      // The newline that ends each expected line pins the whole value: "kelo_lag_seconds 4\n" does
      // not match a lag of 4.5 or 40.
      EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
    // These are fragments without a newline, so that one of them, such as "kelo_process_", rules
    // out a whole group of families, their help lines included.
    for (const auto& part : c.lacks) EXPECT_EQ(text.find(part), std::string::npos) << part;
  }
}

// Sets the two fields that HealthAnswer reads from a call; the others keep their defaults.
RequestRecord Call(int code, const char* message) {
  RequestRecord r;
  r.Code = code;
  r.Message.Assign(message);
  return r;
}

TEST(HealthAnswerTest, Table) {
  // Four snapshots around the default grace of 60 s: failing for 65 s is past it and for 2 s
  // within it, while a call in flight for 70 s is over its own limit of a minute.
  PipelineFigures failing = Running();
  failing.FailingSinceUnixNano = kNow - 65 * kSecond;
  PipelineFigures briefly = Running();
  briefly.FailingSinceUnixNano = kNow - 2 * kSecond;
  PipelineFigures hung = Running();
  hung.InFlightSinceUnixNano = kNow - 70 * kSecond;
  // Copied from `failing`, so both problems are present and the case shows that the follower's end
  // is the one reported, without a call's status.
  PipelineFigures ended = failing;
  ended.Following = false;

  struct Case {
    const char* name;
    PipelineFigures figures;
    const char* grace;  // nullptr: no ?grace=
    // Newest first, as HealthAnswer expects; the case with two calls shows that the older one is
    // not used.
    std::vector<RequestRecord> requests;
    int code;
    const char* body;
  } cases[] = {
      {"healthy", Running(), nullptr, {}, 200, "ok\n"},
      {"failing within the default grace", briefly, nullptr, {Call(14, "down")}, 200, "ok\n"},
      {"failing past the default grace, with the newest call's status", failing, nullptr,
       {Call(14, "connection refused"), Call(4, "older")}, 503,
       "publishing has been failing for 1m5s: rpc error: code = Unavailable desc = connection refused\n"},
      {"a shorter grace", briefly, "1s", {Call(14, "down")}, 503,
       "publishing has been failing for 2.0s: rpc error: code = Unavailable desc = down\n"},
      {"no failed call held: the reason alone", failing, nullptr, {Call(0, "")}, 503,
       "publishing has been failing for 1m5s\n"},
      {"a status text over lines stays on one, escaped as the log writes it", failing, nullptr,
       {Call(13, "line one\nline two\r")}, 503,
       "publishing has been failing for 1m5s: rpc error: code = Internal desc = line one\\nline two\\r\n"},
      {"the follower's end needs no call status", ended, nullptr, {Call(14, "down")}, 503,
       "journal follower ended\n"},
      {"not started", PipelineFigures{}, nullptr, {}, 503, "journal follower has not started\n"},
      {"a hung call", hung, nullptr, {Call(14, "earlier")}, 503, "a publish call has been in flight for 1m10s\n"},
      {"grace not a duration", Running(), "soon", {}, 400, "grace must be a duration such as 30s or 2m\n"},
      {"negative grace", Running(), "-1s", {}, 400, "grace must be a duration such as 30s or 2m\n"},
  };
  for (const auto& c : cases) {
    Request req;
    req.path = "/healthz";
    // Without a grace the key is not set at all, which is what makes HealthAnswer fall back to its
    // default; an empty value would be parsed instead.
    if (c.grace != nullptr) req.query["grace"] = c.grace;
    const Response r = HealthAnswer(c.figures, kNow, req, c.requests);
    // EXPECT, not ASSERT: a wrong code still lets the body be compared and the remaining cases
    // run.
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace kelo::diagnostics

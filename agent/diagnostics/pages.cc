/*
 * Builds the answers of the diagnostics pages and ties them to their paths. RegisterPages is where
 * live data enters /metrics and /healthz: its handlers take the figures and the time and pass them
 * to MetricsText and HealthAnswer, which work on their arguments and so can be tested with a fixed
 * clock. The other pages fetch their own data when asked. Where a page's main data cannot be read
 * the answer is a 500, while additional data is left out or noted. The CPU profile alone is
 * deferred, through Response::later.
 */
#include "agent/diagnostics/pages.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/diagnostics/health.h"
#include "agent/diagnostics/profile.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/log.h"
#include "platform/version.h"
#include "service/prometheus.h"

namespace kelo::diagnostics {

// The pages are served by the shared listener and written with its helpers.
using service::ChannelSummary;
using service::ChannelTraceEvents;
using service::ChannelzJson;
using service::Handle;
using service::MetricsWriter;
using service::NotFound;
using service::Pages;
using service::ProcessStats;
using service::ReadProcessStats;
using service::Request;
using service::Response;
using service::TextResponse;
using service::TopChannels;
using service::kPrometheusContentType;
namespace {

constexpr char kHtml[] = "text/html; charset=utf-8";

// How long publishes may fail before /healthz says so, unless ?grace= says otherwise.
constexpr int64_t kDefaultHealthGraceNanos = 60'000'000'000;

// The CPU profile's length: default and range, in seconds.
constexpr int64_t kDefaultProfileSeconds = 30;
// The limit is also written out as text in ProfilePage's 400 answer, on the profiling index and in
// the title given in RegisterPages; change them together.
constexpr int64_t kMaxProfileSeconds = 60;

// The label value of kelo_publish_failures_total and the status column of
// /debug/requests: the code's name as the log lines write it.
std::string CodeName(int code) { return rpc::CodeName(static_cast<grpc::StatusCode>(code)); }
// MetricsText turns each index from 1 to kGrpcCodes - 1 into a status code, so the last one,
// UNAUTHENTICATED (16), must be kGrpcCodes - 1.
static_assert(kGrpcCodes == grpc::StatusCode::UNAUTHENTICATED + 1, "one failure counter per gRPC status code");

// The switch has no default, so a compiler can warn when the enum gains a state; a value outside
// the enum falls through to "UNKNOWN".
const char* StateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// Reads the input once and never its own output, so the & of an added entity is not escaped again.
// The double quote is covered because IndexPage puts paths inside href="...".
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// "2024-05-01T10:00:00.123456Z" (UTC, microseconds); "-" for no time.
std::string Rfc3339(int64_t unix_nano) {
  // Zero stands for "no time" in the figures. Turning away negative values here as well keeps the
  // cast to unsigned from making a huge time of them.
  return unix_nano <= 0 ? "-" : platform::Rfc3339Micro(static_cast<uint64_t>(unix_nano / 1000));
}

// A whole number from `text`, or nullopt when it is not one.
std::optional<int64_t> WholeNumber(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that does not fit, so the end must be compared too:
  // "30s" parses as 30 but leaves the "s" and is refused. Empty text and numbers too large for
  // int64_t come back as an error in ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A count as MetricsWriter::Counter and MetricsWriter::Gauge take it.
uint64_t AsCounter(uint64_t count) { return count; }
// A double holds whole numbers exactly up to 2^53; larger counts are rounded.
double AsGauge(uint64_t count) { return static_cast<double>(count); }

// ---- the pages ----

Response IndexPage(const std::string& configuration, const Request& req) {
  // Answers the root alone; any other path that reaches this handler is a 404.
  if (req.path != "/") return NotFound();
  Response r;
  r.content_type = kHtml;
  std::string& b = r.body;
  b = "<!DOCTYPE html>\n<html><head><title>kelo-bot</title></head><body>\n<h1>kelo-bot</h1>\n";
  b += "<p>version " + HtmlEscape(platform::kPackageVersion) + ", pid " + std::to_string(::getpid());
  if (auto p = ReadProcessStats(); p.ok()) {
    // Near the present a double in nanoseconds is exact to about 256 ns, which is finer than the
    // microseconds Rfc3339 prints. If the process figures cannot be read, the start time is left
    // out and the page is still served.
    const auto start = static_cast<int64_t>(p.value().StartTimeSeconds * 1e9);
    b += ", started " + Rfc3339(start) + " (up " + FormatDuration(platform::NowUnixNano() - start) + ")";
  }
  b += "</p>\n<h2>Pages</h2>\n<ul>\n";
  for (const auto& [path, title] : Pages()) {
    // The list comes from the handler table, so a newly registered page appears here without a
    // change; the index does not link to itself.
    if (path == "/") continue;
    b += "<li><a href=\"" + HtmlEscape(path) + "\">" + HtmlEscape(path) + "</a> " + HtmlEscape(title) +
         "</li>\n";
  }
  b += "</ul>\n<h2>Configuration</h2>\n<pre>" + HtmlEscape(configuration) +
       "</pre>\n</body></html>\n";
  return r;
}

Response PprofIndexPage(const Request& req) {
  if (req.path != "/debug/pprof/") return TextResponse(404, "404 unknown profile\n");
  Response r;
  r.content_type = kHtml;
  r.body =
      "<!DOCTYPE html>\n<html><head><title>/debug/pprof/</title></head><body>\n<h1>/debug/pprof/</h1>\n<ul>\n"
      "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile of the whole process "
      "(?seconds=1 to 60, default 30; one at a time), in gperftools' format</li>\n"
      "<li><a href=\"heap\">heap</a>: the C allocator's statistics "
      "(<a href=\"heap?format=xml\">malloc_info</a>)</li>\n"
      "</ul>\n<p>Reading a CPU profile: <code>curl -o cpu.prof "
      "'http://HOST:PORT/debug/pprof/profile?seconds=30'</code>, then <code>google-pprof --text "
      "/usr/bin/kelo-bot cpu.prof</code> (Debian package google-perftools) or <code>pprof</code>.</p>\n"
      "</body></html>\n";
  return r;
}

// Checks the request and claims the profiler at once, so that a bad length or a busy profiler is
// answered straight away with 400 or 409. Only the recording itself is left to the closure in
// `later`.
Response ProfilePage(const Request& req) {
  int64_t seconds = kDefaultProfileSeconds;
  if (auto it = req.query.find("seconds"); it != req.query.end()) {
    auto v = WholeNumber(it->second);
    // The test for an empty optional comes first, since the comparisons dereference it.
    if (!v || *v < 1 || *v > kMaxProfileSeconds) {
      return TextResponse(400, "seconds must be a whole number from 1 to 60\n");
    }
    seconds = *v;
  }
  std::shared_ptr<CpuProfilerClaim> claim = ClaimCpuProfiler();
  if (!claim) return TextResponse(409, "a CPU profile is already being taken; ask again when it is done\n");
  Response r;
  // The closure shares ownership of the claim, so the profiler stays taken after this function has
  // returned. It is mutable because it gives the claim up itself, and it carries a copy of the
  // request's stop so that it does not need `req`, which may be gone by then.
  r.later = [claim, seconds, stop = req.stop]() mutable {
    RecordEvent("diagnostics",
                platform::Sprintf("CPU profile of %llds started", static_cast<long long>(seconds)));
    auto profile = TakeCpuProfile(*claim, std::chrono::seconds(seconds), stop);
    // Noted before the result is looked at, so a failed or stopped profile also gets its closing
    // event.
    RecordEvent("diagnostics", "CPU profile ended");
    claim.reset();  // free for the next request before this one is answered
    if (!profile.ok()) return TextResponse(500, profile.error().text() + "\n");
    Response done;
    done.content_type = "application/octet-stream";
    done.headers["Content-Disposition"] = "attachment; filename=\"kelo-bot-cpu.prof\"";
    done.body = std::move(profile).value();
    return done;
  };
  return r;
}

Response HeapPage(const Request& req) {
  // Any other value of format, or none, gives the plain text below.
  if (auto it = req.query.find("format"); it != req.query.end() && it->second == "xml") {
    auto xml = AllocatorInfoXml();
    if (!xml.ok()) return TextResponse(500, xml.error().text() + "\n");
    Response r;
    r.content_type = "application/xml";
    r.body = std::move(xml).value();
    return r;
  }
  std::string b = AllocatorStatsText();
  // The process figures are an addition: when they cannot be read, the allocator statistics are
  // sent without them.
  if (auto p = ReadProcessStats(); p.ok()) {
    b += platform::Sprintf("\n# process memory, bytes\nresident   %12llu\nvirtual    %12llu\n",
                           static_cast<unsigned long long>(p.value().ResidentBytes),
                           static_cast<unsigned long long>(p.value().VirtualBytes));
  }
  return TextResponse(200, std::move(b));
}

Response ChannelzPage(const Request&) {
  auto json = ChannelzJson();
  if (!json.ok()) return TextResponse(500, json.error().text() + "\n");
  Response r;
  r.content_type = "application/json";
  r.body = std::move(json).value();
  r.body += '\n';
  return r;
}

Response RequestsPage(const Request&) {
  const auto requests = RecentRequests();
  std::string b = platform::Sprintf("# the last %zu publish calls, newest first (of at most %zu)\n",
                                    requests.size(), kRequestRingSize);
  // The widths match the rows below: the leading "# " stands over two spaces, 27 is the length of
  // a time such as 2024-05-01T10:00:00.123456Z, and 12 covers the 10 digits of latency plus "ms".
  b += platform::Sprintf("# %-27s %12s %7s %8s  %-16s %s\n", "started (UTC)", "latency", "attempt", "bytes",
                         "topic", "status");
  for (const auto& q : requests) {
    std::string status = CodeName(q.Code);
    // A call without a message shows the bare code name, with no dangling colon.
    if (q.Message.size != 0) status += ": " + std::string(q.Message.view());
    b += platform::Sprintf("  %-27s %10.3fms %7u %8llu  %-16s %s\n", Rfc3339(q.StartUnixNano).c_str(),
                           static_cast<double>(q.LatencyNanos) / 1e6, q.Attempt,
                           static_cast<unsigned long long>(q.PayloadBytes),
                           std::string(q.Topic.view()).c_str(), status.c_str());
  }
  return TextResponse(200, std::move(b));
}

Response EventsPage(const Request&) {
  struct Line {
    int64_t at;
    std::string source;
    std::string text;
  };
  // Oldest first, then sorted by time (stable: events of one moment keep
  // their order), then turned round.
  std::vector<Line> lines;
  const auto own = RecentEvents();
  // Walked backwards because the list is newest first. Two events A then B with the same time are
  // pushed as A, B, keep that order in the stable sort, and come out as B, A after the reversal.
  // Pushed newest first they would end up the wrong way round.
  for (auto e = own.rbegin(); e != own.rend(); ++e) {
    lines.push_back({e->UnixNano, std::string(e->Source.view()), std::string(e->Text.view())});
  }
  std::string note;
  if (auto traces = ChannelTraceEvents(); traces.ok()) {
    for (auto& t : traces.value()) {
      std::string text = std::move(t.Text);
      // Only a severity other than the ordinary CT_INFO is worth showing, so a warning reads "...
      // (CT_WARNING)".
      if (!t.Severity.empty() && t.Severity != "CT_INFO") text += " (" + t.Severity + ")";
      lines.push_back({t.UnixNano, std::move(t.Source), std::move(text)});
    }
  } else {
    // Missing channel traces do not fail the page: the agent's own events are still listed, under
    // a line that says why the rest is absent.
    note = "# " + traces.error().text() + "\n";
  }
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.at < b.at; });
  std::reverse(lines.begin(), lines.end());
  // The two sources together can exceed the limit. The cut comes after the reversal, so it is the
  // oldest lines that go, whichever source they are from.
  if (lines.size() > kEventRingSize) lines.resize(kEventRingSize);

  std::string b = platform::Sprintf(
      "# the last %zu notable events, newest first: the agent's own and the gRPC channel traces\n",
      lines.size());
  b += note;
  for (const auto& l : lines) {
    b += platform::Sprintf("%-27s %-18s %s\n", Rfc3339(l.at).c_str(), l.source.c_str(), l.text.c_str());
  }
  return TextResponse(200, std::move(b));
}

}  // namespace

std::string MetricsText(const PipelineFigures& f, int64_t now, const std::vector<ChannelSummary>& channels,
                        const std::optional<ProcessStats>& process) {
  MetricsWriter w;
  w.Family("kelo_build_info", "gauge", "The agent's version; always 1.");
  w.Sample("kelo_build_info", uint64_t{1}, {{"version", platform::kPackageVersion}});
  w.Gauge("kelo_follower_running", "1 while the journal follow loop runs, else 0.", f.Following ? 1 : 0);

// The lists in figures.h call this macro once per figure. Kind is used twice: a row with Kind
// Gauge becomes w.Gauge(Metric, Help, AsGauge(f.Field)), and one with Counter uses AsCounter. A
// new row in a list therefore reaches this page without a change here.
#define KELO_WRITE_COUNT(Field, Kind, Metric, Help) w.Kind(Metric, Help, As##Kind(f.Field));
  KELO_FOLLOWER_COUNTS(KELO_WRITE_COUNT)
  KELO_PUBLISH_COUNTS(KELO_WRITE_COUNT)
  w.Family("kelo_publish_failures_total", "counter", "Failed publish attempts, by gRPC status code.");
  // Starts at 1 because 0 is OK, which is no failure. Codes with a count of 0 are written too, so
  // each series exists before its first failure and a rate over it sees the first increase.
  for (int code = 1; code < kGrpcCodes; ++code) {
    const std::string name = CodeName(code);
    w.Sample("kelo_publish_failures_total", f.FailuresByCode[code], {{"code", name}});
  }
  w.Histogram("kelo_publish_duration_seconds", "How long each publish attempt took.",
              LatencyHistogram::kBounds, f.PublishLatency.Cumulative, f.PublishLatency.SumSeconds);

  KELO_STREAM_COUNTS(KELO_WRITE_COUNT)
#undef KELO_WRITE_COUNT
  w.Gauge("kelo_bus_depth", "Chunks waiting on the bus for the publisher.",
          static_cast<double>(f.BusDepth));
  w.Gauge("kelo_bus_capacity", "Chunks the bus holds at most (max_batch).",
          static_cast<double>(f.BusCapacity));
  // Microseconds to seconds: 1,699,999,995,500,000 becomes 1699999995.5.
  w.Gauge("kelo_last_published_entry_timestamp_seconds",
          "Wall-clock time of the last journal entry published, in seconds since the epoch (0: none yet).",
          static_cast<double>(f.LastPublishedRealtimeUsec) / 1e6);
  w.Gauge("kelo_lag_seconds",
          "How far the agent is behind the journal: 0 when every entry read is published, else the age of "
          "the oldest entry still waiting in the agent.",
          LagSeconds(f, now));
  // The start time is tested against 0 first; without that, "not failing" would show as the whole
  // time since the epoch.
  w.Gauge("kelo_publish_failing_seconds",
          "How long publishes have been failing without a success; 0 when not.",
          f.FailingSinceUnixNano != 0 ? static_cast<double>(now - f.FailingSinceUnixNano) / 1e9 : 0.0);
  w.Gauge("kelo_publish_in_flight_seconds",
          "How long the publish call now in flight has been waiting for its answer; 0 when none is.",
          f.InFlightSinceUnixNano != 0 ? static_cast<double>(now - f.InFlightSinceUnixNano) / 1e9 : 0.0);
  w.Gauge("kelo_last_publish_attempt_timestamp_seconds",
          "When the last publish attempt ended, in seconds since the epoch (0: none yet).",
          static_cast<double>(f.LastAttemptUnixNano) / 1e9);

  // Without a state file these three families are absent. The resume gaps below are written in
  // either case.
  if (f.HasStateFile) {
    w.Gauge("kelo_state_last_save_timestamp_seconds",
            "When the journal position was last saved to the state file, in seconds since the epoch (0: not yet).",
            static_cast<double>(f.StateLastSaveUnixNano) / 1e9);
    w.Counter("kelo_state_saves_total", "Saves of the journal position to the state file.", f.StateSaves);
    w.Counter("kelo_state_save_failures_total", "Saves of the journal position that failed.",
              f.StateSaveFailures);
  }
  w.Counter("kelo_state_resume_gaps_total",
            "Starts after a saved journal position that was no longer in the journal, so that entries may have "
            "been missed.",
            f.StateResumeGaps);

  if (!channels.empty()) {
    w.Family("kelo_broker_channel_state", "gauge",
             "Connectivity state of the gRPC channel to the broker: 1 for the current state.");
    for (const auto& ch : channels) {
      // Each channel gets one sample per state, 1 for the state it is in and 0 for the other four.
      // A state name that is not in this list would give five zeros.
      for (const char* state : {"IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN"}) {
        w.Sample("kelo_broker_channel_state", uint64_t{ch.State == state ? 1u : 0u},
                 {{"target", ch.Target}, {"state", state}});
      }
    }
  }

  if (process) {
    const ProcessStats& s = *process;
    // CPU time has fractions, such as 1.5 s, so it is written as a family and a sample instead of
    // through Counter, which takes whole counts.
    w.Family("kelo_process_cpu_seconds_total", "counter", "User and system CPU time of the agent.");
    w.Sample("kelo_process_cpu_seconds_total", s.CpuSeconds);
    w.Gauge("kelo_process_resident_memory_bytes", "Resident memory of the agent.",
            static_cast<double>(s.ResidentBytes));
    w.Gauge("kelo_process_virtual_memory_bytes", "Virtual memory of the agent.",
            static_cast<double>(s.VirtualBytes));
    w.Gauge("kelo_process_open_fds", "Open file descriptors.", static_cast<double>(s.OpenFds));
    w.Gauge("kelo_process_max_fds", "The limit of open file descriptors.", static_cast<double>(s.MaxFds));
    w.Gauge("kelo_process_threads", "Threads of the agent.", static_cast<double>(s.Threads));
    w.Gauge("kelo_process_start_time_seconds", "When the agent started, in seconds since the epoch.",
            s.StartTimeSeconds);
  }

  return w.text();
}

// Settles the grace first, then asks Unhealthy, then adds detail to the reason where the figures
// or the recent calls have some. A malformed grace is a 400 even when the agent is healthy, so a
// mistyped probe does not pass for a good one.
Response HealthAnswer(const PipelineFigures& f, int64_t now, const Request& req,
                      const std::vector<RequestRecord>& requests) {
  int64_t grace = kDefaultHealthGraceNanos;
  if (auto it = req.query.find("grace"); it != req.query.end()) {
    auto d = platform::ParseDuration(it->second);
    // Zero is allowed and means that any current failure counts. The value is read only after
    // ok(), as a failed parse has none.
    if (!d.ok() || d.value() < 0) return TextResponse(400, "grace must be a duration such as 30s or 2m\n");
    grace = d.value();
  }
  const auto verdict = Unhealthy(f, now, grace);
  if (!verdict) return TextResponse(200, "ok\n");
  std::string reason = *verdict;
  // The kind of reason is recognised by the opening words that Unhealthy writes. Rewording them
  // there without changing these two tests would silently drop the detail.
  if (reason.starts_with("saving the journal position") && !f.StateSaveError.empty()) {
    reason += ": " + f.StateSaveError;
  }
  // Say why publishing fails: the newest publish call's status, as the log
  // writes it.
  if (reason.starts_with("publishing")) {
    // The front is the newest call. If it succeeded, or no call is held, the reason stands alone
    // rather than borrowing the status of an older call.
    if (!requests.empty() && requests.front().Code != 0) {
      const auto& last = requests.front();
      reason += ": " + rpc::StatusText(grpc::Status(static_cast<grpc::StatusCode>(last.Code),
                                                       std::string(last.Message.view())));
    }
  }
  // The added error text comes from elsewhere and may hold line breaks; the answer promises one
  // line.
  for (char& ch : reason) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return TextResponse(503, reason + "\n");
}

void RegisterPages(PageSources sources) {
  // Copied into both the /metrics and the /healthz closure, so the callable must stand being
  // copied and called repeatedly.
  const std::function<PipelineFigures()> figures = std::move(sources.figures);
  Handle("/", "Index", [configuration = std::move(sources.configuration)](const Request& req) {
    return IndexPage(configuration, req);
  });
  Handle("/debug/pprof/", "Profiling index", PprofIndexPage);
  Handle("/debug/pprof/profile", "CPU profile (?seconds=1..60, default 30)", ProfilePage);
  Handle("/debug/pprof/heap", "Allocator statistics (?format=xml for malloc_info)", HeapPage);
  Handle("/debug/channelz", "gRPC channels, subchannels and sockets (JSON)", ChannelzPage);
  // The number in this title and the next is plain text, while the pages use kRequestRingSize and
  // kEventRingSize; keep them in step.
  Handle("/debug/requests", "The last 100 publish calls", RequestsPage);
  Handle("/debug/events", "The last 100 notable events", EventsPage);
  Handle("/metrics", "Metrics in the Prometheus text format", [figures](const Request&) {
    // One snapshot serves the whole page. It is taken before the clock is read below, so start
    // times in it do not lie after `now` unless the clock is set back.
    const PipelineFigures f = figures();
    auto channels = TopChannels();
    auto process = ReadProcessStats();
    Response r;
    r.content_type = kPrometheusContentType;
    // A failed read of the channels or of the process figures does not fail the scrape:
    // MetricsText gets an empty list or nullopt and leaves those families out.
    r.body = MetricsText(f, platform::NowUnixNano(), channels.ok() ? channels.value() : std::vector<ChannelSummary>{},
                         process.ok() ? std::optional<ProcessStats>(process.value()) : std::nullopt);
    return r;
  });
  Handle("/healthz", "Health: 200 ok or 503 and why (?grace=DURATION, default 1m)",
         [figures](const Request& req) {
           return HealthAnswer(figures(), platform::NowUnixNano(), req, RecentRequests());
         });
}

void WatchBroker(pubsub::Client& broker) {
  // The callback captures nothing and writes to the process-wide trace, so it relies on no object
  // of this file staying alive.
  broker.OnStateChange([](grpc_connectivity_state state) {
    RecordEvent("broker", std::string("connection to the broker: ") + StateName(state));
  });
}

}  // namespace kelo::diagnostics

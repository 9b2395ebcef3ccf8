// Black-box tests of kelo-bot's diagnostics listener: real HTTP requests to a
// running build/kelo-bot that follows a fixture journal and publishes to a
// build/kelo-broker.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testsupport/agent_fixture.h"
#include "testsupport/http.h"
#include "testsupport/journal_fixture.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpGet;
using testsupport::HttpResponse;
using testsupport::Subprocess;
using testsupport::WaitUntil;

// ---- the Prometheus text format, read strictly ----

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family -> counter, gauge, histogram, ...
  std::string error;                         // the first violation of the format; empty when none

  // The value of one series; NaN when absent.
  double Value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nan("");
  }
};

// The family a sample belongs to: histogram samples carry a suffix.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s(suffix);
    if (name.size() > s.size() && name.ends_with(s)) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      if (it != types.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

// A metric or label name: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool ValidName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
  }
  return true;
}

Exposition ParseExposition(const std::string& text) {
  Exposition e;
  std::set<std::string> series;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  auto fail = [&](const std::string& why) {
    if (e.error.empty()) e.error = "line " + std::to_string(n) + ": " + why + ": " + line;
  };
  if (!text.ends_with("\n")) fail("no final line feed");
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) continue;
    if (line.starts_with("# TYPE ")) {
      std::istringstream l(line.substr(7));
      std::string name, type;
      l >> name >> type;
      if (!ValidName(name)) fail("bad family name");
      static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
      if (!kTypes.count(type)) fail("bad type");
      if (e.types.count(name)) fail("family declared twice");
      e.types[name] = type;
      continue;
    }
    if (line.starts_with("#")) continue;
    Sample s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!ValidName(s.name)) fail("bad metric name");
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const size_t eq = line.find("=\"", i);
        if (eq == std::string::npos) {
          fail("bad label");
          break;
        }
        const std::string key = line.substr(i, eq - i);
        if (!ValidName(key)) fail("bad label name");
        std::string value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            const char c = line[++j];
            value += c == 'n' ? '\n' : c;
          } else {
            value += line[j];
          }
        }
        if (j >= line.size()) {
          fail("unterminated label value");
          break;
        }
        s.labels[key] = value;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      ++i;  // '}'
    }
    if (i >= line.size() || line[i] != ' ') {
      fail("no value");
      continue;
    }
    const std::string value = line.substr(i + 1);
    char* end = nullptr;
    s.value = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') fail("bad value");
    const std::string family = FamilyOf(s.name, e.types);
    if (!e.types.count(family)) fail("sample before its TYPE line");
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "|" + k + "=" + v;
    if (!series.insert(key).second) fail("series given twice");
    e.samples.push_back(std::move(s));
  }
  return e;
}

// ---- the agent under test ----

// The shared agent fixture, with the agent's diagnostics listener on a free
// loopback port and the broker on a port chosen up front, so that a broker
// started again comes back where the agent looks for it.
class DiagnosticsTest : public testsupport::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    broker_port_ = testsupport::FreePort();
    http_port_ = testsupport::FreePort();
  }

  void StartBroker() { broker_ = AgentFixture::StartBroker(broker_port_, {}); }

  void StopBroker() {
    broker_->Signal(SIGTERM);
    ASSERT_TRUE(broker_->Wait(10s).has_value());
  }

  void StartAgent() {
    WriteConfig({.max_batch = 4,
                 .extra = "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: " + std::to_string(http_port_) + "\n"});
    agent_ = AgentFixture::StartAgent();
    // Serving once the follower runs: /healthz answers 200.
    ASSERT_TRUE(WaitUntil([&] { return Get("/healthz").status == 200; }, 10s)) << agent_->Stderr();
  }

  // Entries with the given messages and wall-clock times (microseconds).
  void WriteTimedEntries(const std::vector<std::pair<std::string, uint64_t>>& entries) {
    std::vector<testsupport::JournalFixtureEntry> out;
    for (const auto& [message, realtime] : entries) {
      out.push_back({{"MESSAGE", message}, {"__REALTIME_TIMESTAMP", std::to_string(realtime)}});
    }
    WriteJournal(out);
  }

  HttpResponse Get(const std::string& target) { return HttpGet(http_port_, target, 20s); }

  Exposition Metrics() {
    auto r = Get("/metrics");
    EXPECT_EQ(r.status, 200) << r.error;
    Exposition e = ParseExposition(r.body);
    EXPECT_EQ(e.error, "") << r.body;
    return e;
  }

  static uint64_t NowUsec() {
    using std::chrono::duration_cast, std::chrono::microseconds, std::chrono::system_clock;
    return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
  }

  int http_port_ = 0;
  std::unique_ptr<Subprocess> broker_;
  std::unique_ptr<Subprocess> agent_;
};

TEST_F(DiagnosticsTest, EveryPageAnswersWithItsContentType) {
  StartBroker();
  WriteTimedEntries({{"one", NowUsec()}});
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return Metrics().Value("kelo_chunks_published_total") == 1; }, 10s));

  struct Case {
    const char* target;
    int status;
    const char* content_type;
    const char* contains;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "&quot;upload_topic&quot;: &quot;logs&quot;"},
      {"/debug/pprof/", 200, "text/html; charset=utf-8", "href=\"profile?seconds=30\""},
      {"/debug/pprof/heap", 200, "text/plain; charset=utf-8", "uordblks"},
      {"/debug/pprof/heap?format=xml", 200, "application/xml", "<malloc version="},
      {"/debug/pprof/profile?seconds=0", 400, "text/plain; charset=utf-8", "from 1 to 60"},
      {"/debug/pprof/profile?seconds=61", 400, "text/plain; charset=utf-8", "from 1 to 60"},
      {"/debug/pprof/profile?seconds=2s", 400, "text/plain; charset=utf-8", "from 1 to 60"},
      {"/debug/pprof/nothing", 404, "text/plain; charset=utf-8", "404"},
      {"/debug/channelz", 200, "application/json", "\"callsSucceeded\""},
      {"/debug/requests", 200, "text/plain; charset=utf-8", " logs "},
      {"/debug/events", 200, "text/plain; charset=utf-8", "opened the journal in "},
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "kelo_chunks_published_total 1\n"},
      {"/healthz", 200, "text/plain; charset=utf-8", "ok\n"},
      {"/healthz?grace=soon", 400, "text/plain; charset=utf-8", "grace"},
      {"/no-such-page", 404, "text/plain; charset=utf-8", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    EXPECT_EQ(r.header("content-type"), c.content_type);
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }

  // The index links every other page.
  const std::string index = Get("/").body;
  for (const char* page : {"/debug/pprof/", "/debug/pprof/profile", "/debug/pprof/heap", "/debug/channelz",
                           "/debug/requests", "/debug/events", "/metrics", "/healthz"}) {
    EXPECT_NE(index.find(std::string("href=\"") + page + "\""), std::string::npos) << page;
  }

  // channelz is one JSON document with the channel to the broker in it.
  google::protobuf::Struct doc;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(Get("/debug/channelz").body, &doc).ok());
  const auto& channels = doc.fields().at("channels").list_value();
  ASSERT_EQ(channels.values_size(), 1);
  const auto& data = channels.values(0).struct_value().fields().at("data").struct_value().fields();
  EXPECT_EQ(data.at("target").string_value(), "localhost:" + std::to_string(broker_port_));
  EXPECT_EQ(data.at("state").struct_value().fields().at("state").string_value(), "READY");
  EXPECT_EQ(data.at("callsSucceeded").string_value(), "1");
}

// What an operator watches while the broker goes away and comes back: the
// failure counters and the lag move, /healthz turns 503 after its grace and
// back to 200, and the traces tell the story.
TEST_F(DiagnosticsTest, MetricsAndHealthFollowTheBrokerGoingAndComing) {
  StartBroker();
  const uint64_t t0 = NowUsec() - 10'000'000;
  WriteTimedEntries({{"a", t0}, {"b", t0 + 1}, {"c", t0 + 2}});
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return Metrics().Value("kelo_entries_published_total") == 3; }, 10s))
      << agent_->Stderr();
  {
    const Exposition m = Metrics();
    EXPECT_EQ(m.Value("kelo_journal_entries_read_total"), 3);
    EXPECT_EQ(m.Value("kelo_chunks_published_total"), 3);
    EXPECT_EQ(m.Value("kelo_publish_duration_seconds_count"), 3);
    EXPECT_EQ(m.Value("kelo_publish_duration_seconds_bucket", {{"le", "+Inf"}}), 3);
    EXPECT_EQ(m.Value("kelo_publish_failures_total", {{"code", "Unavailable"}}), 0);
    EXPECT_EQ(m.Value("kelo_last_published_entry_timestamp_seconds"), static_cast<double>(t0 + 2) / 1e6);
    EXPECT_EQ(m.Value("kelo_lag_seconds"), 0);  // caught up, though the entries are 10 s old
    EXPECT_EQ(m.Value("kelo_bus_capacity"), 4);
    EXPECT_EQ(m.Value("kelo_follower_running"), 1);
    EXPECT_EQ(m.Value("kelo_broker_channel_state",
                      {{"target", "localhost:" + std::to_string(broker_port_)}, {"state", "READY"}}),
              1);
    EXPECT_GT(m.Value("kelo_process_resident_memory_bytes"), 1e6);
    EXPECT_GT(m.Value("kelo_process_open_fds"), 3);
    EXPECT_NEAR(m.Value("kelo_process_start_time_seconds"), static_cast<double>(NowUsec()) / 1e6, 60);
    // Conventions: every name is the agent's, every counter ends in _total.
    for (const auto& [family, type] : m.types) {
      EXPECT_TRUE(family.starts_with("kelo_")) << family;
      if (type == "counter") {
        EXPECT_TRUE(family.ends_with("_total")) << family;
      }
    }
  }

  StopBroker();
  const uint64_t t1 = NowUsec();
  WriteTimedEntries({{"d", t1}, {"e", t1 + 1}});
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Exposition m = Metrics();
        return m.Value("kelo_publish_failures_total", {{"code", "Unavailable"}}) >= 2 &&
               m.Value("kelo_publish_retries_total") >= 1 && m.Value("kelo_lag_seconds") > 0.5;
      },
      20s))
      << Get("/metrics").body;
  {
    const Exposition m = Metrics();
    EXPECT_EQ(m.Value("kelo_entries_published_total"), 3);
    EXPECT_GT(m.Value("kelo_publish_failing_seconds"), 0);
    // The lag is the age of the oldest entry waiting, not of the last one published.
    EXPECT_LT(m.Value("kelo_lag_seconds"), static_cast<double>(NowUsec() - t1) / 1e6 + 1);
  }
  // Within the default grace of a minute the agent still counts as healthy;
  // with a grace of a second it does not, and says why in one line.
  EXPECT_EQ(Get("/healthz").status, 200);
  HttpResponse unhealthy;
  ASSERT_TRUE(WaitUntil(
      [&] {
        unhealthy = Get("/healthz?grace=1s");
        return unhealthy.status == 503;
      },
      10s));
  EXPECT_TRUE(unhealthy.body.starts_with("publishing has been failing for ")) << unhealthy.body;
  EXPECT_NE(unhealthy.body.find(": rpc error: code = Unavailable desc = "), std::string::npos)
      << unhealthy.body;
  EXPECT_EQ(unhealthy.body.find('\n'), unhealthy.body.size() - 1) << unhealthy.body;

  // A retry of a chunk: attempt 2 or later, failed with Unavailable.
  const std::string requests = Get("/debug/requests").body;
  bool retry_seen = false;
  std::istringstream lines(requests);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string started, latency, bytes, topic, status;
    int attempt = 0;
    if (!(fields >> started >> latency >> attempt >> bytes >> topic >> status)) continue;  // a heading
    if (attempt >= 2 && topic == "logs" && status.starts_with("Unavailable")) retry_seen = true;
  }
  EXPECT_TRUE(retry_seen) << requests;
  const std::string failing_events = Get("/debug/events").body;
  EXPECT_NE(failing_events.find("publishing failed, retrying: rpc error: code = Unavailable"),
            std::string::npos)
      << failing_events;
  EXPECT_NE(failing_events.find("connection to the broker: TRANSIENT_FAILURE"), std::string::npos)
      << failing_events;
  EXPECT_NE(failing_events.find("Channel state change to TRANSIENT_FAILURE"), std::string::npos)
      << failing_events;

  StartBroker();
  ASSERT_TRUE(WaitUntil([&] { return Metrics().Value("kelo_entries_published_total") == 5; }, 20s))
      << agent_->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Get("/healthz?grace=1s").body == "ok\n"; }, 5s));
  const Exposition m = Metrics();
  EXPECT_EQ(m.Value("kelo_lag_seconds"), 0);
  EXPECT_EQ(m.Value("kelo_publish_failing_seconds"), 0);
  EXPECT_EQ(m.Value("kelo_last_published_entry_timestamp_seconds"), static_cast<double>(t1 + 1) / 1e6);
  const std::string events = Get("/debug/events").body;
  EXPECT_NE(events.find("publishing works again, after "), std::string::npos) << events;
  // Newest first: the connection came back after it was lost.
  EXPECT_LT(events.find("connection to the broker: READY"),
            events.find("connection to the broker: TRANSIENT_FAILURE"))
      << events;

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

// Six clients polling /metrics and /healthz while the agent stops: every
// page answers or the connection ends, and the agent exits 0 without a page
// reading what the shutdown has already destroyed (the AddressSanitizer
// build of CI runs this, where such a read ends the agent with a report).
TEST_F(DiagnosticsTest, PagesPolledThroughTheStop) {
  StartBroker();
  WriteTimedEntries({{"one", NowUsec()}});
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return Metrics().Value("kelo_entries_published_total") == 1; }, 10s));

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      const std::string page = c % 2 == 0 ? "/metrics" : "/healthz";
      while (!done) {
        if (HttpGet(http_port_, page, 2s).status == 200) ++answered;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return answered.load() >= 60; }, 10s));
  agent_->Signal(SIGTERM);
  const auto status = agent_->Wait(20s);
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(status, 0) << agent_->Stderr();
  EXPECT_EQ(agent_->Stderr().find("AddressSanitizer: heap-use-after-free"), std::string::npos)
      << agent_->Stderr();
}

// A 2-second CPU profile, taken while the agent is kept busy, is a
// gperftools profile that google-pprof reads; a second profile meanwhile is
// refused with 409.
TEST_F(DiagnosticsTest, CpuProfileIsReadableByGooglePprofAndOneAtATime) {
  StartBroker();
  StartAgent();
  HttpResponse profile;
  HttpResponse second;
  {
    // Two threads keep the agent busy while it is profiled.
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (const char* page : {"/metrics", "/debug/channelz"}) {
      threads.emplace_back([&, page] {
        while (!done) (void)Get(page);
      });
    }
    threads.emplace_back([&] { profile = Get("/debug/pprof/profile?seconds=2"); });
    // While it runs, a second request is turned away at once.
    auto started = [&] {
      return Get("/debug/events").body.find("CPU profile of 2s started") != std::string::npos;
    };
    if (WaitUntil(started, 5s)) {
      second = Get("/debug/pprof/profile?seconds=1");
    }
    threads.back().join();
    threads.pop_back();
    done = true;
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(second.status, 409) << second.error << second.body;
  EXPECT_NE(second.body.find("already"), std::string::npos);

  ASSERT_EQ(profile.status, 200) << profile.error << profile.body;
  EXPECT_EQ(profile.header("content-type"), "application/octet-stream");
  EXPECT_NE(profile.header("content-disposition").find("attachment"), std::string::npos);
  // gperftools' format: a header of five machine words: 0, 3 (words in the
  // header after these two), 0 (version), the sampling period in
  // microseconds, 0.
  ASSERT_GE(profile.body.size(), 5 * sizeof(uint64_t));
  uint64_t header[5];
  std::memcpy(header, profile.body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);

  const std::string file = dir_.WriteFile("cpu.prof", profile.body);
  auto pprof =
      testsupport::Run({"/usr/bin/google-pprof", "--text", testsupport::BinaryPath("kelo-bot"), file});
  EXPECT_EQ(pprof.status, 0) << pprof.err;
  EXPECT_NE(pprof.out.find("Total: "), std::string::npos) << pprof.out << pprof.err;

  // The profiler is free again for the next request.
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=1").status, 200);
}

// Threads of the agent's own (gRPC's threads name themselves, and come and
// go as gRPC sees fit): those that kept the program's name.
int OwnThreads(pid_t pid) { return static_cast<int>(testsupport::ThreadsNamed(pid, "kelo-bot").size()); }

// 200 requests to every page, eight at a time, leave the agent serving,
// publishing, and with no more threads than before.
TEST_F(DiagnosticsTest, ABurstOfRequestsLeavesTheAgentServingAndPublishing) {
  StartBroker();
  WriteTimedEntries({{"before", NowUsec()}});
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return Metrics().Value("kelo_entries_published_total") == 1; }, 10s));
  const int threads_before = OwnThreads(agent_->pid());

  const std::vector<std::string> pages = {
      "/",
      "/debug/pprof/",
      "/debug/pprof/heap",
      "/debug/pprof/heap?format=xml",
      "/debug/pprof/profile?seconds=1",
      "/debug/channelz",
      "/debug/requests",
      "/debug/events",
      "/metrics",
      "/healthz",
  };
  std::atomic<size_t> next{0};
  std::atomic<int> bad{0};
  std::atomic<int> profiles{0};
  std::mutex mu;
  std::string first_bad;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (size_t i; (i = next++) < pages.size() * 200;) {
        const std::string& page = pages[i % pages.size()];
        auto r = Get(page);
        const bool is_profile = page.starts_with("/debug/pprof/profile");
        if (is_profile && r.status == 200) ++profiles;
        if (r.status == 200 || (is_profile && r.status == 409)) continue;
        if (bad++ == 0) {
          std::lock_guard lock(mu);
          first_bad = page + " -> " + std::to_string(r.status) + " " + r.error + r.body;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0) << first_bad;
  EXPECT_GE(profiles.load(), 1);

  // Still publishing.
  WriteTimedEntries({{"after", NowUsec()}});
  EXPECT_TRUE(WaitUntil([&] { return Metrics().Value("kelo_entries_published_total") == 2; }, 10s))
      << agent_->Stderr();
  EXPECT_EQ(Get("/healthz").body, "ok\n");
  // The threads that answered profiles are gone.
  EXPECT_TRUE(WaitUntil([&] { return OwnThreads(agent_->pid()) == threads_before; }, 5s))
      << OwnThreads(agent_->pid()) << " threads, " << threads_before << " before";
  EXPECT_TRUE(agent_->Running());
}

}  // namespace
}  // namespace kelo

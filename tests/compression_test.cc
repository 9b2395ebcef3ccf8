// Compression end to end: kelo-bot with kelo_link_client.compression, the
// broker taking compressed messages, and kelo-sink asking for compressed
// deliveries with -compression. Everything is the real program.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "testsupport/agent_fixture.h"
#include "testsupport/nats_fixture.h"
#include "testsupport/process.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::JournalFixtureEntry;
using testsupport::Subprocess;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The lines of `text` that hold `what`, from `what` on (what comes before is
// the time of the line), sorted.
std::vector<std::string> LinesFrom(const std::string& text, const std::string& what) {
  std::vector<std::string> lines;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Bytes the open TCP connections of process `pid` have received (the
// kernel's count of each, as `ss -ti` shows it): TLS records, so what went on
// the wire. 0 when there are none.
uint64_t TcpBytesReceived(pid_t pid) {
  const testsupport::RunResult ss = testsupport::Run({"/usr/bin/ss", "-tinpH", "state", "established"});
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  uint64_t total = 0;
  bool mine = false;
  size_t at = 0;
  while (at < ss.out.size()) {
    size_t end = ss.out.find('\n', at);
    if (end == std::string::npos) end = ss.out.size();
    const std::string line = ss.out.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
      mine = line.find(owner) != std::string::npos;  // a socket's first line names its process
      continue;
    }
    const size_t got = line.find("bytes_received:");
    if (mine && got != std::string::npos) total += std::stoull(line.substr(got + 15));
  }
  return total;
}

class CompressionTest : public testsupport::AgentFixture {};

// The same journal (text entries of a few sizes, one of 150 KiB that goes in
// pieces, control bytes) shipped with and without compression, unary and
// over the stream, to kelo-broker -payloads (in memory, and as a NATS
// gateway) and on to kelo-sink -o json with and without -compression: the
// broker in memory logs the same messages and kelo-sink writes the same
// entries every time; with compression, what the broker in memory receives
// (and kelo-sink with -compression) is less than half of what it receives
// without.
TEST_F(CompressionTest, SameEntriesAtTheBrokerAndAtKeloSinkWithAndWithout) {
  constexpr int kEntries = 200;
  std::vector<JournalFixtureEntry> entries;
  for (int i = 0; i < kEntries; ++i) {
    JournalFixtureEntry e = {{"MESSAGE", "request " + std::to_string(i) + " served in " + std::to_string(i * 7) +
                                             " ms " + std::string(static_cast<size_t>(i % 50) * 9, 'x')},
                             {"PRIORITY", "6"}, {"SYSLOG_IDENTIFIER", "web"}, {"_PID", "42"}};
    if (i == 10) e.push_back({"BIG", std::string(150 * 1024, 'b')});
    if (i == 20) e.push_back({"CONTROL", std::string("two\nlines\0nul\x01\x1b", 16)});
    entries.push_back(std::move(e));
  }
  WriteJournal(entries);

  struct Case {
    const char* name;
    std::string link;       // lines under kelo_link_client
    bool sink_compression;  // kelo-sink -compression gzip
    bool gateway = false;   // kelo-broker as a NATS gateway
  };
  const Case cases[] = {
      {"none", "", false},
      {"gzip, unary", "  compression: gzip\n", true},
      {"gzip, stream", "  stream: true\n  compression: gzip\n", true},
      {"gzip agent, plain sink", "  stream: true\n  compression: gzip\n", false},
      {"gzip, stream, gateway", "  stream: true\n  compression: gzip\n", true, true},
      {"gzip, unary, gateway", "  compression: gzip\n", true, true},
  };
  testsupport::NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  std::vector<std::string> first_published, first_written;
  uint64_t plain_broker_read = 0, plain_sink_read = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = c.gateway ? StartBroker(0, {"-payloads", "-nats", nats.url()}) : StartBroker();
    std::vector<std::string> argv = {testsupport::BinaryPath("kelo-sink"), "-target", Target(), "-topic", "logs",
                                     "-ca", certs_.ca_pem(), "-o", "json"};
    if (c.sink_compression) argv.insert(argv.end(), {"-compression", "gzip"});
    Subprocess sink(argv, {});
    ASSERT_TRUE(broker->WaitForStderr("subscribe: topic \"logs\"", 10s)) << sink.Stderr();
    WriteConfig({.link = c.link, .window = "      messages_per_second: 1000\n"});
    auto agent = StartAgent();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(sink.Stdout(), "\n") >= kEntries; }, 30s))
        << agent->Stderr() << sink.Stderr();
    // Read while the connections are open.
    const uint64_t broker_read = TcpBytesReceived(broker->pid()), sink_read = TcpBytesReceived(sink.pid());
    ASSERT_GT(broker_read, 0u);
    ASSERT_GT(sink_read, 0u);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
    EXPECT_EQ(agent->Stderr().find("does not take"), std::string::npos) << agent->Stderr();
    sink.Signal(SIGTERM);
    EXPECT_EQ(sink.Wait(10s), 0) << sink.Stderr();

    const std::vector<std::string> published = LinesFrom(broker->Stderr(), "publish: topic \"logs\"");
    std::vector<std::string> written = LinesFrom(sink.Stdout(), "{\"Fields\"");
    EXPECT_EQ(written.size(), static_cast<size_t>(kEntries));
    EXPECT_EQ(std::set<std::string>(written.begin(), written.end()).size(), written.size()) << "each once";
    if (first_published.empty()) {
      // The long entry went in pieces, all of them past the broker.
      EXPECT_GT(published.size(), static_cast<size_t>(kEntries));
      first_published = published;
      first_written = written;
      plain_broker_read = broker_read;
      plain_sink_read = sink_read;
      continue;
    }
    // A gateway also receives what NATS delivers to it, as it is.
    if (!c.gateway) {
      EXPECT_LT(broker_read, plain_broker_read / 2);
    }
    if (c.sink_compression) {
      EXPECT_LT(sink_read, plain_sink_read / 2);
    }
    if (!c.gateway) {
      EXPECT_EQ(published, first_published);
    }
    EXPECT_EQ(written, first_written);
  }
}

// Any name but gzip (or none) ends start-up with status 2 and says why, and
// -check names it among the problems.
TEST_F(CompressionTest, UnknownCompressionIsRefusedAtStart) {
  for (const std::string name : {"zstd", "GZIP", "none"}) {
    WriteConfig({.link = "  compression: " + name + "\n"});
    const std::string line =
        "kelo_link_client.compression: unknown compression \"" + name + "\": use gzip, or leave it empty for none\n";
    const testsupport::RunResult r = RunAgent();
    EXPECT_EQ(r.status, 2) << name << ": " << r.err;
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    const testsupport::RunResult check =
        testsupport::Run({testsupport::BinaryPath("kelo-bot"), "-cp", dir_.path(), "-check"});
    EXPECT_EQ(check.status, 2) << name << ": " << check.err;
    EXPECT_NE(check.err.find(line), std::string::npos) << check.err;
  }
}

}  // namespace
}  // namespace kelo

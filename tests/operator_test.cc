// What an operator meets on the first day with kelo-bot: values out of range
// refused with the key named, unknown keys named with the key meant, -check,
// and log lines that journald files under their priority.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::BinaryPath;
using testsupport::RunResult;
using testsupport::Subprocess;
using testsupport::TempDir;
using testsupport::WithoutTimestamps;

// A loopback TCP listener nobody accepts on: a client that connects leaves
// a connection in its backlog, which Connected() finds.
class Listener {
 public:
  Listener() : fd_(testsupport::ListenLoopback(8, &port_, SOCK_NONBLOCK)) { EXPECT_GE(fd_, 0); }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool Connected() const {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int port_ = 0;
  int fd_ = -1;
};

// The lines of `err` after the configuration dump (which ends with "}").
std::vector<std::string> LinesAfterDump(const std::string& err) {
  std::string text = WithoutTimestamps(err);
  const size_t end = text.find("\n}\n");
  text = end == std::string::npos ? text : text.substr(end + 3);
  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    const size_t nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl - from));
    from = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.ok()); }

  // A configuration that a start takes: a broker on `port`, a trusted CA,
  // the (empty) journal folder, a topic, a state file in a folder of the
  // test's own; `extra` is appended.
  std::string Good(int port, const std::string& extra = "") const {
    return "kelo_link_client:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n  ca_file: " +
           certs_.ca_pem() + "\nuploader:\n  log:\n    upload_topic: t\n    journal:\n      path: " +
           dir_.Join("journal") + "\n      state_file: " + dir_.Join("state/position") + "\n" + extra;
  }

  RunResult Bot(const std::string& yaml, std::vector<std::string> extra_args = {}) {
    dir_.WriteFile("journal/.keep", "");
    dir_.WriteFile("state/.keep", "");
    ::chmod(dir_.Join("state").c_str(), 0700);
    dir_.WriteFile("config.yaml", yaml);
    std::vector<std::string> argv = {BinaryPath("kelo-bot"), "-cp", dir_.path()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    return testsupport::Run(argv, {}, 30s);
  }

  testsupport::TestCerts& certs_ = testsupport::SharedTestCerts();
  TempDir dir_;
};

// Every port outside 1-65535 ends the start with status 2 and a line naming
// the key and the value; before, 70000 connected to 4464 and -5 to 65531.
TEST_F(OperatorTest, PortsOutOfRangeAreRefusedWithTheKeyNamed) {
  Listener broker;
  struct Case {
    std::string name, yaml, line;
  } cases[] = {
      {"broker port too large", Good(70000), "kelo_link_client.port: 70000 is not a port (1-65535)"},
      {"broker port negative", Good(-5), "kelo_link_client.port: -5 is not a port (1-65535)"},
      {"pprof port too large", Good(broker.port(), "pprof:\n  enable: true\n  port: 65536\n"),
       "pprof.port: 65536 is not a port (1-65535) with pprof.enable true"},
      {"pprof port 0 with the listener on", Good(broker.port(), "pprof:\n  enable: true\n"),
       "pprof.port: 0 is not a port (1-65535) with pprof.enable true"},
      {"pprof port out of range with the listener off", Good(broker.port(), "pprof:\n  port: -1\n"),
       "pprof.port: -1 is not a port (1-65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Bot(c.yaml);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> lines = LinesAfterDump(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines.back(), c.line) << r.err;
  }
  EXPECT_FALSE(broker.Connected());
}

// Unknown keys stay ignored, and each is named once after the dump, with the
// key meant when one is close; an empty broker address or topic is one
// warning. The agent runs on all the same.
TEST_F(OperatorTest, UnknownKeysAreNamedWithTheKeyMeant) {
  dir_.WriteFile("journal/.keep", "");
  dir_.WriteFile("state/.keep", "");
  ::chmod(dir_.Join("state").c_str(), 0700);
  dir_.WriteFile("config.yaml",
                 "kelo_link_clinet:\n  host: 127.0.0.1\n  port: 8443\n"
                 "pprof:\n  enabel: false\n"
                 "upload_topic: t\n"
                 "uploader:\n  log:\n    journal:\n      path: " + dir_.Join("journal") +
                     "\n      state_file: " + dir_.Join("state/position") +
                     "\n      matches:\n        _systemd_unit: any-field-is-a-value.service\n"
                     "    windo:\n      max_batch: 1\n    zzzzzz: 1\n");
  Subprocess agent({BinaryPath("kelo-bot"), "-cp", dir_.path()}, {});
  const std::string warning =
      "warning: kelo_link_client.host is empty, kelo_link_client.port is 0, uploader.log.upload_topic is empty: "
      "the broker address is \":0\" and entries go to the topic \"\"; starting anyway\n";
  ASSERT_TRUE(agent.WaitForStderr(warning, 30s)) << agent.Stderr();
  const std::string err = WithoutTimestamps(agent.Stderr());
  const std::string expected =
      "}\n"
      "unknown key \"kelo_link_clinet\" ignored; did you mean \"kelo_link_client\"?\n"
      "unknown key \"pprof.enabel\" ignored; did you mean \"pprof.enable\"?\n"
      "unknown key \"upload_topic\" ignored; did you mean \"uploader.log.upload_topic\"?\n"
      "unknown key \"uploader.log.windo\" ignored; did you mean \"uploader.log.window\"?\n"
      "unknown key \"uploader.log.zzzzzz\" ignored\n" +
      warning;
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  EXPECT_EQ(err.find("_systemd_unit\" ignored"), std::string::npos) << err;
  // Following the journal: start-up is over, and a stop is an orderly one.
  ASSERT_TRUE(agent.WaitForStderr("no journal position saved in ", 30s)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  EXPECT_NE(WithoutTimestamps(agent.Stderr()).find("\nreceived SIGTERM, shutting down\n"), std::string::npos)
      << agent.Stderr();
}

// -check does what a start checks and stops there: no connection, nothing
// shipped, every problem on a line of its own, status 0 or 2.
TEST_F(OperatorTest, CheckListsEveryProblemAndConnectsToNothing) {
  Listener broker;
  const RunResult good = Bot(Good(broker.port()), {"-check"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(LinesAfterDump(good.err), (std::vector<std::string>{"configuration OK"})) << good.err;
  EXPECT_EQ(testsupport::ReadFile(dir_.Join("state/position")), "");  // nothing saved, nothing left behind

  const std::string key = certs_.server_key();
  const std::string broken =
      "kelo_link_client:\n  host: 127.0.0.1\n  port: 70000\n  ca_file: " + key + "\n  cert_file: " +
      certs_.server_pem() + "\nuploader:\n  log:\n    upload_topc: t\n    window:\n      max_batch: -1\n"
      "    journal:\n      path: " + dir_.Join("nowhere") + "\n      state_file: " + dir_.Join("missing/position") +
      "\n";
  const RunResult bad = Bot(broken, {"-check"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  const std::vector<std::string> want = {
      "unknown key \"uploader.log.upload_topc\" ignored; did you mean \"uploader.log.upload_topic\"?",
      "warning: uploader.log.upload_topic is empty: the broker address is \"127.0.0.1:70000\" and entries go to "
      "the topic \"\"; starting anyway",
      "kelo_link_client.port: 70000 is not a port (1-65535)",
      "kelo_link_client.cert_file is set but kelo_link_client.key_file is not: a client certificate needs both",
      "credentials: failed to append certificates (no certificate in " + key + ", kelo_link_client.ca_file)",
      "invalid max_batch -1: must not be negative",
  };
  const std::vector<std::string> got = LinesAfterDump(bad.err);
  ASSERT_GE(got.size(), want.size() + 3) << bad.err;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << bad.err;
  EXPECT_TRUE(got[want.size()].starts_with("cannot write the state file \"" + dir_.Join("missing/position") + "\""))
      << bad.err;
  EXPECT_TRUE(got[want.size()].ends_with(" (uploader.log.journal.state_file)")) << bad.err;
  EXPECT_TRUE(got[want.size() + 1].starts_with("failed to open journal in directory \"" + dir_.Join("nowhere")))
      << bad.err;
  EXPECT_EQ(got[want.size() + 2], "configuration has 8 problem(s)") << bad.err;
  EXPECT_FALSE(broker.Connected());
}

// Under systemd, standard error is a stream to journald, and JOURNAL_STREAM
// names it: every line then starts with its priority, which journald strips.
// Anywhere else the lines are as they always were.
TEST_F(OperatorTest, PriorityPrefixOnlyWhenStandardErrorIsTheJournal) {
  dir_.WriteFile("journal/.keep", "");
  dir_.WriteFile("config.yaml", Good(70000, "bogus: 1\n"));
  const std::string log = dir_.Join("stderr.log");
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "the journal" : "another file");
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    Subprocess::Options o;
    // Not the journal: JOURNAL_STREAM names what fd 2 was before a redirection.
    o.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (journal ? 0 : 1));
    o.stderr_fd = fd;
    const RunResult r = testsupport::Run({BinaryPath("kelo-bot"), "-cp", dir_.path()}, o, 30s);
    close(fd);
    EXPECT_EQ(r.status, 2);
    const std::string err = testsupport::ReadFile(log);
    const std::string info = journal ? "<6>" : "";
    const std::string warning = journal ? "<4>" : "";
    const std::string error = journal ? "<3>" : "";
    const std::vector<std::string> lines = [&] {
      std::vector<std::string> out;
      for (size_t from = 0; from < err.size();) {
        const size_t nl = err.find('\n', from);
        out.push_back(err.substr(from, nl - from));
        from = nl + 1;
      }
      return out;
    }();
    ASSERT_GE(lines.size(), 3u) << err;
    // The dump (its first line), the unknown key, the fatal line.
    EXPECT_TRUE(lines.front().starts_with(info)) << err;
    EXPECT_EQ(WithoutTimestamps(lines.front().substr(info.size())), "{");
    EXPECT_EQ(WithoutTimestamps(lines[lines.size() - 2].substr(warning.size()) + "\n"),
              "unknown key \"bogus\" ignored\n")
        << err;
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(warning)) << err;
    EXPECT_TRUE(lines.back().starts_with(error)) << err;
    EXPECT_EQ(WithoutTimestamps(lines.back().substr(error.size()) + "\n"),
              "kelo_link_client.port: 70000 is not a port (1-65535)\n")
        << err;
    if (!journal) {
      EXPECT_EQ(err.find("<"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace kelo

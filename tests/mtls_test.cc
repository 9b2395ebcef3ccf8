// Mutual TLS end to end: kelo-bot presenting a client certificate to a
// kelo-broker that requires one (-client-ca), the certificate renewed while the
// agent runs, the start-up checks of the certificate and key, and ca_file
// taking the place of SSL_CERT_FILE. Throw-away CAs, real processes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "testsupport/agent_fixture.h"

namespace kelo::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class MutualTlsTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    ASSERT_TRUE(certs_.Issue("agent1", {"-c"}, {"agent-1"}));
    ASSERT_TRUE(certs_.Issue("agent2", {"-c"}, {"agent-2"}));
  }

  // The usual configuration with `lines` (each "  key: value\n") added under
  // kelo_link_client.
  std::string YamlWith(const std::string& lines) const {
    std::string yaml = Yaml();
    const std::string port_line = "  port: " + std::to_string(broker_port_) + "\n";
    const size_t at = yaml.find(port_line);
    EXPECT_NE(at, std::string::npos) << yaml;
    if (at != std::string::npos) yaml.insert(at + port_line.size(), lines);
    return yaml;
  }

  static std::string ClientLines(const std::string& cert, const std::string& key) {
    return "  cert_file: " + cert + "\n  key_file: " + key + "\n";
  }

  // Puts a copy of `from` at `to` as a renewal tool does: a new file, mode
  // 0600, renamed over the old one.
  void Install(const std::string& from, const std::string& to) const {
    const std::string tmp = to + ".new";
    dir_.WriteFile(tmp.substr(dir_.path().size() + 1), ReadFile(from));
    ASSERT_EQ(::chmod(tmp.c_str(), 0600), 0) << tmp;
    ASSERT_EQ(::rename(tmp.c_str(), to.c_str()), 0) << to;
  }

  std::unique_ptr<Subprocess> StartMutualBroker(int port = 0) {
    return StartBroker(port, {"-payloads", "-client-ca", certs_.ca_pem()});
  }

  // Stops the broker and starts another on the same port: the agent's
  // connection ends and it makes a new one.
  void RestartBroker(std::unique_ptr<Subprocess>& broker, int port) {
    broker->Signal(SIGTERM);
    ASSERT_EQ(broker->Wait(10s), 0) << broker->Stderr();
    broker = StartMutualBroker(port);
    ASSERT_EQ(broker_port_, port);
  }
};

// A broker with -client-ca lets in only clients with a certificate of its CA:
// without one, or with one from another CA, the handshake fails, every
// publish fails and is retried, and nothing is delivered. The agent says
// once which side refused and why (gRPC says only "Socket closed").
TEST_F(MutualTlsTest, BrokerRefusesAgentsWithoutACertificateOfItsCa) {
  TestCerts stranger_ca;
  ASSERT_TRUE(stranger_ca.ok());
  ASSERT_TRUE(stranger_ca.Issue("stranger", {"-c"}, {"agent-1"}));  // the same name, another CA
  struct Case {
    std::string name;
    std::string client_lines;
    std::string broker_says;
    std::string agent_says;
  };
  const Case cases[] = {
      {"no client certificate", "", "peer did not return a certificate",
       "TLS with the broker fails: the broker closed the connection once the handshake was done: it wants a client "
       "certificate, and this side presents none\n"},
      {"a certificate of another CA", ClientLines(stranger_ca.pem("stranger"), stranger_ca.key("stranger")),
       "certificate verify failed",
       "TLS with the broker fails: the broker closed the connection once the handshake was done: it refused this "
       "side's client certificate (not signed by a CA it trusts, its -client-ca?)\n"},
  };
  WriteEntries({"refused-1", "refused-2"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = StartMutualBroker();
    WriteConfigYaml(YamlWith(c.client_lines));
    auto agent = StartAgent();
    EXPECT_TRUE(WaitUntil([&] { return Count(agent->Stderr(), "failed to publish using kelo-link client") >= 3; },
                          20s))
        << agent->Stderr();
    EXPECT_TRUE(broker->WaitForStderr(c.broker_says, 5s)) << broker->Stderr();
    EXPECT_EQ(Count(agent->Stderr(), c.agent_says), 1u) << agent->Stderr();
    EXPECT_EQ(broker->Stderr().find("publish:"), std::string::npos) << broker->Stderr();
    EXPECT_EQ(agent->Stderr().find("published message"), std::string::npos);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
  }
}

// kelo-sink, like the agent, says which side refused the connection and
// why, once while it keeps trying: a broker certificate of a CA it does not
// trust, one for another name, a server that does not speak TLS.
TEST_F(MutualTlsTest, SinkSaysWhyTlsWithTheBrokerFails) {
  TestCerts stranger_ca;
  ASSERT_TRUE(stranger_ca.ok());
  auto broker = StartBroker(0, {"-diagnostics", "127.0.0.1:0"});
  ASSERT_TRUE(broker->WaitForStderr("diagnostics on http://127.0.0.1:", 5s)) << broker->Stderr();
  const std::string log = broker->Stderr();
  const size_t at = log.find("diagnostics on http://127.0.0.1:") + std::strlen("diagnostics on http://127.0.0.1:");
  const std::string http_port = std::to_string(std::atoi(log.c_str() + at));
  const int broker_port = broker_port_;
  auto other = StartBroker(0, {"-cert", certs_.other_pem(), "-key", certs_.other_key()});
  const int other_port = broker_port_;
  struct Case {
    std::string name, target, ca, says;
  } cases[] = {
      {"a broker certificate of another CA", "localhost:" + std::to_string(broker_port), stranger_ca.ca_pem(),
       "this side refused the broker's certificate: "},
      {"a broker certificate for another name", "localhost:" + std::to_string(other_port), certs_.ca_pem(),
       "name mismatch: the broker's certificate has no subjectAltName entry for \"localhost\" (it names "
       "\"other.example.invalid\")"},
      // The HTTP server answers the handshake's first bytes, or closes.
      {"not TLS", "127.0.0.1:" + http_port, certs_.ca_pem(), "protocol mismatch: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subprocess sink({BinaryPath("kelo-sink"), "-target", c.target, "-topic", "logs", "-ca", c.ca}, {});
    const std::string line = "TLS with the broker fails: " + c.says;
    EXPECT_TRUE(sink.WaitForStderr(line, 10s)) << sink.Stderr();
    // Said once, not at every attempt (the agent's case above counts them).
    EXPECT_EQ(Count(sink.Stderr(), "TLS with the broker fails: "), 1u) << sink.Stderr();
    sink.Signal(SIGTERM);
    EXPECT_EQ(sink.Wait(10s), 0);
  }
}

// With a certificate of the broker's CA every entry arrives, each publish
// logged with the certificate's subject.
TEST_F(MutualTlsTest, EveryEntryArrivesUnderTheSubjectOfTheCertificate) {
  auto broker = StartMutualBroker();
  const std::vector<std::string> entries = {"entry-1", "entry-2", "entry-3", "entry-4", "entry-5"};
  WriteEntries(entries);
  WriteConfigYaml(YamlWith(ClientLines(certs_.pem("agent1"), certs_.key("agent1"))));
  auto agent = StartAgent();
  EXPECT_TRUE(agent->WaitForStderr("presenting the client certificate \"CN=agent-1\"", 10s)) << agent->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Count(broker->Stderr(), "client \"CN=agent-1\"") >= entries.size(); }, 20s))
      << broker->Stderr();
  const std::string log = broker->Stderr();
  EXPECT_EQ(Count(log, "publish:"), entries.size()) << log;
  for (const auto& e : entries) EXPECT_EQ(Count(log, e), 1u) << e << " in\n" << log;
  EXPECT_EQ(agent->Stderr().find("failed to publish"), std::string::npos) << agent->Stderr();
}

// Renewal while the agent runs: a half-done renewal (the new certificate
// beside the old key) is logged and changes nothing; the finished one is
// taken up for new connections, while the connection in use keeps going
// with the old certificate; after a broker restart the agent, never
// restarted, publishes under the new subject.
TEST_F(MutualTlsTest, RenewedCertificateIsPresentedOnTheNextConnection) {
  const std::string cert = dir_.Join("client.pem");
  const std::string key = dir_.Join("client.key");
  Install(certs_.pem("agent1"), cert);
  Install(certs_.key("agent1"), key);
  auto broker = StartMutualBroker();
  const int port = broker_port_;
  WriteConfigYaml(YamlWith(ClientLines(cert, key)));
  auto agent = StartReadyAgent();
  WriteEntries({"m-first"});
  ASSERT_TRUE(broker->WaitForStderr("client \"CN=agent-1\"", 20s)) << broker->Stderr();

  // Half done: the new certificate, the old key.
  Install(certs_.pem("agent2"), cert);
  EXPECT_TRUE(agent->WaitForStderr("client certificate not renewed: private key " + key +
                                       " does not match the client certificate " + cert +
                                       "; still presenting \"CN=agent-1\"",
                                   15s))
      << agent->Stderr();
  RestartBroker(broker, port);
  WriteEntries({"m-half-renewed"});
  EXPECT_TRUE(WaitUntil([&] { return Count(broker->Stderr(), "client \"CN=agent-1\"") >= 1; }, 20s))
      << broker->Stderr();
  EXPECT_NE(broker->Stderr().find("m-half-renewed"), std::string::npos) << broker->Stderr();

  // Done: the key to match. Measured from the file's rename to the agent's
  // log line; promised within 6 s.
  const auto renewed_at = Clock::now();
  Install(certs_.key("agent2"), key);
  ASSERT_TRUE(agent->WaitForStderr("client certificate renewed: presenting \"CN=agent-2\"", 15s))
      << agent->Stderr();
  const auto renewed_seen = Clock::now();
  const auto delay = renewed_seen - renewed_at;
  EXPECT_LT(delay, 8s);
  std::printf("renewal taken up after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));

  // The connection in use is not cut: it still publishes as agent-1.
  WriteEntries({"m-still-live"});
  EXPECT_TRUE(WaitUntil([&] { return Count(broker->Stderr(), "client \"CN=agent-1\"") >= 2; }, 20s))
      << broker->Stderr();
  EXPECT_EQ(Count(broker->Stderr(), "CN=agent-2"), 0u) << broker->Stderr();

  // A new connection presents the new certificate: gRPC's provider takes the
  // pair up within its refresh of 1 s after the agent's line.
  std::this_thread::sleep_until(renewed_seen + 2s);
  RestartBroker(broker, port);
  WriteEntries({"m-next-connection"});
  ASSERT_TRUE(broker->WaitForStderr("client \"CN=agent-2\"", 20s)) << broker->Stderr();
  EXPECT_NE(broker->Stderr().find("m-next-connection"), std::string::npos) << broker->Stderr();
  EXPECT_EQ(Count(broker->Stderr(), "CN=agent-1"), 0u) << broker->Stderr();
  EXPECT_TRUE(agent->Running());
}

// Every way the certificate settings can be unusable ends start-up with
// status 2 and one line naming the file.
TEST_F(MutualTlsTest, UnusableCertificateSettingsFailStartUp) {
  const std::string cert = certs_.pem("agent1");
  const std::string key = certs_.key("agent1");
  const std::string open_key = dir_.WriteFile("open.key", ReadFile(key));
  ASSERT_EQ(::chmod(open_key.c_str(), 0640), 0);
  const std::string missing = dir_.Join("missing.pem");
  // A key of another user's (mode 0600 all the same), named directly and
  // through a link of the agent's own.
  const bool root = ::geteuid() == 0;
  const std::string foreign_key = dir_.WriteFile("foreign.key", ReadFile(key));
  const std::string foreign_link = dir_.Join("foreign-link.key");
  ASSERT_EQ(::chmod(foreign_key.c_str(), 0600), 0);
  if (root) {
    ASSERT_EQ(::chown(foreign_key.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::symlink(foreign_key.c_str(), foreign_link.c_str()), 0);
  struct Case {
    std::string name;
    std::string lines;  // under kelo_link_client
    std::string error;  // the last line on standard error
    bool needs_root = false;
  };
  // Each line names the keys that gave the files.
  const std::string kPair = " (kelo_link_client.cert_file, kelo_link_client.key_file)";
  const Case cases[] = {
      {"a key of another user's", ClientLines(certs_.pem("agent1"), foreign_key),
       "private key " + foreign_key + " is owned by uid 65534, not by the agent's user (uid 0) or root (chown it)" +
           kPair,
       true},
      {"a link to a key of another user's", ClientLines(certs_.pem("agent1"), foreign_link),
       "private key " + foreign_link + " is owned by uid 65534, not by the agent's user (uid 0) or root (chown it)" +
           kPair,
       true},
      {"a certificate without a key", "  cert_file: " + cert + "\n",
       "kelo_link_client.cert_file is set but kelo_link_client.key_file is not: a client certificate needs both"},
      {"a key without a certificate", "  key_file: " + key + "\n",
       "kelo_link_client.key_file is set but kelo_link_client.cert_file is not: a client certificate needs both"},
      {"no certificate file", ClientLines(missing, key),
       "client certificate: open " + missing + ": No such file or directory" + kPair},
      {"a folder for the key", ClientLines(cert, dir_.path()), "private key: read " + dir_.path() + ": Is a directory" + kPair},
      {"no certificate in the certificate file", ClientLines(key, key),
       "client certificate " + key + ": no certificate in it" + kPair},
      {"the key of another certificate", ClientLines(cert, certs_.key("agent2")),
       "private key " + certs_.key("agent2") + " does not match the client certificate " + cert + kPair},
      {"a key its group may read", ClientLines(cert, open_key),
       "private key " + open_key + " is open to other users (mode 0640): allow its owner only (chmod 600)" + kPair},
      {"no CA file", "  ca_file: " + missing + "\n", "open " + missing + ": No such file or directory (kelo_link_client.ca_file)"},
      {"a key as the CA file", "  ca_file: " + key + "\n",
       "credentials: failed to append certificates (no certificate in " + key + ", kelo_link_client.ca_file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    WriteConfigYaml(YamlWith(c.lines));
    const RunResult r = RunAgent();
    EXPECT_EQ(r.status, 2) << r.err;
    std::string last = r.err;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = testsupport::WithoutTimestamps(last.substr(last.rfind('\n') + 1));
    EXPECT_EQ(last, c.error) << r.err;
  }
}

// ca_file is the only source of trust anchors once set: SSL_CERT_FILE (and
// with it the system's bundle) is not read at all.
TEST_F(MutualTlsTest, CaFileTakesThePlaceOfSslCertFile) {
  TestCerts other_ca;
  ASSERT_TRUE(other_ca.ok());
  auto broker = StartBroker();
  WriteEntries({"m-trusted-by-ca-file"});
  const auto run_agent = [&](const std::string& ca_file, const std::string& ssl_cert_file) {
    WriteConfigYaml(YamlWith("  ca_file: " + ca_file + "\n"));
    Subprocess::Options options;
    options.env["SSL_CERT_FILE"] = ssl_cert_file;
    return std::make_unique<Subprocess>(AgentArgv(), options);
  };

  // SSL_CERT_FILE names the broker's CA, ca_file another: the broker is not
  // trusted.
  {
    auto agent = run_agent(other_ca.ca_pem(), certs_.ca_pem());
    EXPECT_TRUE(WaitUntil([&] { return Count(agent->Stderr(), "certificate verify failed") >= 2; }, 20s))
        << agent->Stderr();
    EXPECT_EQ(broker->Stderr().find("publish:"), std::string::npos) << broker->Stderr();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
  }
  // SSL_CERT_FILE names no file at all, ca_file the broker's CA: start-up
  // never opens the former, and the entry arrives.
  {
    auto agent = run_agent(certs_.ca_pem(), dir_.Join("no-such-bundle.pem"));
    EXPECT_TRUE(broker->WaitForStderr("m-trusted-by-ca-file", 20s)) << broker->Stderr() << agent->Stderr();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
  }
}

// With -access, each client certificate may do what the file gives it: an
// agent publishes but cannot read the fleet's logs or end anyone's streams,
// a sink reads but cannot publish; refusals are PermissionDenied, logged
// once per client and minute. Two clients that claim the same publisher
// name on the publish stream stay apart: the name is bound to each one's
// certificate.
TEST_F(MutualTlsTest, AccessFileGivesEachCertificateItsTopics) {
  ASSERT_TRUE(certs_.Issue("sink", {"-c"}, {"sink-1"}));
  dir_.WriteFile("access.yaml", R"(clients:
  - dns: "agent-*"
    publish: [logs]
  - subject: "CN=sink-1"
    subscribe: [logs]
)");
  auto broker = StartBroker(0, {"-client-ca", certs_.ca_pem(), "-access", dir_.Join("access.yaml")});
  ASSERT_TRUE(broker->WaitForStderr("access: 2 entries from", 5s)) << broker->Stderr();
  const auto client = [&](const std::string& name) {
    auto c = std::make_unique<pubsub::Client>(
        Target(), pubsub::ClientOptions{.bundle_file = certs_.ca_pem(), .cert_file = certs_.pem(name),
                                        .key_file = certs_.key(name)});
    EXPECT_FALSE(c->Connect());
    return c;
  };
  auto agent1 = client("agent1");
  auto agent2 = client("agent2");
  auto sink = client("sink");

  std::unique_ptr<pubsub::ReceiveStream> receive = sink->OpenReceiveStream();
  protocol::ReceiveRequest first;
  first.set_topic("logs");
  ASSERT_TRUE(receive->Write(first));
  ASSERT_TRUE(broker->WaitForStderr("acknowledged (window", 5s)) << broker->Stderr();

  EXPECT_TRUE(agent1->Publish(testsupport::MakeMessage("logs", "unary")).ok());
  const struct {
    grpc::Status status;
    const char* what;
  } refused[] = {
      {agent1->Publish(testsupport::MakeMessage("metrics", "x")), "publish elsewhere"},
      {sink->Publish(testsupport::MakeMessage("logs", "x")), "a sink publishing"},
      {[&] {
         auto sub = agent1->Subscribe("logs");
         if (!sub.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, sub.error().text());
         protocol::Message m;
         while (sub.value()->stream->Read(&m)) {
         }
         return sub.value()->stream->Finish();
       }(),
       "an agent reading the fleet's logs"},
      {[&] {
         pubsub::Client& c = *sink;
         platform::Error err = c.Unsubscribe("logs");
         return err ? grpc::Status(grpc::StatusCode::PERMISSION_DENIED, err.text()) : grpc::Status::OK;
       }(),
       "a sink ending everyone's streams"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << r.what << ": "
                                                                          << rpc::StatusText(r.status);
  }
  EXPECT_NE(broker->Stderr().find("access: refused: client \"CN=agent-1\" may not publish to topic \"metrics\"; "
                                   "seen: subject \"CN=agent-1\", DNS name \"agent-1\"; the entries naming them allow "
                                   "no such topic\n"),
            std::string::npos)
      << broker->Stderr();
  // agent-1 was refused twice within the minute: one line.
  EXPECT_EQ(Count(broker->Stderr(), "access: refused: client \"CN=agent-1\""), 1u) << broker->Stderr();

  // Both agents claim "host-a" and send the same id: two messages.
  for (auto* agent : {agent1.get(), agent2.get()}) {
    std::unique_ptr<pubsub::PublishStream> stream = agent->OpenPublishStream();
    protocol::PublishRequest req;
    req.set_publisher("host-a");
    req.set_first_sequence(1);
    kelo_link::StreamedMessage* m = req.add_messages();
    *m->mutable_message() = testsupport::MakeMessage("logs", "streamed");
    m->set_id("c/0");
    ASSERT_TRUE(stream->Write(req));
    protocol::PublishAck ack;
    ASSERT_TRUE(stream->Read(&ack));
    EXPECT_EQ(ack.through(), 1u);
    EXPECT_EQ(ack.refused_size(), 0);
    stream->Cancel();
  }
  std::vector<std::string> publishers;
  protocol::Delivery d;
  while (publishers.size() < 3 && receive->Read(&d)) {
    for (const auto& m : d.messages()) publishers.push_back(m.publisher());
  }
  EXPECT_EQ(publishers,
            (std::vector<std::string>{"\"CN=agent-1\" ", "\"CN=agent-1\" host-a", "\"CN=agent-2\" host-a"}));
  receive->Cancel();
}

}  // namespace
}  // namespace kelo::testsupport

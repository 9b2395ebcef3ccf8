#include "pubsub/client.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "pubsub/tls_names.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo::pubsub {

using rpc::RouteGrpcLogging;
using rpc::StatusText;
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using testsupport::InProcessBroker;
using testsupport::MakeMessage;
using testsupport::TestCerts;

// Stops `process` (SIGSTOP) and waits, up to 5 s, until the kernel shows it
// stopped: kill() returns before every thread of it has, and until then a
// call may still be answered.
void Freeze(testsupport::Subprocess& process) {
  process.Signal(SIGSTOP);
  const std::string stat_path = "/proc/" + std::to_string(process.pid()) + "/stat";
  for (const auto deadline = steady_clock::now() + milliseconds(5000); steady_clock::now() < deadline;
       std::this_thread::sleep_for(milliseconds(10))) {
    const std::string stat = testsupport::ReadFile(stat_path);
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'T') return;
  }
}

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs with certificates
  // that could not be made.
  void SetUp() override { ASSERT_TRUE(certs_->ok()); }

  // A connected client for `target` trusting the test CA only.
  std::unique_ptr<Client> Connected(const std::string& target) {
    // The fields not named here keep their defaults, so these clients run with the default
    // keepalive settings.
    auto c = std::make_unique<Client>(target, ClientOptions{.bundle_file = certs_->ca_pem()});
    platform::Error err = c->Connect();
    // An Error converts to true when something failed. ASSERT_* cannot be used in a function that
    // returns a value, so the client comes back even after a failure, and a caller that depends on
    // the connection checks connected() itself.
    EXPECT_FALSE(err) << err.text();
    return c;
  }

  // Borrowed from the test support code, not owned by the fixture. Certificates issued through it
  // under a name are later looked up by that same name.
  TestCerts* const certs_ = &testsupport::SharedTestCerts();
};

TEST_F(ClientTest, PublishesOverVerifiedTlsByNameAndByAddress) {
  InProcessBroker server(certs_->server_pem(), certs_->server_key());
  ASSERT_GT(server.port(), 0);
  const std::string port = std::to_string(server.port());
  size_t sent = 0;
  // Each host gets a client of its own on the same broker, so the second pass does its own
  // handshake and checks the certificate's IP entry rather than reusing a connection verified by
  // name.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto client = Connected(host + ":" + port);
    ASSERT_TRUE(client->connected());
    grpc::Status st = client->Publish(MakeMessage("t", "ab from " + host));
    EXPECT_TRUE(st.ok()) << host << ": " << StatusText(st);
    ++sent;
  }
  ASSERT_TRUE(server.WaitForCount(sent, milliseconds(2000)));
  auto got = server.Received();
  // Publish blocks until the call ends, so the two messages arrive in loop order and can be
  // compared by index.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic(), "t");
  EXPECT_EQ(got[0].payload(), "ab from localhost");
  EXPECT_EQ(got[1].payload(), "ab from 127.0.0.1");
}

TEST_F(ClientTest, RefusesServersItCannotVerify) {
  // Certificates from the trusted CA that are wrong in one way each.
  struct Made {
    // The name is the key under which the issued pair is fetched again through pem() and key()
    // below.
    const char* name;
    std::vector<std::string> options, hosts;
  };
  const Made made[] = {
      {"nosan", {"-s"}, {"localhost"}},                // the name only in the common name
      {"expired", {"-x"}, {}},                         // localhost, 127.0.0.1, but long expired
      {"clientonly", {"-c"}, {}},                      // for TLS clients only
      {"dnsaddress", {}, {"DNS:127.0.0.1"}},           // an address written as a DNS name
      {"addressonly", {}, {"IP:127.0.0.1"}},           // only the address, asked for by name
  };
  // Has to run before the case table is built, since the table's initialisers already ask for
  // these certificates by name.
  for (const auto& m : made) ASSERT_TRUE(certs_->Issue(m.name, m.options, m.hosts)) << m.name;
  // A certificate for the right names, but from a CA the client does not trust.
  TestCerts stranger;
  ASSERT_TRUE(stranger.ok());

  struct Case {
    const char* name;
    // The broker presents cert and key while the client dials host; a case is the mismatch between
    // the two, and every case listens on the same machine.
    std::string cert, key, host;
  };
  const Case cases[] = {
      {"another host's name", certs_->other_pem(), certs_->other_key(), "localhost"},
      {"untrusted CA", stranger.server_pem(), stranger.server_key(), "localhost"},
      {"no subjectAltName, CN=localhost", certs_->pem("nosan"), certs_->key("nosan"), "localhost"},
      {"expired", certs_->pem("expired"), certs_->key("expired"), "localhost"},
      {"client-only certificate", certs_->pem("clientonly"), certs_->key("clientonly"), "localhost"},
      {"address target, DNS entry", certs_->pem("dnsaddress"), certs_->key("dnsaddress"), "127.0.0.1"},
      {"name target, IP entry", certs_->pem("addressonly"), certs_->key("addressonly"), "localhost"},
  };
  for (const auto& c : cases) {
    InProcessBroker server(c.cert, c.key);
    ASSERT_GT(server.port(), 0) << c.name;
    // Connecting succeeds even here, as no handshake result is part of it. The refusal is visible
    // only in the status of the call.
    auto client = Connected(c.host + ":" + std::to_string(server.port()));
    grpc::Status st = client->Publish(MakeMessage("t", "secret"));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << c.name << ": " << StatusText(st);
    // The status alone would not show whether the payload had already gone out; an empty record at
    // the broker shows that verification came before any message.
    EXPECT_TRUE(server.Received().empty()) << c.name;
  }
}

TEST(ServerNameMatches, OnlySubjectAltNameEntriesOfTheRightKind) {
  struct Case {
    const char* host;
    std::vector<std::string> dns, ips;
    bool want;
  };
  const Case cases[] = {
      {"localhost", {"localhost"}, {}, true},
      {"LocalHost", {"localhost"}, {}, true},
      {"broker.example.", {"BROKER.example"}, {}, true},
      {"broker.example", {"broker.example."}, {}, true},
      {"localhost", {}, {}, false},
      {"localhost", {"other.example"}, {"127.0.0.1"}, false},
      {"localhost", {"localhost.example"}, {}, false},
      {"", {""}, {""}, false},
      // Wildcards stand for exactly the first label, below at least two more.
      {"a.example.com", {"*.example.com"}, {}, true},
      {"example.com", {"*.example.com"}, {}, false},
      {"a.b.example.com", {"*.example.com"}, {}, false},
      {"a.com", {"*.com"}, {}, false},
      {"a.example.com", {"a*.example.com"}, {}, false},
      // Addresses match IP entries only, in whatever form they are written.
      {"127.0.0.1", {}, {"127.0.0.1"}, true},
      {"127.0.0.1", {"127.0.0.1"}, {}, false},
      {"127.0.0.1", {"*.0.0.1"}, {}, false},
      {"127.0.0.1", {}, {"127.0.0.2"}, false},
      {"::1", {}, {"0:0:0:0:0:0:0:1"}, true},
      {"::1", {}, {"127.0.0.1"}, false},
      {"::ffff:127.0.0.1", {}, {"127.0.0.1"}, false},
      // An entry holding a NUL names nothing, whatever comes before it.
      {"localhost", {std::string("localhost\0.evil.net", 18)}, {}, false},
      {"a.example.com", {std::string("*.example.com\0.evil", 18)}, {}, false},
      {"127.0.0.1", {}, {std::string("127.0.0.1\0", 10)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerNameMatches(c.host, c.dns, c.ips), c.want) << "host " << c.host;
  }
}

TEST(HostOfTarget, HostPartOfEveryTargetForm) {
  // Brackets are stripped, and a bare "::1" is taken whole: cutting it at the last colon would
  // leave ":" as host and "1" as port. ":0" yields an empty host, which ServerNameMatches refuses.
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:443", "localhost"}, {"127.0.0.1:7000", "127.0.0.1"}, {"[::1]:443", "::1"},
      {":0", ""},                     {"broker", "broker"},            {"::1", "::1"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(HostOfTarget(target), want) << target;
}

TEST_F(ClientTest, BundleProblemsFailConnect) {
  testsupport::TempDir dir;
  const std::string key_only = testsupport::ReadFile(certs_->server_key());
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // The initialisers also write the files, so all of them exist before the loop starts. On Linux a
  // folder can be opened for reading and fails only at the read with EISDIR, hence "read" in that
  // text where the missing file has "open". The other files are readable but yield no certificate,
  // and they share one message.
  const std::vector<Case> cases = {
      {"missing file", dir.Join("absent.pem"),
       "open " + dir.Join("absent.pem") + ": " + platform::ErrnoText(ENOENT)},
      {"unreadable (a folder)", dir.path(), "read " + dir.path() + ": " + platform::ErrnoText(EISDIR)},
      {"empty file", dir.WriteFile("empty.pem", ""), "credentials: failed to append certificates"},
      {"only a private key", dir.WriteFile("key.pem", key_only),
       "credentials: failed to append certificates"},
      {"text without PEM blocks", dir.WriteFile("junk.pem", "not a certificate\n"),
       "credentials: failed to append certificates"},
      {"a certificate block that does not parse",
       dir.WriteFile("broken.pem",
                     "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "credentials: failed to append certificates"},
  };
  for (const auto& c : cases) {
    // No broker is needed at this target: the bundle is rejected before any connection could
    // matter.
    Client client("localhost:443", {.bundle_file = c.path});
    platform::Error err = client.Connect();
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_FALSE(client.connected()) << c.name;
    // Without a stub there is nothing to call.
    EXPECT_EQ(client.Publish(MakeMessage("t", "x")).error_code(), grpc::StatusCode::FAILED_PRECONDITION) << c.name;
  }
}

TEST_F(ClientTest, BundleKeepsEveryCertificateAndSkipsTheRest) {
  testsupport::TempDir dir;
  const std::string ca = testsupport::ReadFile(certs_->ca_pem());
  // The temporary brings a second, unrelated CA and lives until the end of this statement, long
  // enough for its file to be read.
  const std::string other_ca = testsupport::ReadFile(TestCerts().ca_pem());
  // Three certificate blocks go in, one of them unparsable, mixed with a private key and loose
  // text. The bad block stands before both good ones, so a loader that stopped at the first error
  // would return nothing.
  const std::string path = dir.WriteFile(
      "bundle.pem", "# a comment\n" + testsupport::ReadFile(certs_->server_key()) +
                        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + ca +
                        "trailing words\n" + other_ca);
  auto roots = LoadRootCertificates(path);
  ASSERT_TRUE(roots.ok()) << roots.error().text();
  const std::string& pem = roots.value();
  size_t count = 0;
  // Counts opening markers only, as "END CERTIFICATE" does not contain the search text. Resuming
  // at at + 1 keeps the search from finding the same marker again.
  for (size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = pem.find("BEGIN CERTIFICATE", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  // The CA's text must survive byte for byte, while the private key must not be carried along into
  // the trust roots.
  EXPECT_NE(pem.find(ca), std::string::npos);
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);

  // A bundle like that still verifies the broker.
  InProcessBroker server(certs_->server_pem(), certs_->server_key());
  Client client("localhost:" + std::to_string(server.port()), {.bundle_file = path});
  ASSERT_FALSE(client.Connect());
  EXPECT_TRUE(client.Publish(MakeMessage("t", "x")).ok());
}

TEST_F(ClientTest, BundlePathFollowsSslCertFile) {
  const char* saved = getenv("SSL_CERT_FILE");
  // Copied before the first setenv, which may invalidate the pointer getenv returned. After this,
  // saved serves only to tell whether the variable was set.
  const std::string restore = saved ? saved : "";
  testsupport::TempDir dir;
  const std::string missing = dir.Join("nope.pem");

  setenv("SSL_CERT_FILE", missing.c_str(), 1);
  EXPECT_EQ(DefaultBundlePath(), missing);
  // Built without a bundle_file, so it falls back to the default path; the variable has to be set
  // before this point.
  Client client("localhost:443");
  EXPECT_EQ(client.Connect().text(), "open " + missing + ": " + platform::ErrnoText(ENOENT));

  // A variable that is set but empty counts as unset, and both give the system bundle.
  setenv("SSL_CERT_FILE", "", 1);
  EXPECT_EQ(DefaultBundlePath(), kSystemBundle);
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(DefaultBundlePath(), kSystemBundle);

  // If the variable was not set at the start, the unsetenv above has already restored that state.
  if (saved) setenv("SSL_CERT_FILE", restore.c_str(), 1);
}

TEST_F(ClientTest, UnreachableBrokerFailsFastWithUnavailable) {
  // Nothing listens on a port that was free a moment ago; ":0" is what an
  // absent broker section gives.
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  for (const std::string& target : {closed, std::string(":0")}) {
    auto client = Connected(target);
    // The first attempt meets the refused connection; later ones can fall into gRPC's reconnect
    // back-off, where a call must fail at once instead of waiting for the next try.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto start = steady_clock::now();
      grpc::Status st = client->Publish(MakeMessage("t", "ab"));
      const auto took = steady_clock::now() - start;
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE)
          << target << " attempt " << attempt << ": " << StatusText(st);
      EXPECT_LT(took, milliseconds(1000)) << target << " attempt " << attempt;
    }
  }
}

TEST_F(ClientTest, MessagesOverOneMebibyteAreRefusedBeforeSending) {
  InProcessBroker server(certs_->server_pem(), certs_->server_key());
  auto client = Connected("localhost:" + std::to_string(server.port()));
  // topic "t" is 3 bytes on the wire, the payload's tag and 3-byte length 4
  // more: this payload makes the message exactly 1,048,576 bytes.
  const size_t fits = kMaxMessageSize - 7;
  protocol::Message at_limit = MakeMessage("t", std::string(fits, 'x'));
  ASSERT_EQ(at_limit.ByteSizeLong(), static_cast<size_t>(kMaxMessageSize));
  grpc::Status st = client->Publish(at_limit);
  EXPECT_TRUE(st.ok()) << StatusText(st);

  grpc::Status over = client->Publish(MakeMessage("t", std::string(fits + 1, 'x')));
  EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << StatusText(over);
  // Only the message at the limit arrived.
  ASSERT_TRUE(server.WaitForCount(1, milliseconds(2000)));
  // A refused message must leave the connection usable. This one arriving second also shows that
  // the oversized message was dropped, not merely late.
  EXPECT_TRUE(client->Publish(MakeMessage("t", "after")).ok());
  ASSERT_TRUE(server.WaitForCount(2, milliseconds(2000)));
  auto got = server.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload().size(), fits);
  EXPECT_EQ(got[1].payload(), "after");
}

TEST_F(ClientTest, DisconnectCancelsCallsInFlightAndRefusesLaterOnes) {
  InProcessBroker server(certs_->server_pem(), certs_->server_key());
  // The broker records messages but withholds its answers until Release, which keeps the call
  // below in flight.
  server.Hold();
  auto client = Connected("localhost:" + std::to_string(server.port()));

  // Declared after client, which the lambda uses by reference: the future's destructor waits for
  // the task, so the client outlives the call.
  auto in_flight = std::async(std::launch::async, [&] { return client->Publish(MakeMessage("t", "slow")); });
  // The call has to be at the broker before Disconnect; otherwise it could be refused as a late
  // call, and cancellation would go untested.
  ASSERT_TRUE(server.WaitForCount(1, milliseconds(5000)));

  const auto start = steady_clock::now();
  EXPECT_FALSE(client->Disconnect());
  ASSERT_EQ(in_flight.wait_for(milliseconds(2000)), std::future_status::ready);
  grpc::Status st = in_flight.get();
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(st.error_message(), "grpc: the client connection is closing");
  EXPECT_FALSE(client->connected());

  server.Release();
  grpc::Status later = client->Publish(MakeMessage("t", "later"));
  EXPECT_EQ(StatusText(later),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  // The one message is "slow", recorded while held. The later call was refused in the client and
  // never reached the broker.
  EXPECT_EQ(server.Received().size(), 1u);
  EXPECT_FALSE(client->Disconnect());  // a second close is harmless
}

// A stream that failed (this broker does not serve Subscribe) stays the
// topic's until it is forgotten; forgetting it leaves a newer stream of the
// topic alone, and never tells the broker.
TEST_F(ClientTest, ForgetLetsATopicBeSubscribedAgain) {
  InProcessBroker server(certs_->server_pem(), certs_->server_key());
  auto client = Connected("localhost:" + std::to_string(server.port()));
  auto first = client->Subscribe("t", {{"kelo-durable", "d1"}});
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The stream ends (here from this side): it stays the topic's until
  // forgotten.
  first.value()->Cancel();
  protocol::Message msg;
  EXPECT_FALSE(first.value()->stream->Read(&msg));
  EXPECT_EQ(first.value()->stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(client->Subscribe("t").error().text(), "already subscribed to topic t");

  client->Forget(first.value());
  EXPECT_TRUE(client->Topics().empty());
  auto second = client->Subscribe("t");
  ASSERT_TRUE(second.ok()) << second.error().text();
  client->Forget(first.value());  // the old stream again: the new one stays
  EXPECT_EQ(client->Topics(), std::vector<std::string>{"t"});
  client->Forget(second.value());
  EXPECT_TRUE(client->Topics().empty());
  EXPECT_TRUE(server.Received().empty());
}

TEST_F(ClientTest, KeepaliveEndsACallToABrokerThatStoppedAnswering) {
  testsupport::BrokerProcess broker(certs_->server_pem(), certs_->server_key());
  ASSERT_TRUE(broker.ok());
  const ClientOptions quick{.bundle_file = certs_->ca_pem(),
                            .keepalive_time = milliseconds(1000),
                            .keepalive_timeout = milliseconds(1000)};
  Client client(broker.target(), quick);
  ASSERT_FALSE(client.Connect());
  ASSERT_TRUE(client.Publish(MakeMessage("t", "before")).ok());

  // The broker still holds the connection (the kernel keeps acknowledging
  // its bytes) but answers nothing: neither the call nor the pings.
  Freeze(broker.process());
  const auto start = steady_clock::now();
  auto hung = std::async(std::launch::async, [&] { return client.Publish(MakeMessage("t", "hung")); });
  const bool ended = hung.wait_for(milliseconds(8000)) == std::future_status::ready;
  const auto took = steady_clock::now() - start;
  broker.process().Signal(SIGCONT);
  ASSERT_TRUE(ended) << "the call was still in flight after 8 s";
  grpc::Status st = hung.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << StatusText(st);
  // One ping interval until the ping, one time-out for its answer.
  EXPECT_LT(took, milliseconds(2000 + 1500));

  // Once the broker answers again a retry gets through on a new connection.
  grpc::Status again = client.Publish(MakeMessage("t", "again"));
  for (const auto deadline = steady_clock::now() + milliseconds(10000);
       !again.ok() && steady_clock::now() < deadline; again = client.Publish(MakeMessage("t", "again"))) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(again.ok()) << StatusText(again);
}

// The channel's states as the client reports them, for waiting on.
class StateLog {
 public:
  explicit StateLog(Client& client) {
    client.OnStateChange([this](grpc_connectivity_state s) {
      std::lock_guard lock(m_);
      states_.push_back(s);
      cv_.notify_all();
    });
  }
  // Waits up to `timeout` for a state reported after the first `after`
  // that `pred` holds for; its index, or -1.
  template <class Pred>
  int WaitFor(size_t after, Pred pred, milliseconds timeout = milliseconds(10000)) {
    std::unique_lock lock(m_);
    int found = -1;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = after; i < states_.size(); ++i) {
        if (pred(states_[i])) return (found = static_cast<int>(i)) >= 0;
      }
      return false;
    });
    return found;
  }
  size_t size() {
    std::lock_guard lock(m_);
    return states_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<grpc_connectivity_state> states_;
};

// Writes one message on `stream` and reads its acknowledgement.
bool PublishOnStream(PublishStream& stream, uint64_t sequence) {
  protocol::PublishRequest req;
  req.set_publisher("host-a");
  req.set_first_sequence(sequence);
  kelo_link::StreamedMessage* m = req.add_messages();
  *m->mutable_message() = MakeMessage("t", "s" + std::to_string(sequence));
  m->set_id("c/" + std::to_string(sequence));
  protocol::PublishAck ack;
  return stream.Write(req) && stream.Read(&ack);
}

// While a stream is open the connection watcher leaves the connection to
// the stream's reads: a broker that stops answering still ends the stream
// (keepalive), the states are reported once it has ended, a new stream gets
// through once the broker answers again, and Disconnect with a stream open
// still lets the client go.
TEST_F(ClientTest, AnOpenStreamNoticesALostConnectionAndTheStatesAreReported) {
  testsupport::BrokerProcess broker(certs_->server_pem(), certs_->server_key());
  ASSERT_TRUE(broker.ok());
  auto client = std::make_unique<Client>(broker.target(), ClientOptions{.bundle_file = certs_->ca_pem(),
                                                                        .keepalive_time = milliseconds(1000),
                                                                        .keepalive_timeout = milliseconds(1000)});
  StateLog states(*client);
  ASSERT_FALSE(client->Connect());
  const auto ready = [](grpc_connectivity_state s) { return s == GRPC_CHANNEL_READY; };
  const auto not_ready = [](grpc_connectivity_state s) { return s != GRPC_CHANNEL_READY; };

  std::unique_ptr<PublishStream> stream = client->OpenPublishStream();
  ASSERT_TRUE(PublishOnStream(*stream, 1));
  ASSERT_GE(states.WaitFor(0, ready), 0);

  Freeze(broker.process());
  const size_t before_loss = states.size();
  auto hung = std::async(std::launch::async, [&] { return PublishOnStream(*stream, 2); });
  const bool ended = hung.wait_for(milliseconds(8000)) == std::future_status::ready;
  if (!ended) broker.process().Signal(SIGCONT);
  ASSERT_TRUE(ended) << "the stream was still open after 8 s";
  EXPECT_FALSE(hung.get());
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << StatusText(st);
  stream.reset();
  const int lost = states.WaitFor(before_loss, not_ready);
  broker.process().Signal(SIGCONT);
  EXPECT_GE(lost, 0) << "no state but READY reported after the stream ended";

  // The broker answers again: a new stream gets through, and READY is told.
  bool again = false;
  for (const auto deadline = steady_clock::now() + milliseconds(10000); !again && steady_clock::now() < deadline;) {
    stream = client->OpenPublishStream();
    again = PublishOnStream(*stream, 1);
    if (!again) {
      (void)stream->Finish();
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  ASSERT_TRUE(again);
  EXPECT_GE(states.WaitFor(lost < 0 ? before_loss : static_cast<size_t>(lost), ready), 0);

  // Disconnect with the stream open: it ends, and the client goes.
  const size_t before_close = states.size();
  EXPECT_FALSE(client->Disconnect());
  protocol::PublishAck ack;
  EXPECT_FALSE(stream->Read(&ack));
  EXPECT_EQ(StatusText(stream->Finish()), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  stream.reset();
  client.reset();
  EXPECT_EQ(states.size(), before_close);  // nothing reported once Disconnect returned
}

TEST_F(ClientTest, BrokerLetsPingsGoOnWhileItTakesItsTimeToAnswer) {
  // kelo-broker answers after 7 s; the client pings every 1.5 s meanwhile.
  // gRPC's default server policy would count the third ping without data
  // in between as abuse and close the connection (GOAWAY "too_many_pings").
  testsupport::BrokerProcess broker(certs_->server_pem(), certs_->server_key(), {"-publish-delay", "7s"});
  ASSERT_TRUE(broker.ok());
  Client client(broker.target(), {.bundle_file = certs_->ca_pem(),
                                  .keepalive_time = milliseconds(1500),
                                  .keepalive_timeout = milliseconds(1000)});
  ASSERT_FALSE(client.Connect());
  const auto start = steady_clock::now();
  grpc::Status st = client.Publish(MakeMessage("t", "slow"));
  EXPECT_TRUE(st.ok()) << StatusText(st);
  // Shows that the delay really applied; a quick answer would pass without enough pings having
  // been sent.
  EXPECT_GE(steady_clock::now() - start, milliseconds(7000));
}

TEST_F(ClientTest, BrokerErrorTextReachesTheLogEscaped) {
  InProcessBroker server(certs_->server_pem(), certs_->server_key());
  auto client = Connected(server.target());
  // The text holds terminal colour codes and a line break followed by what looks like a log entry.
  // Escaped, it stays on one line and cannot pass for an entry of its own.
  server.FailWith(grpc::Status(grpc::StatusCode::INTERNAL,
                               "disk \x1b[31mfull\x1b[0m\r\n2026/01/01 00:00:00 published message: forged"));
  grpc::Status st = client->Publish(MakeMessage("t", "x"));
  EXPECT_EQ(StatusText(st),
            R"(rpc error: code = Internal desc = disk \x1b[31mfull\x1b[0m\r\n2026/01/01 00:00:00 )"
            R"(published message: forged)");
}

TEST(ClientState, PublishBeforeConnectFailsWithoutCrashing) {
  Client client("localhost:443");
  // There is no stub before Connect, so the call returns a status instead of using a null one.
  // Topics and Disconnect have to cope with that state as well.
  EXPECT_EQ(client.Publish(MakeMessage("t", "ab")).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(client.Topics().empty());
  EXPECT_FALSE(client.Disconnect());
}

TEST(StatusText, NamesCodesAsOperatorsKnowThem) {
  struct Case {
    grpc::Status status;
    std::string want;
  };
  // CANCELLED prints as "Canceled" with one l, and an empty message still leaves "desc = " with
  // its trailing space.
  const std::vector<Case> cases = {
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses"),
       "rpc error: code = Unavailable desc = failed to connect to all addresses"},
      {grpc::Status(grpc::StatusCode::CANCELLED, "x"), "rpc error: code = Canceled desc = x"},
      {grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too big"),
       "rpc error: code = ResourceExhausted desc = too big"},
      {grpc::Status(grpc::StatusCode::UNAUTHENTICATED, ""),
       "rpc error: code = Unauthenticated desc = "},
      // A code gRPC has no name for. 20 fits the enum's range; 42 would not,
      // and making such a value is undefined behaviour.
      {grpc::Status(static_cast<grpc::StatusCode>(20), "odd"), "rpc error: code = Code(20) desc = odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.status), c.want);
}

TEST(GrpcLogging, ErrorsBecomeOneLogLineAndNoiseIsDropped) {
  std::vector<std::string> lines;
  platform::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  RouteGrpcLogging();
  // Lets gRPC pass on debug and info messages, so that it is the installed handler that drops them
  // and not gRPC's own threshold.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_log(GPR_DEBUG, "debug noise");
  gpr_log(GPR_INFO, "info noise");
  // Must stay directly above the gpr_log call it describes, because the expected text contains
  // that call's line number.
  const int line_no = __LINE__ + 1;
  gpr_log(GPR_ERROR, "handshake failed:\nbad certificate \x1b[2J\n");
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  // The sink refers to the local lines, so it is removed before the assertions, which may leave
  // the function early.
  platform::SetLogSink({});

  ASSERT_EQ(lines.size(), 1u);
  // The inner line break becomes a space, the final one is not doubled, and the escape byte turns
  // into the four characters \x1b.
  const std::string want = "grpc: client_test.cc:" + std::to_string(line_no) +
                           ": handshake failed: bad certificate \\x1b[2J\n";
  // Guards the subtraction below: with a shorter line the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(lines[0].size(), want.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - want.size()), want);
  EXPECT_EQ(lines[0], platform::FormatLogLine(lines[0].substr(20, lines[0].size() - 21)));
}

}  // namespace
}  // namespace kelo::pubsub

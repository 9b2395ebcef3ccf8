// Both brokers under a flood of connections that never finish their TLS
// handshake, from four addresses, with the broker's open-file limit lowered
// so that the flood outnumbers what it may hold: a newcomer with a valid
// client certificate is served during and after, /healthz says 503 exactly
// while a newcomer cannot get in, and the broker accepts again after it has
// run out of descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "testsupport/http.h"
#include "testsupport/nats_fixture.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a flood connection sends, and then holds.
enum class Sends { kNothing, kCutHello, kWholeHello };

// A TLS ClientHello as the openssl client sends it (ALPN h2), taken once
// from `openssl s_client` against a socket of the test's own; empty, with the
// failure reported, when that fails.
std::string CaptureClientHello() {
  int port = 0;
  const int lfd = testsupport::ListenLoopback(1, &port);
  if (lfd < 0) {
    ADD_FAILURE() << "cannot listen for the ClientHello";
    return "";
  }
  testsupport::Subprocess client({"/usr/bin/openssl", "s_client", "-quiet", "-alpn", "h2", "-servername", "localhost",
                                  "-connect", "127.0.0.1:" + std::to_string(port)});
  std::string hello;
  timeval limit{10, 0};
  (void)setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int fd = accept(lfd, nullptr, nullptr);
  if (fd >= 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    hello = testsupport::ReadTlsRecord(fd);
    close(fd);
  }
  close(lfd);
  if (hello.size() < 5 || hello[0] != 0x16) {
    ADD_FAILURE() << "no ClientHello from openssl s_client: " << client.Stderr();
    return "";
  }
  return hello.substr(0, 5 + (size_t{uint8_t(hello[3])} << 8 | uint8_t(hello[4])));
}

// Connections held open to 127.0.0.1:port from 127.0.0.1 to 127.0.0.4 in
// turn; closed with the object.
class Flood {
 public:
  Flood(int port, int count, const std::string& hello, bool vary) {
    for (int i = 0; i < count; ++i) {
      const Sends sends = vary ? (i % 2 == 0 ? Sends::kNothing : Sends::kCutHello) : Sends::kWholeHello;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i % 4));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port));
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        continue;  // the broker may reset some at once: that is its right
      }
      ++connected_;
      const std::string what = sends == Sends::kCutHello ? hello.substr(0, hello.size() / 2)
                               : sends == Sends::kWholeHello ? hello
                                                             : std::string();
      if (!what.empty()) (void)send(fd, what.data(), what.size(), MSG_NOSIGNAL);
    }
  }
  ~Flood() {
    for (int fd : fds_) close(fd);
  }
  int connected() const { return connected_; }

 private:
  std::vector<int> fds_;
  int connected_ = 0;
};

// The value of the sample `name` (with its labels) on a metrics page; -1
// when absent.
double Sample(const std::string& page, const std::string& name) {
  const size_t at = page.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atof(page.c_str() + at + name.size() + 2);
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct Mode {
  const char* name;
  bool gateway;
};

class FloodTest : public ::testing::TestWithParam<Mode> {
 protected:
  // The open-file limit of the broker, and the cap the first test gives.
  static constexpr int kOpenFiles = 512;
  static constexpr int kCap = 40;

  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    // The floods below hold more sockets at once than a default soft limit.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_TRUE(certs_.Issue("flood-client", {"-c"}, {"agent-1"}));
    hello_ = CaptureClientHello();
    ASSERT_FALSE(hello_.empty());
    if (GetParam().gateway) {
      nats_ = std::make_unique<testsupport::NatsServer>("flood");
      ASSERT_TRUE(nats_->Start());
    }
  }

  // Starts kelo-broker under an open-file limit of kOpenFiles with `args`
  // after its certificates and listeners; its standard error then.
  std::string StartBroker(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "/usr/bin/prlimit", "--nofile=" + std::to_string(kOpenFiles) + ":" + std::to_string(kOpenFiles), "--",
        testsupport::BinaryPath("kelo-broker"), "-listen", "127.0.0.1:0", "-cert", certs_.server_pem(), "-key",
        certs_.server_key(), "-client-ca", certs_.ca_pem(), "-diagnostics", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (nats_) argv.insert(argv.end(), {"-nats", nats_->url(), "-nats-storage", "memory"});
    broker_ = std::make_unique<testsupport::Subprocess>(argv);
    port_ = testsupport::WaitForBrokerPort(*broker_);
    const std::string err = broker_->Stderr();
    const std::string mark = "diagnostics on http://127.0.0.1:";
    const size_t at = err.find(mark);
    EXPECT_NE(at, std::string::npos) << err;
    if (at != std::string::npos) http_port_ = std::atoi(err.c_str() + at + mark.size());
    return err;
  }

  // A client of its own (its own TLS connection, through the accept)
  // publishes one message; its status.
  grpc::Status Newcomer() {
    pubsub::Client client("localhost:" + std::to_string(port_),
                          pubsub::ClientOptions{.bundle_file = certs_.ca_pem(),
                                                .cert_file = certs_.pem("flood-client"),
                                                .key_file = certs_.key("flood-client")});
    if (platform::Error err = client.Connect()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());
    return client.Publish(testsupport::MakeMessage("flood", "newcomer"));
  }

  testsupport::HttpResponse Health() { return testsupport::HttpGet(http_port_, "/healthz", 5s); }
  std::string Metrics() { return testsupport::HttpGet(http_port_, "/metrics", 5s).body; }

  // Polls `what` every 50 ms for up to `limit`.
  template <typename F>
  bool WaitFor(F what, std::chrono::milliseconds limit = 15s) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (what()) return true;
    }
    return what();
  }

  testsupport::TestCerts& certs_ = testsupport::SharedTestCerts();
  std::unique_ptr<testsupport::NatsServer> nats_;
  std::unique_ptr<testsupport::Subprocess> broker_;
  std::string hello_;
  int port_ = 0;
  int http_port_ = 0;
};

TEST_P(FloodTest, NewcomersAreServedDuringAndAfterAndHealthTellsTheTruth) {
  StartBroker({"-max-connections", std::to_string(kCap), "-max-connections-per-source", "12", "-handshake-timeout",
               "3s"});
  ASSERT_GT(port_, 0);
  ASSERT_GT(http_port_, 0);
  {
    // Silent and cut-off handshakes, more than the broker may hold in all
    // and from each address: the oldest make room for the newer, and a
    // newcomer (from 127.0.0.1, one of the flooding addresses) gets in.
    Flood flood(port_, 800, hello_, /*vary=*/true);
    ASSERT_GT(flood.connected(), kCap);
    ASSERT_TRUE(WaitFor([&] {
      return Sample(Metrics(), "kelo_broker_connections_dropped_total{reason=\"evicted\"}") >= 800 - kCap;
    })) << Metrics();
    const grpc::Status during = Newcomer();
    EXPECT_TRUE(during.ok()) << rpc::StatusText(during);
    const testsupport::HttpResponse health = Health();
    EXPECT_EQ(health.status, 200) << health.body;
    // Those left are closed at the handshake time-out, though the flood
    // holds them.
    ASSERT_TRUE(WaitFor([&] {
      const std::string page = Metrics();
      return Sample(page, "kelo_broker_connections_dropped_total{reason=\"timeout\"}") > 0 &&
             Sample(page, "kelo_broker_connections_awaiting_hello") == 0;
    })) << Metrics();

    // Whole ClientHellos go on to gRPC and wait there for the rest of the
    // handshake: once they hold every place, a newcomer is refused and
    // /healthz says so, until they have stalled for a second and may be
    // closed to make room; then a newcomer gets in.
    Flood stuck(port_, 2 * kCap, hello_, /*vary=*/false);
    testsupport::HttpResponse refusing;
    ASSERT_TRUE(WaitFor([&] {
      refusing = Health();
      return refusing.status == 503;
    })) << Metrics();
    EXPECT_EQ(refusing.body, "cannot accept connections: 40 connections open, all -max-connections allows\n");
    EXPECT_GT(Sample(Metrics(), "kelo_broker_connections_refused_total{reason=\"total\"}"), 0);
    ASSERT_TRUE(WaitFor([&] { return Health().status == 200; })) << "still refusing with every handshake stalled";
    const grpc::Status cleared = Newcomer();
    EXPECT_TRUE(cleared.ok()) << rpc::StatusText(cleared);
    EXPECT_GT(Sample(Metrics(), "kelo_broker_connections_stalled_total"), 0) << Metrics();
  }

  // The flood gone, the broker is back to no connection at all.
  ASSERT_TRUE(WaitFor([&] {
    const std::string page = Metrics();
    return Sample(page, "kelo_broker_connections_counted") == 0 && Sample(page, "kelo_broker_connections") == 0;
  })) << Metrics();

  // Out of descriptors: the limit lowered under the running broker to a few
  // past what it has open, then whole ClientHellos (nothing the broker may
  // close) take those few. The broker refuses the rest, and accepts again
  // once the handshake time-out has freed them: gRPC's own listener would
  // have stopped for good at the first EMFILE.
  const std::string limit = std::to_string(OpenDescriptors(broker_->pid()) + 6);
  testsupport::Subprocess lower({"/usr/bin/prlimit", "--pid", std::to_string(broker_->pid()), "--nofile=" + limit + ":" + limit});
  ASSERT_EQ(lower.Wait(10s), 0) << lower.Stderr();
  {
    Flood stuck(port_, 40, hello_, /*vary=*/false);
    ASSERT_TRUE(broker_->WaitForStderr("out of file descriptors with", 10s)) << Metrics();
  }
  ASSERT_TRUE(broker_->WaitForStderr("file descriptors free again: accepting", 15s)) << broker_->Stderr();
  const grpc::Status after = Newcomer();
  EXPECT_TRUE(after.ok()) << rpc::StatusText(after);
  EXPECT_EQ(Health().status, 200);
  EXPECT_GT(Sample(Metrics(), "kelo_broker_connections_refused_total{reason=\"descriptors\"}"), 0) << Metrics();
}

// The default cap fitted to a low open-file limit with a descriptor for
// each place in the TLS handshake beside it (512 leaves 256 past the
// broker's own: 64 places in the handshake and 192 connections). A flood of
// whole ClientHellos takes every place in the handshake, so gRPC's memory
// stays bounded, and the rest wait; a newcomer still gets in ahead of them.
TEST_P(FloodTest, TheDefaultCapFitsTheOpenFileLimitAndBoundsTheHandshakes) {
  const std::string err = StartBroker({});
  ASSERT_GT(port_, 0);
  ASSERT_GT(http_port_, 0);
  EXPECT_NE(err.find("32768 connections do not fit the open-file limit 512: at most 192"), std::string::npos)
      << err;

  Flood flood(port_, 150, hello_, /*vary=*/false);
  ASSERT_TRUE(WaitFor([&] {
    const std::string page = Metrics();
    return Sample(page, "kelo_broker_connections_handshaking") == 64 &&
           Sample(page, "kelo_broker_connections_awaiting_hello") > 0;
  })) << Metrics();
  const grpc::Status during = Newcomer();
  EXPECT_TRUE(during.ok()) << rpc::StatusText(during);
  const std::string page = Metrics();
  EXPECT_LE(Sample(page, "kelo_broker_connections_handshaking"), 64) << page;
  EXPECT_GT(Sample(page, "kelo_broker_connections_stalled_total"), 0) << page;
}

// Connections that finish their TLS handshake and then send nothing, or
// only the HTTP/2 preface, are closed at -first-call-timeout, while a
// publisher that made one call and has been quiet since keeps its
// connection and publishes on it again, and a newcomer is served while the
// silent ones are held.
TEST_P(FloodTest, ConnectionsThatStartNoCallAreClosedAndQuietOnesThatDidAreKept) {
  // gRPC's own wait for the preface is kept out of the way.
  StartBroker({"-first-call-timeout", "1s", "-handshake-timeout", "60s"});
  ASSERT_GT(port_, 0);
  ASSERT_GT(http_port_, 0);
  pubsub::Client publisher("localhost:" + std::to_string(port_),
                           pubsub::ClientOptions{.bundle_file = certs_.ca_pem(),
                                                 .cert_file = certs_.pem("flood-client"),
                                                 .key_file = certs_.key("flood-client")});
  ASSERT_FALSE(publisher.Connect());
  const grpc::Status first = publisher.Publish(testsupport::MakeMessage("flood", "before"));
  ASSERT_TRUE(first.ok()) << rpc::StatusText(first);

  // The client preface: the magic and an empty SETTINGS frame.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  constexpr int kSilent = 6;
  std::vector<std::unique_ptr<testsupport::Subprocess>> silent;
  for (int i = 0; i < kSilent; ++i) {
    // -ign_eof holds the connection open after its input ends.
    testsupport::Subprocess::Options o;
    o.stdin_text = i % 2 == 0 ? std::string() : preface;
    silent.push_back(std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{"/usr/bin/openssl", "s_client", "-ign_eof", "-alpn", "h2", "-servername", "localhost",
                                 "-CAfile", certs_.ca_pem(), "-cert", certs_.pem("flood-client"), "-key",
                                 certs_.key("flood-client"), "-connect", "127.0.0.1:" + std::to_string(port_)},
        o));
  }
  // Every one past its TLS handshake, the broker's certificate verified.
  for (auto& s : silent) {
    ASSERT_TRUE(s->WaitForStdout("Verify return code: 0 (ok)", 20s)) << s->Stdout() << s->Stderr();
  }
  const grpc::Status during = Newcomer();
  EXPECT_TRUE(during.ok()) << rpc::StatusText(during);

  for (auto& s : silent) EXPECT_TRUE(s->Wait(20s).has_value()) << "a connection with no call is still open";
  EXPECT_TRUE(broker_->WaitForStderr("closed ", 10s)) << broker_->Stderr();
  EXPECT_NE(broker_->Stderr().find(" on which no call started within -first-call-timeout (1s)"), std::string::npos)
      << broker_->Stderr();
  // Only the publisher's connection is left, and the listener has counted
  // the others out; it was never closed (the count of those closed is the
  // silent ones alone).
  ASSERT_TRUE(WaitFor([&] {
    const std::string page = Metrics();
    return Sample(page, "kelo_broker_connections") == 1 && Sample(page, "kelo_broker_connections_counted") == 1;
  })) << Metrics();
  EXPECT_EQ(Sample(Metrics(), "kelo_broker_connections_no_call_total"), kSilent) << Metrics();
  const grpc::Status again = publisher.Publish(testsupport::MakeMessage("flood", "after"));
  EXPECT_TRUE(again.ok()) << rpc::StatusText(again);
  const std::string page = Metrics();
  EXPECT_EQ(Sample(page, "kelo_broker_connections"), 1) << page;
  EXPECT_EQ(Sample(page, "kelo_broker_connections_no_call_total"), kSilent) << page;
  const grpc::Status after = Newcomer();
  EXPECT_TRUE(after.ok()) << rpc::StatusText(after);
}

INSTANTIATE_TEST_SUITE_P(Brokers, FloodTest, ::testing::Values(Mode{"InMemory", false}, Mode{"Gateway", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

}  // namespace
}  // namespace kelo

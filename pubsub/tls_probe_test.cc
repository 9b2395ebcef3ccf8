#include "pubsub/tls_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "testsupport/process.h"

namespace kelo::pubsub {
namespace {

using namespace std::chrono_literals;

// A loopback listener that accepts one connection and then either closes it
// once the client's whole first TLS record (its ClientHello) has come, or
// holds it open without a word until the test ends. Closing only after the
// whole hello was read makes the close an end of stream in the middle of the
// handshake: a socket closed with bytes unread resets the connection instead,
// and a reset is not what this case is about.
class MuteServer {
 public:

  explicit MuteServer(bool close_at_once) {
    int port = 0;
    fd_ = testsupport::ListenLoopback(1, &port);
    EXPECT_GE(fd_, 0);
    target_ = "127.0.0.1:" + std::to_string(port);
    accepter_ = std::thread([this, close_at_once] {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0 && close_at_once) {
        (void)testsupport::ReadTlsRecord(conn);
        close(conn);
      } else {
        held_ = conn;
      }
      accepted_.set_value();
    });
  }
  ~MuteServer() {
    shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
    accepter_.join();
    if (held_ >= 0) close(held_);
    close(fd_);
  }
  const std::string& target() const { return target_; }
  // Ready once the probe's connection was accepted.
  std::future<void> accepted() { return accepted_.get_future(); }

 private:
  int fd_ = -1;
  int held_ = -1;
  std::string target_;
  std::promise<void> accepted_;
  std::thread accepter_;
};

// A probe that the peer answers gives its finding; one stopped while it
// waits on a peer that never answers ends at once with nothing, long before
// its own time-out (an owner joining it at the stop is never held up).
TEST(ProbeTlsTest, AnswersOrEndsAtTheStop) {
  const struct {
    const char* name;
    bool close_at_once;
    bool stop;
    std::string want;
  } cases[] = {
      {"closed in the handshake", true, false,
       "protocol mismatch: the server closed the connection in the middle of the TLS handshake (not a TLS "
       "server?)"},
      {"stopped while the peer is silent", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuteServer server(c.close_at_once);
    std::future<void> accepted = server.accepted();
    std::stop_source stop;
    std::future<std::string> probe = std::async(std::launch::async, [&] {
      return ProbeTls(server.target(), "", "", "", /*timeout=*/120s, stop.get_token());
    });
    accepted.wait();
    if (c.stop) stop.request_stop();
    ASSERT_EQ(probe.wait_for(60s), std::future_status::ready) << "the probe ran on to its own time-out";
    EXPECT_EQ(probe.get(), c.want);
  }
}

}  // namespace
}  // namespace kelo::pubsub

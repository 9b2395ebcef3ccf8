#include "broker/listener.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testsupport/process.h"

namespace kelo::broker {
namespace {

using namespace std::chrono_literals;

// A connected loopback TCP pair: client and server ends; closed with it.
struct TcpPair {
  TcpPair() {
    int port = 0;
    const int lfd = testsupport::ListenLoopback(1, &port);
    if (lfd < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      server = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    close(lfd);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  int client = -1;
  int server = -1;
};

int Queued(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Segments the kernel has sent again on `fd` (for want of an acknowledgement).
uint32_t Retransmitted(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? ti.tcpi_total_retrans : 0;
}

// What the first-call time-out's judgement rests on: a frozen socket takes in
// nothing its peer sends (the peer's segments go unacknowledged and are sent
// again), and once thawed it receives all of it, in order, so that a call
// begun meanwhile is held up, not cut.
TEST(Freeze, KeepsThePeersBytesOutUntilThawedAndLosesNone) {
  TcpPair pair;
  ASSERT_GE(pair.server, 0);
  ASSERT_EQ(send(pair.client, "before", 6, 0), 6);
  char buf[64];
  ASSERT_EQ(recv(pair.server, buf, sizeof buf, 0), 6);

  ASSERT_TRUE(Freeze(pair.server));
  ASSERT_EQ(send(pair.client, "during", 6, 0), 6);
  // The peer sends its segment again only when it went unacknowledged.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       Retransmitted(pair.client) == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(Retransmitted(pair.client), 0u);
  EXPECT_EQ(Queued(pair.server), 0);

  ASSERT_TRUE(Thaw(pair.server));
  ASSERT_EQ(send(pair.client, "after", 5, 0), 5);
  timeval limit{20, 0};
  ASSERT_EQ(setsockopt(pair.server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  std::string got;
  while (got.size() < 11) {
    const ssize_t n = recv(pair.server, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "duringafter");
}

}  // namespace
}  // namespace kelo::broker

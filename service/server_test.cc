#include "service/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "testsupport/http.h"

namespace kelo::service {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpGet;
using testsupport::HttpRequest;

std::unique_ptr<Server> Start() {
  auto s = Server::Listen("127.0.0.1:0");
  if (!s.ok()) ADD_FAILURE() << s.error().text();
  return s.ok() ? std::move(s).value() : nullptr;
}

Response Body(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

TEST(ServerTest, RoutesByExactPathThenLongestPrefix) {
  Handle("/t1/exact", "exact", [](const Request& r) { return Body("exact " + r.path); });
  Handle("/t1/", "prefix", [](const Request& r) { return Body("prefix " + r.path); });
  Handle("/t1/deeper/", "deeper", [](const Request& r) { return Body("deeper " + r.path); });
  Handle("/t1/query", "query", [](const Request& r) {
    std::string out;
    for (const auto& [k, v] : r.query) out += k + "=" + v + ";";
    return Body(out);
  });
  auto server = Start();
  ASSERT_TRUE(server);
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/t1/exact", 200, "exact /t1/exact"},
      {"/t1/other", 200, "prefix /t1/other"},
      {"/t1/deeper/x", 200, "deeper /t1/deeper/x"},
      {"/t1", 404, "404 page not found\n"},
      {"/nothing-here", 404, "404 page not found\n"},
      {"/t1/query?seconds=5&b=x%20y", 200, "b=x y;seconds=5;"},
  };
  for (const auto& c : cases) {
    auto r = HttpGet(server->port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.error;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_GT(Pages().count("/t1/exact"), 0u);
  EXPECT_EQ(Pages().at("/t1/deeper/"), "deeper");
}

TEST(ServerTest, ContentTypeHeadersAndMethods) {
  Handle("/t2/json", "json", [](const Request&) {
    Response r;
    r.content_type = "application/json";
    r.headers["Content-Disposition"] = "attachment; filename=\"x.json\"";
    r.body = "{}";
    return r;
  });
  auto server = Start();
  ASSERT_TRUE(server);
  auto get = HttpGet(server->port(), "/t2/json");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-type"), "application/json");
  EXPECT_EQ(get.header("content-disposition"), "attachment; filename=\"x.json\"");
  EXPECT_EQ(get.body, "{}");

  auto head = HttpRequest(server->port(), "HEAD", "/t2/json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto post = HttpRequest(server->port(), "POST", "/t2/json");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

TEST(ServerTest, AThrowingPageAnswers500AndTheServerGoesOn) {
  Handle("/t3/throws", "throws", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  Handle("/t3/fine", "fine", [](const Request&) { return Body("fine"); });
  auto server = Start();
  ASSERT_TRUE(server);
  auto r = HttpGet(server->port(), "/t3/throws");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error: boom\n");
  EXPECT_EQ(HttpGet(server->port(), "/t3/fine").body, "fine");
}

// A page answered later must not hold up the others, and stopping the
// server ends its wait.
TEST(ServerTest, ALongPageRunsOffTheEventThreadAndTheStopEndsIt) {
  std::promise<void> started;
  auto started_future = started.get_future();
  std::atomic<bool> stopped{false};
  Handle("/t4/slow", "slow", [&started, &stopped](const Request& req) {
    Response r;
    r.later = [&started, &stopped, stop = req.stop] {
      started.set_value();
      stopped = !platform::SleepFor(std::chrono::seconds(60), stop);
      return Body("done");
    };
    return r;
  });
  Handle("/t4/quick", "quick", [](const Request&) { return Body("quick"); });
  auto server = Start();
  ASSERT_TRUE(server);
  const int port = server->port();

  auto slow = std::async(std::launch::async, [port] { return HttpGet(port, "/t4/slow", 30s); });
  ASSERT_EQ(started_future.wait_for(10s), std::future_status::ready);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(HttpGet(port, "/t4/quick", 5s).body, "quick");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  const auto stop_at = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 5s);
  EXPECT_TRUE(stopped.load());
  // The connection ends with the server, answered or not; it does not hang.
  EXPECT_EQ(slow.wait_for(5s), std::future_status::ready);
}

// A page answered later gets its answer to the client.
TEST(ServerTest, ALaterAnswerArrives) {
  Handle("/t5/later", "later", [](const Request&) {
    Response r;
    r.later = [] {
      Response done;
      done.code = 201;
      done.content_type = "application/octet-stream";
      done.body = std::string("\0\1\2", 3);
      return done;
    };
    return r;
  });
  auto server = Start();
  ASSERT_TRUE(server);
  for (int i = 0; i < 3; ++i) {
    auto r = HttpGet(server->port(), "/t5/later");
    EXPECT_EQ(r.status, 201) << r.error;
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.body, std::string("\0\1\2", 3));
  }
}

// A connection from `from` (a loopback address) to `port` that sends
// `text` and then nothing more; -1 when it cannot connect.
int Partial(const char* from, int port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
  (void)!write(fd, text.data(), text.size());
  return fd;
}

// Whether the server closed `fd` within `wait`.
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return read(fd, &c, 1) <= 0;
}

// Partial requests from one address fill only that address's share: the
// excess is refused at once, another address is still answered within a
// second, and a connection that goes quiet is closed after the idle time-out
// while a page answered later outlasts it.
TEST(ServerTest, PartialClientsCannotTieTheListenerUp) {
  Handle("/t6/health", "health", [](const Request&) { return Body("ok"); });
  Handle("/t6/slow", "slow", [](const Request&) {
    Response r;
    r.later = [] {
      std::this_thread::sleep_for(2500ms);
      return Body("slow done");
    };
    return r;
  });
  ListenerLimits limits;
  limits.IdleTimeout = 1s;
  limits.Connections = 40;
  limits.ConnectionsPerAddress = 8;
  auto s = Server::Listen("127.0.0.1:0", limits);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto server = std::move(s).value();
  const int port = server->port();

  auto slow = std::async(std::launch::async, [port] { return HttpGet(port, "/t6/slow", 10s); });
  std::vector<int> held;
  for (int i = 0; i < 30; ++i) held.push_back(Partial("127.0.0.2", port, "GET /t6/health HTTP/1.1\r\nHo"));
  std::vector<int> open;
  for (int fd : held) {
    ASSERT_GE(fd, 0);
    if (ClosedWithin(fd, 200ms)) {
      close(fd);
    } else {
      open.push_back(fd);
    }
  }
  // At most the address's share is kept; the rest were closed at once.
  EXPECT_GE(open.size(), 1u);
  EXPECT_LE(open.size(), 8u);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = HttpGet(port, "/t6/health", 5s);
  EXPECT_EQ(r.body, "ok") << r.error;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // A whole request from the flooding address itself (a monitor behind the
  // same NAT) is answered too: the oldest partial one of its address made
  // room for it.
  {
    const int fd = Partial("127.0.0.2", port, "GET /t6/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(answer.substr(answer.size() < 2 ? 0 : answer.size() - 2), "ok") << answer;
  }

  // The quiet ones are closed once the idle time-out has passed.
  for (int fd : open) {
    EXPECT_TRUE(ClosedWithin(fd, 3s));
    close(fd);
  }
  auto answer = slow.get();
  EXPECT_EQ(answer.body, "slow done") << answer.error;
}

// A slow flood: sixteen partial requests from each of four addresses, each
// trickling a byte every 300 ms, fill every slot. A client from another
// address is still answered within a second (the oldest partial connection
// makes room), trickling does not keep a connection past the head deadline,
// and the slots of peers that go away are free again at once.
TEST(ServerTest, ASlowFloodFromFourAddressesLocksNobodyOut) {
  Handle("/t7/healthz", "health", [](const Request&) { return Body("ok"); });
  ListenerLimits limits;  // 64 in all, 16 from one address
  limits.HeadDeadline = 3s;
  auto s = Server::Listen("127.0.0.1:0", limits);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto server = std::move(s).value();
  const int port = server->port();

  const char* const flooders[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<int> flood;
  for (const char* from : flooders) {
    for (int i = 0; i < 16; ++i) {
      const int fd = Partial(from, port, "GET /t7/healthz HTTP/1.1\r\nX: ");
      ASSERT_GE(fd, 0);
      flood.push_back(fd);
    }
  }
  const auto flood_start = std::chrono::steady_clock::now();
  // Trickle: one byte every 300 ms per connection, from a thread of its own.
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling) {
      for (int fd : flood) (void)!send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(300ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = HttpGet(port, "/t7/healthz", 5s);
    EXPECT_EQ(r.body, "ok") << r.error;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  // Every flooding connection is closed by the head deadline (plus the
  // reaper's turn), trickling or not.
  for (int fd : flood) {
    const auto left = flood_start + limits.HeadDeadline + 1s - std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedWithin(fd, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), 0ms)));
  }
  trickling = false;
  trickler.join();
  for (int fd : flood) close(fd);

  // A second wave from one address, closed by its peer at once: the slots
  // are free again within a moment, so a third wave of sixteen from that
  // address is let in (not refused by the per-address limit).
  std::vector<int> wave;
  for (int i = 0; i < 16; ++i) wave.push_back(Partial("127.0.0.2", port, "GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);
  for (int fd : wave) close(fd);
  std::this_thread::sleep_for(600ms);
  wave.clear();
  for (int i = 0; i < 16; ++i) wave.push_back(Partial("127.0.0.2", port, "GET / HTTP/1.1\r\n"));
  for (int fd : wave) {
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(ClosedWithin(fd, 100ms));
    close(fd);
  }
  auto r = HttpGet(port, "/t7/healthz", 5s);
  EXPECT_EQ(r.body, "ok") << r.error;
}

// Waits up to 10 s for `server` to hold `n` connections.
bool WaitForConnections(Server& server, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.connections() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A flood of 300 peers that send half a request and go away, with requests
// and refusals mixed in: the listener logs one line for all the connections
// that ended so, one for all the refusals, and answers throughout.
TEST(ServerTest, AFloodOfPeersThatGoAwayIsLoggedOnce) {
  Handle("/t8/healthz", "health", [](const Request&) { return Body("ok"); });
  std::mutex mu;
  std::vector<std::string> logged;
  platform::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  {
    auto s = Server::Listen("127.0.0.1:0");
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto server = std::move(s).value();
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      // Fifteen fit the address's share of sixteen; the rest are refused.
      std::vector<int> wave;
      for (int i = 0; i < 20; ++i) wave.push_back(Partial("127.0.0.2", server->port(), "GET /t8/healthz HTTP/1.1\r\n"));
      for (int fd : wave) ASSERT_GE(fd, 0);
      auto r = HttpGet(server->port(), "/t8/healthz", 5s);
      EXPECT_EQ(r.body, "ok") << r.error;
      for (int fd : wave) close(fd);
      ASSERT_TRUE(WaitForConnections(*server, 0));
    }
  }
  platform::SetLogSink({});
  std::vector<std::string> lines;
  for (const std::string& line : logged) {
    if (line.find("diagnostics listener: ") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  const std::string all = lines[0] + lines[1];
  EXPECT_NE(all.find("(further refusals are not logged until a minute passes without one)"), std::string::npos);
  EXPECT_NE(all.find("(further connections that end so are not logged until a minute passes without one)"),
            std::string::npos)
      << all;
}

TEST(ServerTest, ListenReportsAnAddressInUse) {
  auto first = Start();
  ASSERT_TRUE(first);
  const std::string address = "127.0.0.1:" + std::to_string(first->port());
  auto second = Server::Listen(address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "listen tcp " + address + ": bind: Address already in use");
}

// The address comes from the configuration: its control bytes never reach the
// log as they are.
TEST(ServerTest, ListenErrorsEscapeTheAddress) {
  auto s = Server::Listen("\x1b[2Jhost");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), R"(listen tcp \x1b[2Jhost: missing port in address)");
}

}  // namespace
}  // namespace kelo::service

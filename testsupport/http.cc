/*
 * Performs one HTTP exchange over a fresh loopback connection and takes the answer apart. The
 * request asks the server to close the connection, so the response is simply everything received
 * until end of stream; only then are status line, headers and body split, and a chunked body
 * joined. Failures come back as text in the error field, with the status left at 0.
 */
#include "testsupport/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kelo::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as "wait for ever"; once the deadline has
// passed, 0 makes it check and return at once.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         std::chrono::milliseconds timeout) {
  HttpResponse resp;
  // Fixed before connecting, so time spent on connect and send is taken off what is left for
  // reading.
  const auto deadline = Clock::now() + timeout;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    resp.error = std::string("socket: ") + std::strerror(errno);
    return resp;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The text is built before close, which may itself change errno.
    resp.error = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return resp;
  }
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would kill the test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      resp.error = std::string("send: ") + std::strerror(errno);
      close(fd);
      return resp;
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      resp.error = "timed out";
      close(fd);
      return resp;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      resp.error = std::string("recv: ") + std::strerror(errno);
      close(fd);
      return resp;
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);

  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) {
    resp.error = "not an HTTP response: " + raw.substr(0, 200);
    return resp;
  }
  const std::string head = raw.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  const size_t sp = status_line.find(' ');
  // For "HTTP/1.1 200 OK" the space is at index 8, and atoi reads from index 9 and stops after
  // 200.
  resp.status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // The head was cut before its blank line, so the last header has no line break after it; npos
    // then takes the rest and also ends the loop.
    const size_t len = line_end == std::string::npos ? std::string::npos : line_end - start;
    const std::string line = head.substr(start, len);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    resp.headers[name] = line.substr(v);
  }
  resp.body = raw.substr(head_end + 4);
  if (resp.header("transfer-encoding") == "chunked") {
    // Undo the chunked coding.
    std::string body;
    size_t pos = 0;
    const std::string& in = resp.body;
    for (;;) {
      const size_t eol = in.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Sizes are hexadecimal, and strtoul stops at the first other character, such as the
      // semicolon of an extension. For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1,
      // the data starts at 3, and the next size is read at 1 + 2 + 5 + 2 = 10, where 0 ends the
      // body.
      const size_t len = std::strtoul(in.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (len == 0) break;
      body.append(in, eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    resp.body = std::move(body);
  }
  return resp;
}

}  // namespace kelo::testsupport

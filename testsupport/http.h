// A minimal HTTP/1.1 client for tests of the diagnostics listener: one
// request per connection, to 127.0.0.1.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace kelo::testsupport {

struct HttpResponse {
  // 0 when no response arrived (connection refused, time-out, garbage).
  int status = 0;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  // What went wrong when status is 0.
  std::string error;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends `method target` ("GET /metrics") to 127.0.0.1:port with
// "Connection: close" and reads the whole response, waiting at most
// `timeout` in all.
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

inline HttpResponse HttpGet(int port, const std::string& target,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return HttpRequest(port, "GET", target, timeout);
}

}  // namespace kelo::testsupport

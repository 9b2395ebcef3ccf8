// The diagnostics listener: a small HTTP server that serves the process-wide
// handler table. Pages are registered at start-up with Handle(); the server
// has no read, write or idle time-outs. It runs on one internal event thread
// that sleeps in epoll while nobody asks, so it costs nothing while idle.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/error.h"

struct MHD_Daemon;

namespace kelo::diagnostics {

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
};

struct Response {
  int code = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// A page. Called on the server's thread; must be quick and thread-safe with
// respect to what it reads.
using Handler = std::function<Response(const Request&)>;

// Registers `handler` for the exact path `path` in the process-wide table.
// A path ending in "/" also serves every path below it that has no handler
// of its own. Call at start-up, before Listen.
void Handle(const std::string& path, std::string title, Handler handler);

// The registered paths and their titles, in path order.
std::map<std::string, std::string> Pages();

// A running listener. The destructor stops it.
class Server {
 public:
  // Binds `address` ("host:port"; an empty host listens on every interface)
  // and starts serving the process-wide table. Errors: "listen tcp ADDR: ..."
  // with the system's text when the address cannot be resolved or bound.
  static platform::Result<std::unique_ptr<Server>> Listen(const std::string& address);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound (useful with port 0).
  int port() const { return port_; }

 private:
  Server(MHD_Daemon* d, int port) : daemon_(d), port_(port) {}
  MHD_Daemon* daemon_;
  int port_;
};

}  // namespace kelo::diagnostics

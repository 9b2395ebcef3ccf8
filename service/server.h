// The diagnostics listener: a small HTTP server that serves the process-wide
// handler table. Pages are registered with Handle(). A client cannot tie it
// up: idle connections are closed, a request head must be whole within a
// deadline counted from the connection's start (trickling a byte at a time
// does not extend it), connections whose peer went away are closed at once,
// connections past a total and a per-address limit are refused at once, and
// when the total (or an address's share) is reached the oldest connection
// (of that address) that has not sent a whole request head is closed to keep
// room for a new client (ListenerLimits).
//
// Threads. The server (libmicrohttpd) runs one internal event thread that
// sleeps in epoll while nobody asks, so it costs one idle thread and nothing
// else. Every handler runs on that thread and must be quick. A page that
// takes long (a CPU profile of up to a minute) answers with a Response whose
// `later` is set: the connection is suspended, `later` runs on a thread of
// its own, and the connection is resumed with its result, so a long page
// never holds up the others. Such threads exist only while they work.
#pragma once

#include <chrono>
#include <cstdarg>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/error.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kelo::service {

struct Request {
  std::string method;  // "GET" or "HEAD"; other methods are answered 405 by the server
  std::string path;
  std::map<std::string, std::string> query;
  // Stopped when the server is being shut down; a page that waits must end
  // its wait then.
  std::stop_token stop;
};

struct Response {
  int code = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // More headers, e.g. Content-Disposition.
  std::map<std::string, std::string> headers;
  // When set, everything above is ignored: the server runs `later` on a
  // thread of its own and sends what it returns (see the top of this file).
  std::function<Response()> later;
};

// A plain-text response: `body` with the status `code`.
Response TextResponse(int code, std::string body);

// The answer for a path no page serves: 404 "404 page not found".
Response NotFound();

// A page. Called on the server's event thread; must be quick and
// thread-safe with respect to what it reads.
using Handler = std::function<Response(const Request&)>;

// Registers `handler` for the exact path `path` in the process-wide table,
// replacing any handler already there. A path ending in "/" also serves
// every path below it that has no handler of its own. May be called while a
// server runs; a request for a path not yet registered is answered 404.
void Handle(const std::string& path, std::string title, Handler handler);

// The registered paths and their titles, in path order.
std::map<std::string, std::string> Pages();

// What one listener allows its clients.
struct ListenerLimits {
  // A connection that sends nothing for this long is closed (one that is
  // waiting for a page answered later, a CPU profile, is not).
  std::chrono::seconds IdleTimeout{30};
  // Connections open at once, in all and from one address; a connection
  // past either is closed at once. Once the total is reached, the oldest
  // connection still sending its request head is closed, so that the next
  // client finds room; once an address's share is reached, the oldest of
  // that address still sending its head, likewise.
  unsigned Connections = 64;
  unsigned ConnectionsPerAddress = 16;
  // A connection that has not sent a whole request head this long after it
  // was accepted (or after its previous request ended) is closed, however
  // slowly it keeps sending.
  std::chrono::seconds HeadDeadline{10};
};

// A running listener. The destructor stops it: it stops every waiting page
// (Request::stop), waits for the `later` threads, then closes the server.
class Server {
 public:
  // Binds `address` ("host:port"; an empty host listens on every interface,
  // which is logged in one line) and starts serving the process-wide table.
  // Errors: "listen tcp ADDR: ..." with the system's text when the address
  // cannot be resolved or bound.
  static platform::Result<std::unique_ptr<Server>> Listen(const std::string& address,
                                                          ListenerLimits limits = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound (useful with port 0).
  int port() const { return port_; }

  // How many connections are open now.
  size_t connections();

 private:
  struct Worker;
  struct Tracked;
  friend struct Dispatcher;  // the request callbacks in server.cc

  explicit Server(ListenerLimits limits);

  // The connection bookkeeping behind the head deadline, called on the
  // event thread: a connection accepted, its request head complete, its
  // request done (a next head may follow on the same connection), closed.
  void Accepted(MHD_Connection* conn, void** socket_context);
  void HeadComplete(MHD_Connection* conn);
  void RequestDone(MHD_Connection* conn);
  void Closed(void** socket_context);
  // The reaper's loop: closes connections past the head deadline and those
  // whose peer went away, every kReapEvery, until the stop.
  void Reap(std::stop_token stop);
  // Makes the event thread close `t`'s connection (shuts its socket down).
  // Under conns_mu_.
  static void CloseLocked(Tracked& t);

  // Logs one message of the server library (see Burst).
  void LogLibrary(const char* fmt, va_list ap);

  // Runs `work` on a thread of its own, and joins the threads that have
  // finished. False, and nothing runs, once the server is stopping.
  bool Spawn(std::function<void()> work);

  const ListenerLimits limits_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  std::stop_source stop_;

  // Open connections, oldest first.
  std::mutex conns_mu_;
  std::list<Tracked> conns_;  // GUARDED_BY(conns_mu_)
  std::jthread reaper_;

  std::mutex workers_mu_;
  std::list<Worker> workers_;  // GUARDED_BY(workers_mu_)

  // The library's messages that a flood repeats once per connection (a
  // refusal past the limits, a connection its peer closed or broke) are
  // logged once per burst of each kind: the first after a minute without
  // one. When each kind came last, and whether it has come at all.
  struct Burst {
    std::chrono::steady_clock::time_point last;
    bool seen = false;
  };
  std::mutex log_mu_;
  Burst refusals_;  // GUARDED_BY(log_mu_)
  Burst closures_;  // GUARDED_BY(log_mu_)
};

}  // namespace kelo::service

#include "service/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

#include "platform/clock.h"
#include "platform/log.h"

namespace kelo::service {
namespace {

struct Page {
  std::string title;
  Handler handler;
};

std::mutex table_mu;
std::map<std::string, Page>& Table() {
  static std::map<std::string, Page> table;
  return table;
}

// The handler for `path`: an exact match, else the longest registered
// prefix that ends in "/"; empty when none. A copy, so that the table may
// change while the page runs.
Handler Find(const std::string& path) {
  std::lock_guard lock(table_mu);
  auto& t = Table();
  if (auto it = t.find(path); it != t.end()) return it->second.handler;
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [p, page] : t) {
    if (!p.empty() && p.back() == '/' && path.starts_with(p) && p.size() > best_len) {
      best = &page.handler;
      best_len = p.size();
    }
  }
  return best != nullptr ? *best : Handler();
}

MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* q = static_cast<std::map<std::string, std::string>*>(cls);
  (*q)[key ? key : ""] = value ? value : "";
  return MHD_YES;
}

// One request's state between the server's calls: set up on the first
// call, freed when the request is done.
struct Exchange {
  // The response was produced off the event thread; the next call sends it.
  bool produced = false;
  Response response;
};

// Runs a page, or the part of one answered later, turning an escaped
// exception into a 500: nothing may unwind into the C library.
Response Guarded(const std::function<Response()>& page) {
  try {
    return page();
  } catch (const std::exception& e) {
    return TextResponse(500, std::string("internal error: ") + e.what() + "\n");
  } catch (...) {
    return TextResponse(500, "internal error\n");
  }
}

MHD_Result Send(MHD_Connection* conn, const Response& resp) {
  MHD_Response* r = MHD_create_response_from_buffer(resp.body.size(), const_cast<char*>(resp.body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", resp.content_type.c_str());
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : resp.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  MHD_Result ret = MHD_queue_response(conn, static_cast<unsigned>(resp.code), r);
  MHD_destroy_response(r);
  return ret;
}

// A burst of one kind of message is logged once: the first after
// kBurstQuiet without one.
constexpr auto kBurstQuiet = std::chrono::seconds(60);

// Messages of the library about one connection that ended, which a flood of
// clients that go away repeats for each of them.
bool AboutAnEndedConnection(std::string_view text) {
  static constexpr std::string_view kNeedles[] = {
      "closed by remote side",  "forcibly closed by remote peer", "Connection socket is closed",
      "Failed to send",         "Failed to receive",
  };
  for (std::string_view needle : kNeedles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

platform::Error ListenError(const std::string& address, const std::string& what) {
  // The address comes from the configuration: escaped like every outside text.
  return platform::Error("listen tcp " + platform::EscapeUnprintable(address) + ": " + what);
}

}  // namespace

// The server library's messages, one log line each in the agent's format:
// its own line feeds are dropped, and the messages a flood repeats once per
// connection are logged once per burst (Server::Burst).
void Server::LogLibrary(const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  Burst* burst = nullptr;
  const char* further = "";
  if (text.find("connection limit") != std::string::npos) {
    burst = &refusals_;
    further = " (further refusals are not logged until a minute passes without one)";
  } else if (AboutAnEndedConnection(text)) {
    burst = &closures_;
    further = " (further connections that end so are not logged until a minute passes without one)";
  }
  if (burst != nullptr) {
    std::lock_guard lock(log_mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool new_burst = !burst->seen || now - burst->last >= kBurstQuiet;
    burst->seen = true;
    burst->last = now;
    if (!new_burst) return;
    text += further;
  }
  // The messages repeat bytes of what clients sent: no control byte of
  // theirs reaches the log.
  platform::Logf("diagnostics listener: %s", platform::EscapeUnprintable(text).c_str());
}

size_t Server::connections() {
  std::lock_guard lock(conns_mu_);
  return conns_.size();
}

struct Server::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

// One open connection, as the head deadline sees it.
struct Server::Tracked {
  int fd = -1;
  std::string source;  // the peer's address bytes
  // When its current request head began: the accept, or the end of the
  // previous request on the connection.
  std::chrono::steady_clock::time_point since;
  bool headed = false;  // a whole request head came; its request runs
  bool closing = false;  // shut down; the event thread closes it
};

namespace {

// How often the reaper looks at the connections.
constexpr std::chrono::milliseconds kReapEvery{250};

}  // namespace

Server::Server(ListenerLimits limits) : limits_(limits) {}

void Server::Accepted(MHD_Connection* conn, void** socket_context) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  const MHD_ConnectionInfo* peer = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  std::string source;
  if (peer != nullptr && peer->client_addr != nullptr) {
    const sockaddr* sa = peer->client_addr;
    if (sa->sa_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
      source.assign(reinterpret_cast<const char*>(&a), sizeof a);
    } else if (sa->sa_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
      source.assign(reinterpret_cast<const char*>(&a), sizeof a);
    }
  }
  std::lock_guard lock(conns_mu_);
  conns_.push_back(Tracked{info != nullptr ? info->connect_fd : -1, source, std::chrono::steady_clock::now()});
  *socket_context = new std::list<Tracked>::iterator(std::prev(conns_.end()));
  if (!source.empty()) {
    // Past the address's share (the library lets one more in, see Listen):
    // the oldest connection of the address still sending its head makes
    // room, so that a flood does not lock out a client behind the same
    // address (a monitor behind the flood's NAT); without one, this one,
    // the newest, goes.
    size_t from_source = 0;
    for (const Tracked& t : conns_) from_source += t.source == source && !t.closing;
    if (from_source > limits_.ConnectionsPerAddress) {
      for (Tracked& t : conns_) {
        if (t.source == source && !t.headed && !t.closing) {
          CloseLocked(t);
          break;
        }
      }
    }
  }
  if (conns_.size() < limits_.Connections) return;
  // Full: the next client would be refused. Make room by closing the oldest
  // connection still sending its head (this one, the newest, last).
  for (Tracked& t : conns_) {
    if (!t.headed && !t.closing) {
      CloseLocked(t);
      return;
    }
  }
}

void Server::HeadComplete(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return;
  std::lock_guard lock(conns_mu_);
  (*static_cast<std::list<Tracked>::iterator*>(info->socket_context))->headed = true;
}

void Server::RequestDone(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return;
  std::lock_guard lock(conns_mu_);
  Tracked& t = **static_cast<std::list<Tracked>::iterator*>(info->socket_context);
  t.headed = false;
  t.since = std::chrono::steady_clock::now();
}

void Server::Closed(void** socket_context) {
  auto* it = static_cast<std::list<Tracked>::iterator*>(*socket_context);
  if (it == nullptr) return;
  {
    // Removed before the library closes the socket: the reaper never
    // touches a descriptor number that may be reused.
    std::lock_guard lock(conns_mu_);
    conns_.erase(*it);
  }
  delete it;
  *socket_context = nullptr;
}

void Server::CloseLocked(Tracked& t) {
  if (t.fd >= 0) (void)shutdown(t.fd, SHUT_RDWR);
  t.closing = true;
}

void Server::Reap(std::stop_token stop) {
  while (platform::SleepFor(kReapEvery, stop)) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(conns_mu_);
    for (Tracked& t : conns_) {
      if (t.closing || t.fd < 0) continue;
      if (!t.headed && now - t.since >= limits_.HeadDeadline) {
        CloseLocked(t);
        continue;
      }
      // The peer closed or reset its end: free the slot now, not at the
      // idle time-out.
      pollfd p{t.fd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) CloseLocked(t);
    }
  }
}

// The server's request callbacks.
struct Dispatcher {
  static MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                              const char*, const char*, size_t* upload_size, void** state) {
    auto* server = static_cast<Server*>(cls);
    auto* ex = static_cast<Exchange*>(*state);
    // The first call only announces the request: its head is whole.
    if (ex == nullptr) {
      *state = new Exchange;
      server->HeadComplete(conn);
      return MHD_YES;
    }
    if (*upload_size != 0) {
      *upload_size = 0;  // request bodies are ignored
      return MHD_YES;
    }
    if (ex->produced) return Send(conn, ex->response);

    const std::string_view m(method);
    if (m != "GET" && m != "HEAD") {
      Response r = TextResponse(405, "405 method not allowed\n");
      r.headers["Allow"] = "GET, HEAD";
      return Send(conn, r);
    }
    service::Request req;
    req.method = method;
    req.path = url;
    req.stop = server->stop_.get_token();
    MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, &CollectQuery, &req.query);

    const Handler handler = Find(req.path);
    Response resp = handler ? Guarded([&] { return handler(req); }) : NotFound();
    if (!resp.later) return Send(conn, resp);

    // Answered off the event thread: suspend first, so that the resume
    // cannot come before it.
    MHD_suspend_connection(conn);
    ex->produced = true;
    std::function<Response()> later = std::move(resp.later);
    const bool spawned = server->Spawn([ex, conn, later = std::move(later)] {
      ex->response = Guarded(later);
      MHD_resume_connection(conn);
    });
    if (!spawned) {
      ex->response = TextResponse(503, "the diagnostics listener is stopping\n");
      MHD_resume_connection(conn);
    }
    return MHD_YES;
  }

  static void Completed(void* cls, MHD_Connection* conn, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*state);
    *state = nullptr;
    static_cast<Server*>(cls)->RequestDone(conn);
  }

  static void Log(void* cls, const char* fmt, va_list ap) { static_cast<Server*>(cls)->LogLibrary(fmt, ap); }

  static void Connection(void* cls, MHD_Connection* conn, void** socket_context,
                         MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      server->Accepted(conn, socket_context);
    } else {
      server->Closed(socket_context);
    }
  }
};

Response TextResponse(int code, std::string body) {
  Response r;
  r.code = code;
  r.body = std::move(body);
  return r;
}

Response NotFound() { return TextResponse(404, "404 page not found\n"); }

void Handle(const std::string& path, std::string title, Handler handler) {
  std::lock_guard lock(table_mu);
  Table()[path] = Page{std::move(title), std::move(handler)};
}

std::map<std::string, std::string> Pages() {
  std::lock_guard lock(table_mu);
  std::map<std::string, std::string> out;
  for (const auto& [p, page] : Table()) out[p] = page.title;
  return out;
}

platform::Result<std::unique_ptr<Server>> Server::Listen(const std::string& address, ListenerLimits limits) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return ListenError(address, "missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return ListenError(address, gai_strerror(rc));
  }
  int fd = -1;
  int saved = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      saved = errno;
      continue;
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;  // one socket for IPv6 and IPv4 alike
      (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    // A long queue: under a flood of connections the library takes and
    // refuses at once, a short one would drop a newcomer's SYN (and cost it
    // a second's retransmission).
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) break;
    saved = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return ListenError(address, std::string("bind: ") + platform::ErrnoText(saved));

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  int bound_port = 0;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }

  std::unique_ptr<Server> server(new Server(limits));
  server->port_ = bound_port;
  // One event thread in epoll; suspend and resume for the pages that answer
  // later. A connection idle for kIdleTimeout is closed (a suspended one,
  // a CPU profile being taken, is not idle); connections past the limits
  // are closed at once (the library's per-address limit is one past the
  // share, so that Accepted sees the one that overflows it and can make
  // room in its place). The logger comes first so that it also gets what
  // the other options have to say.
  server->daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0,
      nullptr, nullptr, &Dispatcher::OnRequest, server.get(), MHD_OPTION_EXTERNAL_LOGGER, &Dispatcher::Log,
      server.get(),
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits.IdleTimeout.count()), MHD_OPTION_CONNECTION_LIMIT,
      limits.Connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.ConnectionsPerAddress + 1,
      MHD_OPTION_NOTIFY_COMPLETED, &Dispatcher::Completed, server.get(), MHD_OPTION_NOTIFY_CONNECTION,
      &Dispatcher::Connection, server.get(), MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    close(fd);
    return ListenError(address, "cannot start the HTTP server");
  }
  server->reaper_ = std::jthread([s = server.get()](std::stop_token stop) { s->Reap(std::move(stop)); });
  if (host.empty()) {
    platform::Logf("diagnostics listener on every interface (port %d): the configuration and the profiles "
                   "are open to the network; set pprof.host to 127.0.0.1 to keep them on this machine",
                   bound_port);
  }
  return server;
}

bool Server::Spawn(std::function<void()> work) {
  std::lock_guard lock(workers_mu_);
  if (stop_.stop_requested()) return false;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  Worker& w = workers_.emplace_back();
  w.thread = std::thread([&w, work = std::move(work)] {
    work();
    w.done = true;
  });
  return true;
}

Server::~Server() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(workers_mu_);
    stop_.request_stop();  // under the lock: no Spawn after this
    workers.swap(workers_);
  }
  // Each resumes its connection before it ends; the daemon must not be
  // stopped with a connection still suspended.
  for (Worker& w : workers) w.thread.join();
  if (reaper_.joinable()) {
    reaper_.request_stop();
    reaper_.join();
  }
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace kelo::service

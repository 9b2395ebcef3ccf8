#include "internal/diagnostics/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/log.h"

namespace kelo::diagnostics {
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
// prefix that ends in "/".
const Handler* Find(const std::string& path) {
  auto& t = Table();
  if (auto it = t.find(path); it != t.end()) return &it->second.handler;
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [p, page] : t) {
    if (!p.empty() && p.back() == '/' && path.starts_with(p) && p.size() > best_len) {
      best = &page.handler;
      best_len = p.size();
    }
  }
  return best;
}

MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* q = static_cast<std::map<std::string, std::string>*>(cls);
  (*q)[key ? key : ""] = value ? value : "";
  return MHD_YES;
}

MHD_Result Dispatch(void*, MHD_Connection* conn, const char* url, const char* method,
                    const char*, const char*, size_t* upload_size, void** state) {
  // The first call only announces the request; answer on the second.
  static int marker;
  if (*state != &marker) {
    *state = &marker;
    return MHD_YES;
  }
  *upload_size = 0;  // request bodies are ignored
  Request req;
  req.method = method;
  req.path = url;
  MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, &CollectQuery, &req.query);

  Response resp;
  const Handler* h;
  {
    std::lock_guard lock(table_mu);
    h = Find(req.path);
  }
  if (h == nullptr) {
    resp.code = 404;
    resp.body = "404 page not found\n";
  } else {
    resp = (*h)(req);
  }
  MHD_Response* r = MHD_create_response_from_buffer(resp.body.size(), resp.body.data(),
                                                    MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Content-Type", resp.content_type.c_str());
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_Result ret = MHD_queue_response(conn, static_cast<unsigned>(resp.code), r);
  MHD_destroy_response(r);
  return ret;
}

void LogMhd(void*, const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  platform::Logf("diagnostics listener: %s", buf);
}

platform::Error ListenError(const std::string& address, const std::string& what) {
  return platform::Error("listen tcp " + address + ": " + what);
}

}  // namespace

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

platform::Result<std::unique_ptr<Server>> Server::Listen(const std::string& address) {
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
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 64) == 0) break;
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

  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
      &Dispatch, nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT, 0u,
      MHD_OPTION_EXTERNAL_LOGGER, &LogMhd, nullptr, MHD_OPTION_END);
  if (d == nullptr) {
    close(fd);
    return ListenError(address, "cannot start the HTTP server");
  }
  return std::unique_ptr<Server>(new Server(d, bound_port));
}

Server::~Server() { MHD_stop_daemon(daemon_); }

}  // namespace kelo::diagnostics

#include "broker/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <linux/filter.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "service/channelz.h"

namespace kelo::broker {

namespace {

using Clock = std::chrono::steady_clock;

// Event ids: the stop, the listening sockets (kListenId + index), and the
// waiting connections (ids from kFirstConnectionId up).
constexpr uint64_t kStopId = 0;
constexpr uint64_t kListenId = 1;
constexpr uint64_t kFirstConnectionId = uint64_t{1} << 32;

// How often handed connections gRPC has closed are counted out, and a pause
// in accepting (out of descriptors) is tried again.
constexpr auto kSweepEvery = std::chrono::milliseconds(500);

// How long a connection in gRPC's handshake may have sent nothing since its
// ClientHello before it may be closed to make room: a client that means it
// answers the server's first flight within milliseconds.
constexpr auto kStallAge = std::chrono::seconds(1);

// The first-call time-outs are judged in passes of their own, this often
// while any connection is past its time, each reading at most this many
// channelz records (gRPC's, one per connection; some 40 microseconds each
// under load): the accepting thread is held up for a few milliseconds at a
// time, and some 1,280 records a second are read (a connection takes three:
// learnt, frozen, judged).
constexpr auto kFirstCallPassEvery = std::chrono::milliseconds(100);
constexpr size_t kChannelzPerPass = 128;

// How long gRPC has had all a frozen connection's bytes before channelz is
// trusted to show any call they started: its read and its parse of them
// take microseconds.
constexpr auto kDrainGrace = std::chrono::milliseconds(400);

// The largest TLS record a ClientHello comes in: 2^14 bytes of plaintext
// (RFC 8446 5.1) and its 5-byte header; a first record that announces more
// is not TLS.
constexpr size_t kRecordHeaderBytes = 5;
constexpr size_t kMaxRecordBytes = kRecordHeaderBytes + (size_t{1} << 14);
constexpr unsigned char kHandshakeRecord = 0x16;

// TCP_ESTABLISHED of netinet/tcp.h, which cannot be included beside
// linux/tcp.h (whose tcp_info has tcpi_bytes_received).
constexpr uint8_t kTcpEstablished = 1;

// The source of a peer address: 16 bytes, an IPv4 address mapped into IPv6,
// so that one host is one source over either family.
std::string SourceOf(const sockaddr_storage& sa) {
  unsigned char bytes[16] = {};
  if (sa.ss_family == AF_INET) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes + 12, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, 4);
  } else if (sa.ss_family == AF_INET6) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, 16);
  }
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Closes `fd` with a reset rather than an orderly end: the peer learns at
// once, and no FIN_WAIT or TIME_WAIT state is left behind.
void CloseWithReset(int fd) {
  const linger now{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  (void)close(fd);
}

// Two connections' addresses, local then remote, each a 16-byte address
// (IPv4 mapped into IPv6) and a 2-byte port: the same text from a socket and
// from gRPC's record of it. `ip` is 4 or 16 bytes.
void AppendAddress(std::string& key, const std::string& ip, int port) {
  unsigned char bytes[18] = {};
  if (ip.size() == 4) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes + 12, ip.data(), 4);
  } else if (ip.size() == 16) {
    std::memcpy(bytes, ip.data(), 16);
  }
  bytes[16] = static_cast<unsigned char>(port >> 8);
  bytes[17] = static_cast<unsigned char>(port);
  key.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string AddressKey(const service::ServerSocket& s) {
  std::string key;
  AppendAddress(key, s.LocalIp, s.LocalPort);
  AppendAddress(key, s.RemoteIp, s.RemotePort);
  return key;
}

// The addresses of connected socket `fd`; empty when they cannot be had.
std::string AddressKey(int fd) {
  std::string key;
  for (auto name : {getsockname, getpeername}) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (name(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    if (sa.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
      AppendAddress(key, std::string(reinterpret_cast<const char*>(&in.sin_addr), 4), ntohs(in.sin_port));
    } else if (sa.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
      AppendAddress(key, std::string(reinterpret_cast<const char*>(&in6.sin6_addr), 16), ntohs(in6.sin6_port));
    } else {
      return "";
    }
  }
  return key;
}

platform::Error BindError(int err) { return platform::Error("bind: " + platform::ErrnoText(err)); }

}  // namespace

bool Freeze(int fd) {
  // A classic BPF program that keeps 0 bytes of every packet: TCP drops the
  // segment before it queues or acknowledges it.
  sock_filter drop_all[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog program{1, drop_all};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

bool Thaw(int fd) {
  const int unused = 0;  // the option takes no value, but the kernel wants an int's room for it
  return setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0;
}

uint64_t OpenFileLimit() {
  rlimit lim{};
  return getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 0;
}

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    // An unlimited hard limit still stops at the kernel's fs.nr_open.
    if (raised.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = 1 << 20;
      if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
        unsigned long long n = 0;
        if (std::fscanf(f, "%llu", &n) == 1 && n > 0) raised.rlim_cur = n;
        std::fclose(f);
      }
    } else {
      raised.rlim_cur = raised.rlim_max;
    }
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

platform::Result<std::unique_ptr<Listener>> Listener::Open(const std::string& address, ListenerOptions options) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return platform::Error("want HOST:PORT, got " + platform::Quote(address));
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "::";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return platform::Error("resolve " + host + ": " + gai_strerror(rc));
  }
  bool has_v4 = false;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) has_v4 = has_v4 || ai->ai_family == AF_INET;

  std::vector<int> fds;
  int port = 0;
  platform::Error failed;
  int skipped = 0;
  for (addrinfo* ai = found; ai != nullptr && !failed; ai = ai->ai_next) {
    sockaddr_storage sa{};
    std::memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
    // Port 0 picks a port at the first bind; the others take the same.
    if (port != 0) {
      if (sa.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(sa).sin_port = htons(port);
      if (sa.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(sa).sin6_port = htons(port);
    }
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      skipped = errno;
      continue;
    }
    const int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      // "::" alone serves IPv4 as well; beside an IPv4 address of its own
      // ("localhost"), each family has its socket.
      const int v6only = has_v4 ? 1 : 0;
      (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), ai->ai_addrlen) != 0) {
      const int err = errno;
      (void)close(fd);
      // An address of a family this host does not serve (::1 without IPv6)
      // is passed over, as gRPC does.
      if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) {
        skipped = err;
        continue;
      }
      failed = BindError(err);
      break;
    }
    if (listen(fd, SOMAXCONN) != 0) {
      failed = platform::Error("listen: " + platform::ErrnoText(errno));
      (void)close(fd);
      break;
    }
    if (port == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
      }
    }
    fds.push_back(fd);
  }
  freeaddrinfo(found);
  if (!failed && fds.empty()) failed = BindError(skipped != 0 ? skipped : EADDRNOTAVAIL);
  if (failed) {
    for (int fd : fds) (void)close(fd);
    return failed;
  }
  return std::unique_ptr<Listener>(new Listener(std::move(fds), port, options));
}

Listener::Listener(std::vector<int> fds, int port, ListenerOptions options)
    : options_(options), listen_fds_(std::move(fds)), port_(port), next_id_(kFirstConnectionId) {}

Listener::~Listener() { Stop(); }

void Listener::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  for (auto& [id, p] : waiting_) CloseWithReset(p.fd);
  waiting_.clear();
  for (auto& [id, h] : handshakes_) (void)close(h.dup_fd);
  handshakes_.clear();
  for (int fd : listen_fds_) (void)close(fd);
  if (reserve_fd_ >= 0) (void)close(reserve_fd_);
  if (stop_fd_ >= 0) (void)close(stop_fd_);
  if (epoll_fd_ >= 0) (void)close(epoll_fd_);
  reserve_fd_ = stop_fd_ = epoll_fd_ = -1;
  SetTrouble("not accepting: stopping");
}

void Listener::Start(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor) {
  acceptor_ = std::move(acceptor);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopId;
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev);
  for (size_t i = 0; i < listen_fds_.size(); ++i) {
    ev.data.u64 = kListenId + i;
    (void)epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fds_[i], &ev);
  }
  thread_ = std::thread([this] { Run(); });
}

void Listener::Run() {
  epoll_event events[256];
  auto next_sweep = Clock::now() + kSweepEvery;
  auto next_first_calls = Clock::now();
  for (;;) {
    auto wake = next_sweep;
    if (!waiting_.empty()) wake = std::min(wake, waiting_.begin()->second.deadline);
    if (!first_call_due_.empty()) wake = std::min(wake, std::max(next_first_calls, first_call_due_.begin()->first));
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    const int n = epoll_wait(epoll_fd_, events, 256, static_cast<int>(std::max<int64_t>(wait_ms, 0)));
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kStopId) return;
      if (id < kFirstConnectionId) {
        AcceptAll(listen_fds_[id - kListenId]);
      } else {
        Examine(id, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
      }
    }
    const auto now = Clock::now();
    while (!waiting_.empty() && waiting_.begin()->second.deadline <= now) {
      Drop(waiting_.begin()->first, dropped_timeout_);
    }
    if (now >= next_sweep) {
      Sweep();
      next_sweep = now + kSweepEvery;
    }
    if (!first_call_due_.empty() && first_call_due_.begin()->first <= now && now >= next_first_calls) {
      SweepFirstCalls();
      next_first_calls = now + kFirstCallPassEvery;
    }
    HandOffReady();
    open_.store(open_locked(), std::memory_order_relaxed);
    handshaking_.store(handshakes_.size(), std::memory_order_relaxed);
    awaiting_hello_.store(waiting_.size(), std::memory_order_relaxed);
  }
}

void Listener::AcceptAll(int listen_fd) {
  // A bounded batch, so that the waiting connections are looked at between
  // batches of a flood.
  for (int taken = 0; taken < 1024; ++taken) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // The kernel hands out the lowest free number: a handed connection
      // with this one is closed.
      Retire(fd);
      Admit(fd, SourceOf(sa));
      continue;
    }
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EAGAIN:
        return;
      case EMFILE:
      case ENFILE:
        if (DropOldest("") || DropStalledHandshake("")) continue;
        // Nothing to make room with: refuse the newcomer with the reserve
        // descriptor, rather than leave it (and the queue behind it) waiting.
        // Logged once a minute at most: a flood at the limit would start and
        // end a shortage with every sweep.
        if (!out_of_descriptors_ &&
            (!any_shortage_logged_ || Clock::now() - last_shortage_logged_ >= std::chrono::minutes(1))) {
          platform::Logf(platform::Priority::kWarning,
                         "out of file descriptors with %zu connections open: refusing new ones until some close",
                         open_locked());
          last_shortage_logged_ = Clock::now();
          shortage_logged_ = any_shortage_logged_ = true;
        }
        out_of_descriptors_ = true;
        SetTrouble(platform::Sprintf("out of file descriptors (open-file limit %llu)",
                                     static_cast<unsigned long long>(OpenFileLimit())));
        if (reserve_fd_ >= 0) {
          (void)close(reserve_fd_);
          const int refused = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (refused >= 0) {
            CloseWithReset(refused);
            refused_descriptors_.fetch_add(1, std::memory_order_relaxed);
          }
          reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (reserve_fd_ >= 0 && refused >= 0) return;  // the next wakeup takes the next
        }
        [[fallthrough]];
      default:
        // No reserve to refuse with (another part of the broker took the
        // descriptor), or the kernel short of memory: stop taking from the
        // queue until the next sweep, rather than spin on the error.
        WatchListeners(false);
        listening_paused_ = true;
        return;
    }
  }
}

void Listener::Admit(int fd, const std::string& source) {
  Source& s = sources_[source];
  if (s.open >= options_.max_connections_per_source && !DropOldest(source) && !DropStalledHandshake(source)) {
    CloseWithReset(fd);
    refused_source_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (open_locked() >= options_.max_connections && !DropOldest("") && !DropStalledHandshake("")) {
    CloseWithReset(fd);
    refused_total_.fetch_add(1, std::memory_order_relaxed);
    if (!at_cap_) {
      // Logged once a minute at most, as a shortage of descriptors is.
      if (!any_cap_logged_ || Clock::now() - last_cap_logged_ >= std::chrono::minutes(1)) {
        platform::Logf(platform::Priority::kWarning,
                       "%zu connections open, all -max-connections allows: refusing new ones until some close",
                       open_locked());
        last_cap_logged_ = Clock::now();
        any_cap_logged_ = true;
      }
      at_cap_ = true;
      SetTrouble(platform::Sprintf("%zu connections open, all -max-connections allows", open_locked()));
    }
    return;
  }
  // A descriptor came free after all: the trouble is over.
  if (out_of_descriptors_) DescriptorsFree();
  const uint64_t id = next_id_++;
  waiting_[id] = Pending{fd, source, Clock::now() + std::chrono::nanoseconds(options_.handshake_timeout)};
  s.waiting.insert(id);
  ++s.open;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  // What came with the connection raises no edge of its own.
  Examine(id, false);
}

void Listener::Examine(uint64_t id, bool hung_up) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  const int fd = it->second.fd;
  unsigned char head[kRecordHeaderBytes];
  const ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    Drop(id, dropped_gone_);
    return;
  }
  if (n > 0 && head[0] != kHandshakeRecord) {
    Drop(id, dropped_not_tls_);
    return;
  }
  size_t need = kMaxRecordBytes + 1;
  if (n == static_cast<ssize_t>(sizeof head)) need = kRecordHeaderBytes + (size_t{head[3]} << 8 | head[4]);
  if (need > kMaxRecordBytes && n == static_cast<ssize_t>(sizeof head)) {
    Drop(id, dropped_not_tls_);
    return;
  }
  int queued = 0;
  if (n < static_cast<ssize_t>(sizeof head) || ioctl(fd, FIONREAD, &queued) != 0 ||
      static_cast<size_t>(queued) < need) {
    // A peer that stopped sending with its ClientHello cut off will never
    // finish it.
    if (hung_up) Drop(id, dropped_gone_);
    return;
  }

  if (it->second.ready) {
    // Waiting for a place in the handshake; one whose peer went meanwhile
    // is not worth one.
    if (hung_up) Drop(id, dropped_gone_);
    return;
  }
  it->second.ready = true;
  if (!HandshakePlace()) {
    Source& src = sources_[it->second.source];
    if (src.ready.empty()) ready_turns_.push_back(it->second.source);
    src.ready.insert(id);
    return;
  }
  HandOff(it);
}

void Listener::HandOff(std::map<uint64_t, Pending>::iterator it) {
  // gRPC takes it from here, the ClientHello still queued in the socket.
  const uint64_t id = it->first;
  const int fd = it->second.fd;
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  Pending p = std::move(it->second);
  waiting_.erase(it);
  sources_[p.source].waiting.erase(id);
  sources_[p.source].ready.erase(id);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    --sources_[p.source].open;
    CloseWithReset(fd);
    return;
  }
  Handed h{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), p.source, 0};
  // A descriptor of the broker's own for the same socket, kept while the
  // handshake runs: the broker may end the connection through it whatever
  // gRPC has done with its number meanwhile.
  tcp_info ti{};
  socklen_t len = sizeof ti;
  const int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) {
    h.handshake = id;
    handshakes_[id] = Handshake{dup_fd, ti.tcpi_bytes_received, Clock::now(), p.source};
  } else if (dup_fd >= 0) {
    (void)close(dup_fd);
  }
  if (options_.first_call_timeout > 0) {
    h.address = AddressKey(fd);
    if (!h.address.empty()) {
      h.first_call_due = Clock::now() + std::chrono::nanoseconds(options_.first_call_timeout);
      first_call_due_.emplace(h.first_call_due, fd);
      by_address_[h.address] = fd;
    }
  }
  handed_[fd] = std::move(h);
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
  params.listener_fd = listen_fds_.front();
  params.fd = fd;
  acceptor_->HandleNewConnection(&params);
}

bool Listener::Progressed(const Handshake& h) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(h.dup_fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return true;
  return ti.tcpi_bytes_received > h.bytes_at_hand_off || ti.tcpi_state != kTcpEstablished;
}

bool Listener::Answered(const Handshake& h) {
  // Until the client has what gRPC answered to its ClientHello, its silence
  // is gRPC's doing (busy), not the client's.
  tcp_info ti{};
  socklen_t len = sizeof ti;
  return getsockopt(h.dup_fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_bytes_acked > 0;
}

void Listener::EndHandshake(std::map<uint64_t, Handshake>::iterator it) {
  (void)close(it->second.dup_fd);
  handshakes_.erase(it);
}

void Listener::Stall(std::map<uint64_t, Handshake>::iterator it) {
  // gRPC's read fails and it closes the connection (counted out by the
  // sweep); the peer gets a reset.
  const linger now{1, 0};
  (void)setsockopt(it->second.dup_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  (void)shutdown(it->second.dup_fd, SHUT_RDWR);
  EndHandshake(it);
  dropped_stalled_.fetch_add(1, std::memory_order_relaxed);
}

bool Listener::DropStalledHandshake(const std::string& source) {
  for (auto it = handshakes_.begin(); it != handshakes_.end();) {
    auto next = std::next(it);
    if (Progressed(it->second)) {
      EndHandshake(it);
    } else if (Clock::now() - it->second.since < kStallAge) {
      return false;  // this one and every later one are too young
    } else if ((source.empty() || it->second.source == source) && Answered(it->second)) {
      Stall(it);
      return true;
    }
    it = next;
  }
  return false;
}

bool Listener::HandshakePlace() {
  if (handshakes_.size() < options_.max_handshakes) return true;
  auto oldest = handshakes_.begin();
  if (Progressed(oldest->second)) {
    EndHandshake(oldest);
    return true;
  }
  return DropStalledHandshake("");
}

void Listener::HandOffReady() {
  // The addresses take turns, so that a flood from a few addresses takes
  // only their share of the places that come free, and a client from any
  // other gets one at once; within an address the newest goes first.
  while (!ready_turns_.empty()) {
    const std::string source = ready_turns_.front();
    auto s = sources_.find(source);
    if (s == sources_.end() || s->second.ready.empty()) {
      ready_turns_.pop_front();
      continue;
    }
    if (!HandshakePlace()) return;
    ready_turns_.pop_front();
    // HandshakePlace may have closed connections, never a waiting one: the
    // source and its ready set are as they were.
    const uint64_t id = *s->second.ready.rbegin();
    if (s->second.ready.size() > 1) ready_turns_.push_back(source);
    HandOff(waiting_.find(id));
  }
}

void Listener::Drop(uint64_t id, std::atomic<uint64_t>& counter) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  CloseWithReset(it->second.fd);  // also takes it out of the epoll set
  Source& s = sources_[it->second.source];
  s.waiting.erase(id);
  s.ready.erase(id);
  --s.open;
  waiting_.erase(it);
  counter.fetch_add(1, std::memory_order_relaxed);
}

bool Listener::DropOldest(const std::string& source) {
  uint64_t id = 0;
  if (source.empty()) {
    if (waiting_.empty()) return false;
    id = waiting_.begin()->first;
  } else {
    auto it = sources_.find(source);
    if (it == sources_.end() || it->second.waiting.empty()) return false;
    id = *it->second.waiting.begin();
  }
  Drop(id, dropped_evicted_);
  return true;
}

void Listener::Retire(int fd) {
  auto it = handed_.find(fd);
  if (it == handed_.end()) return;
  if (auto h = handshakes_.find(it->second.handshake); h != handshakes_.end()) EndHandshake(h);
  Settle(fd, it->second);
  --sources_[it->second.source].open;
  handed_.erase(it);
}

void Listener::Sweep() {
  // gRPC says nothing when it closes a connection: one whose descriptor is
  // closed, or now names another file, is gone.
  std::vector<int> gone;
  for (const auto& [fd, h] : handed_) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_ino) != h.ino ||
        static_cast<uint64_t>(st.st_dev) != h.dev) {
      gone.push_back(fd);
    }
  }
  for (int fd : gone) Retire(fd);
  LogNoCalls();
  // Handshakes the client has carried on with need no place any more.
  for (auto it = handshakes_.begin(); it != handshakes_.end();) {
    auto next = std::next(it);
    if (Progressed(it->second)) EndHandshake(it);
    it = next;
  }
  for (auto it = sources_.begin(); it != sources_.end();) {
    it = it->second.open == 0 ? sources_.erase(it) : std::next(it);
  }

  if (reserve_fd_ < 0) reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_of_descriptors_ && reserve_fd_ >= 0) {
    // Whether a descriptor is free beside the reserve.
    const int probe = fcntl(reserve_fd_, F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) {
      (void)close(probe);
      DescriptorsFree();
    }
  }
  // A place can be had again: below the cap, or by closing a connection
  // still waiting or a handshake that stalled.
  if (at_cap_ && (open_locked() < options_.max_connections || !waiting_.empty() ||
                  (!handshakes_.empty() && Clock::now() - handshakes_.begin()->second.since >= kStallAge))) {
    at_cap_ = false;
  }
  if (!out_of_descriptors_ && !at_cap_) SetTrouble("");
  if (listening_paused_ && reserve_fd_ >= 0) {
    WatchListeners(true);
    listening_paused_ = false;
  }
}

void Listener::Settle(int fd, Handed& h) {
  if (h.address.empty()) return;
  first_call_due_.erase({h.first_call_due, fd});
  if (auto it = by_address_.find(h.address); it != by_address_.end() && it->second == fd) by_address_.erase(it);
  h.address.clear();
}

void Listener::LearnSockets(size_t& budget) {
  // gRPC numbers a connection's record when it makes it and lists it a
  // moment later, so that records made at once on several threads may be
  // listed out of order: the list is read again from where it stood before
  // the look before this one, passing over the ids looked at since.
  const int64_t from = learnt_before_previous_;
  learnt_before_previous_ = learnt_before_this_;
  learnt_before_this_ = next_socket_id_;
  looked_at_.erase(looked_at_.begin(), looked_at_.lower_bound(from));
  for (int64_t start = from; budget > 0;) {
    auto ids = service::ServerSocketIds(start, 128);
    if (!ids.ok() || ids.value().empty()) return;
    for (int64_t id : ids.value()) {
      start = id + 1;
      if (looked_at_.count(id) != 0) continue;
      if (budget == 0) return;  // in id order: the rest next time
      --budget;
      looked_at_.insert(id);
      next_socket_id_ = std::max(next_socket_id_, id + 1);
      auto record = service::ServerSocketRecord(id);
      if (!record.ok() || !record.value()) continue;  // closed since
      auto fd = by_address_.find(AddressKey(*record.value()));
      if (fd == by_address_.end()) continue;  // settled, or not one of ours
      auto handed = handed_.find(fd->second);
      if (handed == handed_.end()) continue;
      Handed& h = handed->second;
      // A record of the same addresses with a higher id is the newer
      // connection's.
      h.socket_id = std::max(h.socket_id, id);
      if (record.value()->StreamsStarted > 0) Settle(fd->second, h);
    }
  }
}

void Listener::SweepFirstCalls() {
  const auto now = Clock::now();
  if (first_call_due_.empty() || first_call_due_.begin()->first > now) return;
  size_t budget = kChannelzPerPass;
  LearnSockets(budget);
  for (auto it = first_call_due_.begin(); it != first_call_due_.end() && it->first <= now && budget > 0;) {
    const int fd = it->second;
    ++it;  // Settle erases the entry
    auto found = handed_.find(fd);
    if (found == handed_.end()) continue;
    Handed& h = found->second;
    // Not in channelz yet: still in gRPC's handshake, which its own time-out
    // bounds.
    if (h.socket_id == 0) continue;
    // A descriptor of the broker's own, for this look: whatever gRPC does
    // with its number meanwhile, this one names the socket it names now.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) continue;  // gRPC closed it (the sweep counts it out), or no descriptor free: next sweep
    struct stat st {};
    if (fstat(own, &st) != 0 || static_cast<uint64_t>(st.st_ino) != h.ino ||
        static_cast<uint64_t>(st.st_dev) != h.dev) {
      (void)close(own);
      continue;
    }
    // Whether the client has started a call by now, as gRPC has it; nullopt
    // when gRPC has no record of this connection any more (closing it).
    auto started = [&]() -> std::optional<bool> {
      --budget;
      auto record = service::ServerSocketRecord(h.socket_id);
      if (!record.ok() || !record.value() || AddressKey(*record.value()) != h.address) return std::nullopt;
      return record.value()->StreamsStarted > 0;
    };
    if (!h.frozen) {
      const std::optional<bool> s = started();
      if (s != false) {
        Settle(fd, h);  // a call, or gRPC is closing it
      } else {
        h.frozen = Freeze(own);
      }
    } else {
      // Nothing enters the socket now; what came before the filter must be
      // read by gRPC, and kDrainGrace given it to act on, before its record
      // is trusted.
      int queued = 0;
      if (ioctl(own, FIONREAD, &queued) != 0 || queued > 0) {
        h.drained_since.reset();
      } else if (!h.drained_since) {
        h.drained_since = now;
      } else if (now - *h.drained_since >= kDrainGrace) {
        const std::optional<bool> s = started();
        if (s == false) {
          // gRPC's read ends and it closes the connection (counted out by
          // the sweep); the peer gets a reset.
          const linger reset{1, 0};
          (void)setsockopt(own, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          (void)shutdown(own, SHUT_RDWR);
          dropped_no_call_.fetch_add(1, std::memory_order_relaxed);
          ++no_call_unlogged_;
        } else {
          // A call came after all (or gRPC lost its record): the client's
          // segments flow again, and this connection is not judged again.
          // A socket that cannot be thawed would serve nothing ever again:
          // ended, its client connects anew.
          if (!Thaw(own)) (void)shutdown(own, SHUT_RDWR);
          h.frozen = false;
        }
        Settle(fd, h);
      }
    }
    (void)close(own);
  }
}

void Listener::LogNoCalls() {
  // One line for however many, at most once a minute: a flood of them must
  // not flood the log.
  const auto now = Clock::now();
  if (no_call_unlogged_ > 0 &&
      (!any_no_call_logged_ || now - last_no_call_logged_ >= std::chrono::minutes(1))) {
    platform::Logf("closed %llu connection%s on which no call started within -first-call-timeout (%gs)",
                   static_cast<unsigned long long>(no_call_unlogged_), no_call_unlogged_ == 1 ? "" : "s",
                   static_cast<double>(options_.first_call_timeout) / 1e9);
    no_call_unlogged_ = 0;
    last_no_call_logged_ = now;
    any_no_call_logged_ = true;
  }
}

void Listener::WatchListeners(bool watch) {
  for (size_t i = 0; i < listen_fds_.size(); ++i) {
    epoll_event ev{};
    ev.events = watch ? static_cast<uint32_t>(EPOLLIN) : 0u;  // 0 still reports errors, under the same id
    ev.data.u64 = kListenId + i;
    (void)epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fds_[i], &ev);
  }
}

void Listener::DescriptorsFree() {
  out_of_descriptors_ = false;
  if (shortage_logged_) platform::Logf("file descriptors free again: accepting");
  shortage_logged_ = false;
  if (!at_cap_) SetTrouble("");
}

void Listener::SetTrouble(std::string text) {
  std::lock_guard lock(trouble_mu_);
  trouble_ = std::move(text);
}

std::string Listener::Trouble() const {
  std::lock_guard lock(trouble_mu_);
  return trouble_;
}

ListenerFigures Listener::Figures() const {
  ListenerFigures f;
  f.open = open_.load(std::memory_order_relaxed);
  f.awaiting_hello = awaiting_hello_.load(std::memory_order_relaxed);
  f.refused_source = refused_source_.load(std::memory_order_relaxed);
  f.refused_total = refused_total_.load(std::memory_order_relaxed);
  f.refused_descriptors = refused_descriptors_.load(std::memory_order_relaxed);
  f.dropped_timeout = dropped_timeout_.load(std::memory_order_relaxed);
  f.dropped_evicted = dropped_evicted_.load(std::memory_order_relaxed);
  f.dropped_not_tls = dropped_not_tls_.load(std::memory_order_relaxed);
  f.dropped_gone = dropped_gone_.load(std::memory_order_relaxed);
  f.handshaking = handshaking_.load(std::memory_order_relaxed);
  f.dropped_stalled = dropped_stalled_.load(std::memory_order_relaxed);
  f.dropped_no_call = dropped_no_call_.load(std::memory_order_relaxed);
  return f;
}

}  // namespace kelo::broker

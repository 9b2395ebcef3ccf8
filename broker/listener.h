// The broker's listening socket, owned by the broker rather than by gRPC, so
// that no number of connections a stranger opens can stop it from serving.
//
// gRPC 1.51's own listener offers none of this: it keeps a connection that
// sends nothing for its handshake time-out (two minutes), spends some 48 KiB
// on each from the first byte, has no cap on connections in all or from one
// address, and stops accepting for good the first time accept4 fails with
// EMFILE ("Failed accept4: Too many open files"). Here the broker accepts
// itself, and hands a connection to gRPC (through an ExternalConnectionAcceptor,
// which runs gRPC's TLS handshake as on its own port) only once the
// connection has sent a whole first TLS record, its ClientHello:
//
// - Until then the connection costs a socket and a few bytes of bookkeeping.
//   One that has not sent its ClientHello within the handshake time-out is
//   closed; one whose first byte is not a TLS handshake record is closed at
//   once. Past the hand-over, gRPC's handshake time-out (set to the same
//   figure, GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS) bounds the rest of the TLS
//   handshake and the client's HTTP/2 preface.
// - At most max_handshakes connections are in gRPC's handshake at once (the
//   broker keeps a descriptor of its own for each, and reads from TCP_INFO
//   whether the client has gone on since its ClientHello). Past that a whole
//   ClientHello waits like one not yet whole; the addresses take turns for
//   the places that come free, the newest of each first; and a handshake
//   whose client has had gRPC's answer and sent nothing for kStallAge is
//   closed, through the broker's descriptor, when its place is wanted.
// - Connections are capped in all and per source address (IPv4, or IPv6
//   whole), counting both those still waiting for their ClientHello and those
//   handed to gRPC (until gRPC closes them). A connection past a cap takes the
//   place of the oldest one still waiting for its ClientHello (of its address,
//   for the per-address cap), or else of the oldest stalled handshake; when
//   there is none, it is refused at once (closed with a reset).
// - main keeps the total cap within the open-file limit (kDescriptorHeadroom),
//   so clients alone never exhaust it. Out of descriptors all the same
//   (EMFILE, ENFILE: taken elsewhere in the process, or the limit lowered
//   under it), the oldest connection still waiting is closed to make room;
//   when there is none, the broker closes a descriptor it keeps in reserve,
//   accepts and at once closes the newcomer (so the listen queue does not
//   fill with connections nobody will serve), and takes the reserve again.
//   Accepting goes on as descriptors come free.
//
// gRPC says nothing when it closes a connection it was handed: a sweep every
// 500 ms counts out those whose descriptor is closed or names another file
// now, so a place comes free within half a second of its connection's end.
//
// A connection on which the client has started no call (no HTTP/2 stream)
// within first_call_timeout of its hand-over is closed; one that has started
// a call is never closed for that, however quiet it is afterwards. While any
// connection is past that time, a pass every 100 ms learns from gRPC's
// channelz records which connection is which (by their addresses) and how
// many streams each has seen. A connection past its time with none is first
// frozen (Freeze): the client's segments are dropped from then on, so that
// no new call can begin. Once gRPC has read all that came before and has had
// kDrainGrace to act on it, channelz is asked again: still no stream, and
// the connection is closed (through a descriptor of the broker's own); a
// stream after all, and it is thawed, the client's segments sent meanwhile
// come again (TCP's retransmission), and the connection is never judged
// again. So a call gRPC began in the instant between a look and the freeze
// is held up by a second or so, never cut: the judgement is made over a
// socket that cannot change under it. Each pass reads at most
// kChannelzPerPass records; the descriptors it takes are closed before it
// ends. A connection that has started a call costs nothing from then on.
//
// The listener runs one thread of its own (epoll), started by Start and
// stopped by Stop or the destructor. Figures and Trouble are safe to call
// from any thread.
#pragma once

#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"

namespace kelo::broker {

struct ListenerOptions {
  // Connections open at once, in all and from one source address.
  size_t max_connections = 32768;
  size_t max_connections_per_source = 8192;
  // How long a connection has to send its TLS ClientHello, and then, in
  // gRPC, to finish the handshake and send its HTTP/2 preface (nanoseconds).
  platform::Duration handshake_timeout = platform::Duration{10'000'000'000};
  // Connections in gRPC's TLS handshake at once (each costs gRPC some
  // 200 KiB of memory until it is done: 1024 held a broker at 250 MiB).
  // Past it, the oldest that has had gRPC's answer to its ClientHello and
  // sent nothing since for a second is closed to make room; while none has,
  // a whole ClientHello waits (as one not yet whole does).
  size_t max_handshakes = 256;
  // How long a connection handed to gRPC has to start its first call before
  // it is closed (nanoseconds); 0: no limit.
  platform::Duration first_call_timeout = platform::Duration{30'000'000'000};
};

// What the listener has done, for the metrics page.
struct ListenerFigures {
  uint64_t open = 0;           // connections open now (waiting and handed to gRPC)
  uint64_t awaiting_hello = 0;  // of those, still waiting for their ClientHello
  uint64_t refused_source = 0;       // refused: their address at its cap
  uint64_t refused_total = 0;        // refused: the broker at its cap
  uint64_t refused_descriptors = 0;  // refused: out of descriptors
  uint64_t dropped_timeout = 0;  // closed: no ClientHello within the handshake time-out
  uint64_t dropped_evicted = 0;  // closed: made room for a newer connection (caps or descriptors)
  uint64_t dropped_not_tls = 0;  // closed: its first bytes are not a TLS handshake record
  uint64_t dropped_gone = 0;     // its peer closed it before its ClientHello was whole
  uint64_t handshaking = 0;      // in gRPC's TLS handshake now
  uint64_t dropped_stalled = 0;  // closed in the handshake: nothing sent since the ClientHello
  uint64_t dropped_no_call = 0;  // closed: no call started within the first-call time-out
};

// The number of descriptors a broker keeps beyond its connections (gRPC's
// own, NATS, the diagnostics listener, files): -max-connections must leave
// this many of the open-file limit free.
inline constexpr size_t kDescriptorHeadroom = 256;

// Raises the soft open-file limit (RLIMIT_NOFILE) to the hard one; returns
// the soft limit in force afterwards.
uint64_t RaiseOpenFileLimit();
// The soft open-file limit in force.
uint64_t OpenFileLimit();

// Keeps what the peer sends out of connected TCP socket `fd`: a socket
// filter drops every segment that arrives from then on, unacknowledged, so
// that nothing new reaches the socket's reader; what was queued before stays.
// False when the filter cannot be set.
bool Freeze(int fd);
// Takes Freeze's filter off: the peer's TCP sends again what was dropped, so
// that the reader gets every byte, in order, only later. False when the
// filter cannot be taken off.
bool Thaw(int fd);

class Listener {
 public:
  // Binds every address `address` (HOST:PORT; an empty host or "[::]": every
  // interface, IPv6 and IPv4) resolves to, all on one port (port 0: one the
  // first bind picks), and listens. Errors: "resolve HOST: ..." and
  // "bind: ..." with the system's text.
  static platform::Result<std::unique_ptr<Listener>> Open(const std::string& address, ListenerOptions options);

  // Stops (see Stop).
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port bound.
  int port() const { return port_; }

  // Starts accepting, handing each connection to `acceptor` (from
  // ServerBuilder::experimental().AddExternalConnectionAcceptor with the
  // server's TLS credentials) once it has sent its ClientHello. Call once,
  // after the server has started.
  void Start(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor);

  // Stops accepting: the thread ends, the connections still waiting for
  // their ClientHello and the listening sockets are closed; those handed to
  // gRPC are gRPC's. Figures and Trouble still answer. Idempotent.
  void Stop();

  ListenerFigures Figures() const;

  // Empty while the broker can accept a new connection; otherwise why it
  // cannot: "out of file descriptors (open-file limit N)", or "N connections
  // open, all -max-connections allows".
  std::string Trouble() const;

 private:
  struct Pending {
    int fd = -1;
    std::string source;  // 16 bytes: the address, IPv4 mapped into IPv6
    std::chrono::steady_clock::time_point deadline;  // for its ClientHello
    bool ready = false;  // its ClientHello is whole; it waits for a place in the handshake
  };
  // A connection handed to gRPC, its handshake not yet seen to go on.
  struct Handshake {
    int dup_fd = -1;                // the broker's own descriptor of the socket
    uint64_t bytes_at_hand_off = 0;  // what the peer had sent then (TCP_INFO)
    std::chrono::steady_clock::time_point since;
    std::string source;
  };
  struct Handed {
    uint64_t dev = 0;
    uint64_t ino = 0;
    std::string source;
    uint64_t handshake = 0;  // its id in handshakes_ while it has one
    // Until a call is seen on it (or it is closed for having none): its
    // addresses (AddressKey), when its first call is due, its channelz id
    // once known, and whether the client's segments are being dropped (and
    // since when gRPC has had all that came before).
    std::string address;
    std::chrono::steady_clock::time_point first_call_due{};
    int64_t socket_id = 0;
    bool frozen = false;
    std::optional<std::chrono::steady_clock::time_point> drained_since;
  };
  struct Source {
    size_t open = 0;             // waiting and handed
    std::set<uint64_t> waiting;  // ids of those waiting, oldest first
    std::set<uint64_t> ready;    // of those, the ones whose ClientHello is whole
  };

  Listener(std::vector<int> fds, int port, ListenerOptions options);

  // The thread: accepts, watches the waiting connections, sweeps, until the
  // stop (the eventfd).
  void Run();
  void AcceptAll(int listen_fd);
  // Takes in a connection just accepted, or refuses it.
  void Admit(int fd, const std::string& source);
  // Looks at what connection `id` has sent so far: hands it to gRPC once its
  // first TLS record is whole, closes it when it cannot be TLS or is gone.
  void Examine(uint64_t id, bool hung_up);
  // Hands waiting connection `it` (its ClientHello whole) to gRPC.
  void HandOff(std::map<uint64_t, Pending>::iterator it);
  // Hands on the connections whose ClientHello is whole while the handshake
  // has places: the addresses in turn, the newest of each first.
  void HandOffReady();
  // Whether a connection may start its handshake now: a place free, or made
  // free (a handshake that went on is let go, one that stalled is closed).
  bool HandshakePlace();
  // Whether the peer has sent anything since the hand-over (or the
  // connection is no longer established).
  static bool Progressed(const Handshake& h);
  // Whether the peer has received (acknowledged) anything gRPC sent it.
  static bool Answered(const Handshake& h);
  // Lets a handshake go: the broker's descriptor of it is closed.
  void EndHandshake(std::map<uint64_t, Handshake>::iterator it);
  // Closes the connection of a stalled handshake, through the broker's own
  // descriptor, and lets the handshake go.
  void Stall(std::map<uint64_t, Handshake>::iterator it);
  // Closes the oldest handshake (of `source` when it is not empty) that has
  // stalled for kStallAge, its peer answered; false when there is none.
  bool DropStalledHandshake(const std::string& source);
  // Closes waiting connection `id` (as counted by `counter`).
  void Drop(uint64_t id, std::atomic<uint64_t>& counter);
  // Closes the oldest waiting connection, of `source` when it is not empty;
  // false when there is none.
  bool DropOldest(const std::string& source);
  // Forgets a handed connection gRPC has closed.
  void Retire(int fd);
  // Forgets handed connections gRPC has closed, drops waiting ones past
  // their time, and sees whether descriptors came free.
  void Sweep();
  // Judges the connections past their first-call time-out (see the top of
  // this file), within the bound of channelz records per pass.
  void SweepFirstCalls();
  // Logs how many connections were closed for starting no call since the
  // last line that said so (the first at once, then once a minute at most).
  void LogNoCalls();
  // Learns the channelz ids of connections not looked at yet, in id order,
  // and settles those that have started a call, reading at most `budget`
  // records (taken from it).
  void LearnSockets(size_t& budget);
  // Forgets the first-call time-out of handed connection `fd`: it has started
  // a call, or it has been closed.
  void Settle(int fd, Handed& h);
  // Takes new connections from the listening sockets, or (false) leaves
  // them in the queue for now.
  void WatchListeners(bool watch);
  // The end of a shortage of descriptors: logged, and off the trouble.
  void DescriptorsFree();
  void SetTrouble(std::string text);
  size_t open_locked() const { return waiting_.size() + handed_.size(); }

  const ListenerOptions options_;
  const std::vector<int> listen_fds_;
  const int port_;
  int reserve_fd_ = -1;  // /dev/null, given up to refuse a connection when out of descriptors
  int epoll_fd_ = -1;
  int stop_fd_ = -1;  // eventfd
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::thread thread_;
  bool stopped_ = false;  // main's thread only

  // Owned by the thread.
  uint64_t next_id_;  // the next waiting connection's id
  std::map<uint64_t, Pending> waiting_;  // by id: oldest first
  std::unordered_map<int, Handed> handed_;  // by descriptor
  std::map<uint64_t, Handshake> handshakes_;  // by id: oldest first
  // Handed connections that have not been seen to start a call: by when
  // their first call is due, and by their addresses (AddressKey).
  std::set<std::pair<std::chrono::steady_clock::time_point, int>> first_call_due_;
  std::unordered_map<std::string, int> by_address_;
  // Learning: one past the highest channelz id looked at; where it stood
  // before the last look and before the one before; the ids looked at from
  // the older of those on.
  int64_t next_socket_id_ = 0;
  int64_t learnt_before_this_ = 0;
  int64_t learnt_before_previous_ = 0;
  std::set<int64_t> looked_at_;
  // Connections closed for starting no call since the last line that said so.
  uint64_t no_call_unlogged_ = 0;
  std::chrono::steady_clock::time_point last_no_call_logged_{};
  bool any_no_call_logged_ = false;
  // Addresses with connections whose ClientHello is whole and that wait for
  // a place in the handshake (Source::ready), in turn order; an address
  // whose set has emptied meanwhile is passed over.
  std::deque<std::string> ready_turns_;
  std::unordered_map<std::string, Source> sources_;
  bool out_of_descriptors_ = false;
  // When a shortage was last logged, and whether the one now was.
  std::chrono::steady_clock::time_point last_shortage_logged_{};
  bool shortage_logged_ = false;
  bool any_shortage_logged_ = false;
  // When the cap was last logged, and whether it has been.
  std::chrono::steady_clock::time_point last_cap_logged_{};
  bool any_cap_logged_ = false;
  bool at_cap_ = false;
  bool listening_paused_ = false;

  std::atomic<uint64_t> open_{0};
  std::atomic<uint64_t> awaiting_hello_{0};
  std::atomic<uint64_t> refused_source_{0};
  std::atomic<uint64_t> refused_total_{0};
  std::atomic<uint64_t> refused_descriptors_{0};
  std::atomic<uint64_t> dropped_timeout_{0};
  std::atomic<uint64_t> dropped_evicted_{0};
  std::atomic<uint64_t> dropped_not_tls_{0};
  std::atomic<uint64_t> dropped_gone_{0};
  std::atomic<uint64_t> dropped_stalled_{0};
  std::atomic<uint64_t> handshaking_{0};
  std::atomic<uint64_t> dropped_no_call_{0};

  mutable std::mutex trouble_mu_;
  std::string trouble_;  // guarded by trouble_mu_
};

}  // namespace kelo::broker

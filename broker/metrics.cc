/*
 * Turns the broker's running counters and a one-time reading of its state into the text a
 * Prometheus scrape receives, and into a status code with one line of reason for a health probe.
 * Counters may move while the page is being written, and each is loaded on its own, so two figures
 * on one page can stem from slightly different moments. The optional parts of the Snapshot decide
 * which families appear: without a link or a listener, their sections are left out instead of
 * reading zero. The health verdict uses none of the counters, just the input handed to it.
 */
#include "broker/metrics.h"

#include <string_view>

#include "platform/log.h"
#include "rpc/status.h"
#include "service/channelz.h"
#include "service/prometheus.h"

namespace kelo::broker {

void Metrics::Refused(Entry e, grpc::StatusCode code) {
  const auto c = static_cast<size_t>(code);
  // A row has 17 cells, for the gRPC codes 0 (OK) to 16 (UNAUTHENTICATED). A code beyond them goes
  // uncounted instead of being written past the row; a negative one turns into a huge size_t, so
  // this one comparison covers both ends. The entry is not checked: it must be one of the enum's
  // two values.
  if (c < refused[0].size()) refused[static_cast<size_t>(e)][c].fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Indexed by the numeric value of Entry, so the order must follow the enum: 0 is Publish, 1 is
// PublishStream. The names become label values, and changing one starts a new series in
// Prometheus.
constexpr std::string_view kEntryNames[kEntries] = {"Publish", "PublishStream"};

// Relaxed order is enough because no other data is read on the strength of a counter. The price is
// that a message received and acknowledged between two loads can show 11 acknowledged beside 10
// received.
uint64_t Load(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

}  // namespace

std::string MetricsPage(const Metrics& m, const Snapshot& s) {
  service::MetricsWriter w;
  // The text format wants one header per family with its samples together below it, hence Family
  // once and then the loop. Both services are written even at zero, so their series exist from the
  // first scrape.
  const auto per_entry = [&](std::string_view name, std::string_view help,
                             const std::array<std::atomic<uint64_t>, kEntries>& values) {
    w.Family(name, "counter", help);
    for (size_t e = 0; e < kEntries; ++e) w.Sample(name, Load(values[e]), {{"service", kEntryNames[e]}});
  };
  per_entry("kelo_broker_messages_received_total", "messages received, by the service they came by", m.received);
  per_entry("kelo_broker_received_bytes_total", "payload bytes received, by service", m.received_bytes);
  per_entry("kelo_broker_messages_acknowledged_total",
            "messages answered OK: stored in JetStream (gateway) or handed to subscribers (in memory)",
            m.acknowledged);
  w.Family("kelo_broker_messages_refused_total", "counter",
           "messages answered with an error (refused, or not stored), by service and gRPC code");
  for (size_t e = 0; e < kEntries; ++e) {
    for (size_t c = 0; c < m.refused[e].size(); ++c) {
      // Loaded once into n, so the zero test and the printed value agree even if the counter moves
      // in between.
      const uint64_t n = Load(m.refused[e][c]);
      // Of the 2 x 17 = 34 possible series, those still at zero are left out; a code's series
      // first appears after its first refusal.
      if (n == 0) continue;
      const std::string code = rpc::CodeName(static_cast<grpc::StatusCode>(c));
      w.Sample("kelo_broker_messages_refused_total", n, {{"service", kEntryNames[e]}, {"code", code}});
    }
  }
  w.Counter("kelo_broker_messages_repeated_total",
            "messages of the publish stream sent again and not kept twice (the broker's memory of ids, or "
            "JetStream's duplicate window)",
            Load(m.repeats));
  w.Counter("kelo_broker_messages_delivered_total", "messages written to subscribers (Subscribe and Receive)",
            Load(m.delivered));
  w.Counter("kelo_broker_messages_dropped_total", "messages dropped for a subscriber too slow to take them",
            Load(m.dropped));
  w.Gauge("kelo_broker_publish_streams", "publish streams open now",
          static_cast<double>(m.publish_streams.load(std::memory_order_relaxed)));
  w.Gauge("kelo_broker_publish_streams_waiting",
          "publish streams waiting for their turn to read (a gateway past its budget in flight to JetStream)",
          static_cast<double>(m.publish_streams_waiting.load(std::memory_order_relaxed)));
  w.Gauge("kelo_broker_subscriptions", "subscriptions (Subscribe and Receive streams) open now",
          static_cast<double>(s.subscriptions));
  w.Gauge("kelo_broker_connections", "client connections open now", static_cast<double>(s.connections));
  if (s.listener) {
    const ListenerFigures& l = *s.listener;
    w.Gauge("kelo_broker_connections_counted",
            "connections counted against -max-connections: awaiting their ClientHello, in the handshake, or served",
            static_cast<double>(l.open));
    w.Gauge("kelo_broker_connections_awaiting_hello",
            "connections accepted that have not yet sent their whole TLS ClientHello, or wait with it for a place in "
            "the handshake",
            static_cast<double>(l.awaiting_hello));
    w.Gauge("kelo_broker_connections_handshaking",
            "connections in the TLS handshake, handed to gRPC with their ClientHello and not yet heard from again",
            static_cast<double>(l.handshaking));
    w.Family("kelo_broker_connections_refused_total", "counter",
             "connections refused at once, by cause: source (their address at -max-connections-per-source), "
             "total (-max-connections), descriptors (out of file descriptors)");
    w.Sample("kelo_broker_connections_refused_total", l.refused_source, {{"reason", "source"}});
    // The label value "total" names the limit on all connections, not a sum: with source 3, total
    // 1 and descriptors 0, four connections were refused.
    w.Sample("kelo_broker_connections_refused_total", l.refused_total, {{"reason", "total"}});
    w.Sample("kelo_broker_connections_refused_total", l.refused_descriptors, {{"reason", "descriptors"}});
    w.Family("kelo_broker_connections_dropped_total", "counter",
             "connections closed before their ClientHello was whole, by cause: timeout (-handshake-timeout), "
             "evicted (made room for a newer one), not_tls (not a TLS handshake), gone (closed by the peer)");
    w.Sample("kelo_broker_connections_dropped_total", l.dropped_timeout, {{"reason", "timeout"}});
    w.Sample("kelo_broker_connections_dropped_total", l.dropped_evicted, {{"reason", "evicted"}});
    w.Sample("kelo_broker_connections_dropped_total", l.dropped_not_tls, {{"reason", "not_tls"}});
    w.Sample("kelo_broker_connections_dropped_total", l.dropped_gone, {{"reason", "gone"}});
    // Stalled and no-call closures have families of their own, so adding up the reasons of the
    // dropped family does not include them.
    w.Family("kelo_broker_connections_stalled_total", "counter",
             "connections closed in the TLS handshake to make room: they had gRPC's answer to their ClientHello "
             "and sent nothing for a second");
    w.Sample("kelo_broker_connections_stalled_total", l.dropped_stalled);
    w.Family("kelo_broker_connections_no_call_total", "counter",
             "connections closed because no call started on them within -first-call-timeout");
    w.Sample("kelo_broker_connections_no_call_total", l.dropped_no_call);
  }
  if (s.link) {
    // Read once, so the buckets and the sum passed below come from the same copy.
    const LatencyHistogram::Snapshot latency = m.jetstream_latency.Read();
    w.Histogram("kelo_broker_jetstream_publish_duration_seconds",
                "how long JetStream took to answer each publish", LatencyHistogram::kBounds, latency.Cumulative,
                latency.SumSeconds);
    w.Gauge("kelo_broker_jetstream_publishes_pending", "publishes sent to JetStream and awaiting its answer",
            static_cast<double>(s.link->pending));
    w.Gauge("kelo_broker_nats_connected", "1 while the connection to NATS is up", s.link->connected ? 1 : 0);
    w.Counter("kelo_broker_nats_reconnects_total", "times the connection to NATS was made again",
              s.link->reconnects);
  }
  // A reading that could not be had leaves its family off the page, where a zero would look like a
  // real value.
  if (s.cpu_seconds) {
    w.Family("kelo_broker_process_cpu_seconds_total", "counter", "user and system CPU time");
    w.Sample("kelo_broker_process_cpu_seconds_total", *s.cpu_seconds);
  }
  if (s.resident_bytes) {
    w.Gauge("kelo_broker_process_resident_memory_bytes", "resident memory", static_cast<double>(*s.resident_bytes));
  }
  if (s.threads) w.Gauge("kelo_broker_process_threads", "threads", static_cast<double>(*s.threads));
  return w.text();
}

// The first check that fails gives the text, so a stopping broker says "not serving" even when
// NATS is down too. Without a link the NATS and JetStream checks are skipped.
std::pair<int, std::string> Health(const HealthInput& in) {
  if (!in.serving) return {503, "not serving"};
  if (!in.accept_trouble.empty()) return {503, "cannot accept connections: " + in.accept_trouble};
  if (in.link) {
    // Comes before stream_ready, so a lost connection is named as such even while stream_ready is
    // still true.
    if (!in.link->connected) return {503, "not connected to NATS"};
    if (!in.link->stream_ready) {
      return {503, "JetStream has not answered: " +
                       (in.link->stream_failure.empty() ? std::string("the stream is not checked yet")
                                                        : in.link->stream_failure)};
    }
    // Strictly greater: with a timeout of 5, a wait of exactly 5 s still passes and 5.1 s fails.
    if (in.link->oldest_pending_seconds > in.timeout_seconds) {
      return {503, platform::Sprintf("a publish has waited %.1fs for JetStream's answer",
                                     in.link->oldest_pending_seconds)};
    }
  }
  return {200, "ok"};
}

// A failed lookup also gives 0, which the caller cannot tell from having no connections.
uint64_t ServerConnections() {
  const platform::Result<uint64_t> sockets = service::ServerSocketCount();
  return sockets.ok() ? sockets.value() : 0;
}

}  // namespace kelo::broker

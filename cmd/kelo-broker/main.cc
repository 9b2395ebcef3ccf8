// kelo-broker: a small in-memory pub/sub broker speaking kelo_link.PubSubService
// over TLS, for trying kelo-bot and for its end-to-end tests.
//
//   kelo-broker -cert FILE -key FILE [-client-ca FILE [-access FILE]] [-listen HOST:PORT] [-payloads]
//               [-diagnostics HOST:PORT] [-publish-delay DURATION]
//               [-max-connections N] [-max-connections-per-source N] [-handshake-timeout DURATION]
//               [-first-call-timeout DURATION]
//   kelo-broker -cert FILE -key FILE -nats URL[,URL...] [-nats-stream NAME] [-nats-replicas N] [-nats-connections N]
//               [-nats-storage file|memory] [-nats-ca FILE] [-nats-cert FILE -nats-key FILE]
//               [-nats-creds FILE] [-nats-timeout DURATION] [-nats-durable-idle DURATION]
//               [-client-ca FILE [-access FILE]]
//               [-listen HOST:PORT] [-diagnostics HOST:PORT] [-payloads]
//               [-max-connections N] [-max-connections-per-source N] [-handshake-timeout DURATION]
//               [-first-call-timeout DURATION]
//
// With -nats it keeps nothing itself: it is a gateway that stores messages in
// a NATS JetStream stream (see nats_gateway.h). With -access, each client
// certificate may publish to and read only the topics the file gives it
// (broker/access.h). The broker accepts connections itself, within caps in
// all and per source address, a handshake time-out and a time-out for a
// connection's first call (broker/listener.h).
//
// Prints "listening on HOST:PORT" on standard output once it accepts
// connections (with the port it got when asked for port 0), logs one line per
// published message on standard error (with -client-ca, naming the subject of
// the publisher's certificate; as a gateway, or with -log-messages=false, a
// summary line every 10 s in which anything happened instead), and exits
// with status 0 on SIGINT or SIGTERM. Bad options exit with status 2, a
// failure to start with status 1.
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/activity.h"
#include "broker/listener.h"
#include "broker/memory/broker.h"
#include "broker/nats/nats_gateway.h"
#include "platform/duration.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/version.h"
#include "rpc/grpc_log.h"
#include "rpc/pem.h"
#include "rpc/server_options.h"
#include "rpc/status.h"
#include "service/front.h"
#include "service/options.h"
#include "service/process_stats.h"
#include "service/prometheus.h"
#include "service/server.h"

namespace {

// The priority of the lines that end the start (journald files them as
// errors).
constexpr kelo::platform::Priority kFailure = kelo::platform::Priority::kError;

struct Flags {
  bool version = false;  // -version
  std::string listen = "127.0.0.1:8443";
  std::string cert;
  std::string key;
  // When set: clients must present a certificate signed by a CA in this file.
  std::string client_ca;
  // When set: HOST:PORT of the metrics and health listener.
  std::string diagnostics;
  // When set: what each client certificate may publish, subscribe to and
  // unsubscribe from.
  std::string access;
  kelo::broker::Options options;
  kelo::broker::NatsOptions nats;
  bool publish_delay_set = false;
  // -log-messages as given; absent: on in memory, off with -nats.
  std::optional<bool> log_messages;
  // Connection caps and the handshake and first-call time-outs.
  kelo::broker::ListenerOptions listener;
  bool max_connections_set = false;
};

// Parses a count of connections, at least 1, for option `name`.
std::string ParseCount(const std::string& name, const std::string& value, size_t& out) {
  size_t n = 0;
  bool ok = !value.empty() && value.size() <= 9;
  for (char c : value) {
    ok = ok && c >= '0' && c <= '9';
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (!ok || n == 0) return "-" + name + " must be a whole number from 1 to 999999999, got \"" + value + "\"";
  out = n;
  return "";
}

// The complaint for one URL of -nats that is not nats://HOST[:PORT] or
// tls://HOST[:PORT] (a user and password before an "@" allowed), "" for one
// that is. The NATS client would take an http:// URL and fail at every
// connection attempt without saying the URL was wrong.
std::string CheckNatsUrl(const std::string& url) {
  const auto bad = [&url](const char* why) { return "-nats: " + kelo::platform::Quote(url) + " " + why; };
  const size_t scheme_end = url.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
  if (scheme != "nats" && scheme != "tls") return bad("is not a nats:// or tls:// URL");
  std::string rest = url.substr(scheme_end + 3);
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (size_t slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  const size_t colon = rest.rfind(':');
  const bool bracketed = !rest.empty() && rest.front() == '[';
  const bool has_port = colon != std::string::npos && (!bracketed || rest.rfind(']') < colon);
  const std::string host = has_port ? rest.substr(0, colon) : rest;
  if (host.empty()) return bad("names no host");
  if (has_port && !kelo::service::CheckHostPort("nats", rest, /*allow_zero=*/false).empty()) {
    return bad("has a port outside 1-65535");
  }
  return "";
}

// Takes the value of one -nats* option; returns the complaint, if any.
std::string ParseNatsFlag(const std::string& name, const std::string& value, kelo::broker::NatsOptions& nats) {
  if (name == "nats") {
    nats.servers.clear();
    for (size_t from = 0; from <= value.size();) {
      size_t comma = value.find(',', from);
      if (comma == std::string::npos) comma = value.size();
      if (comma > from) nats.servers.push_back(value.substr(from, comma - from));
      from = comma + 1;
    }
    if (nats.servers.empty()) return "-nats needs at least one URL";
    for (const std::string& url : nats.servers) {
      if (std::string complaint = CheckNatsUrl(url); !complaint.empty()) return complaint;
    }
  } else if (name == "nats-stream") {
    if (!kelo::broker::ValidNatsName(value)) {
      return "-nats-stream: use 1 to 64 letters, digits, '-' or '_', got \"" + value + "\"";
    }
    nats.stream = value;
  } else if (name == "nats-replicas") {
    if (value.size() != 1 || value[0] < '1' || value[0] > '5') return "-nats-replicas must be 1 to 5";
    nats.replicas = value[0] - '0';
  } else if (name == "nats-connections") {
    int n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > kelo::broker::kMaxNatsConnections) {
      return "-nats-connections must be 1 to " + std::to_string(kelo::broker::kMaxNatsConnections);
    }
    nats.connections = n;
  } else if (name == "nats-storage") {
    if (value != "file" && value != "memory") return "-nats-storage must be file or memory";
    nats.memory_storage = value == "memory";
  } else if (name == "nats-ca") {
    nats.ca_file = value;
  } else if (name == "nats-cert") {
    nats.cert_file = value;
  } else if (name == "nats-key") {
    nats.key_file = value;
  } else if (name == "nats-creds") {
    nats.creds_file = value;
  } else if (name == "nats-durable-idle") {
    auto d = kelo::platform::ParseDuration(value);
    if (!d.ok()) return d.error().text() + " for -nats-durable-idle";
    if (d.value() != 0 && d.value() < kelo::broker::kMinDurableIdle) {
      return "-nats-durable-idle must be 0 (never) or at least 1m";
    }
    nats.durable_idle = d.value();
  } else {
    auto d = kelo::platform::ParseDuration(value);
    if (!d.ok()) return d.error().text() + " for -nats-timeout";
    if (d.value() <= 0) return "-nats-timeout must be positive";
    nats.timeout = d.value();
  }
  return "";
}

// The options, writing into `flags`; their current values are the defaults
// the usage shows.
std::vector<kelo::service::Flag> FlagTable(Flags& flags) {
  using kelo::service::Flag;
  using kelo::service::TextFlag;
  const auto nats = [&flags](std::string_view name, std::string_view value_name, std::string_view help,
                             std::string default_text) {
    return Flag{name, value_name, help, std::move(default_text), [&flags, name](const std::string& value) {
                  return ParseNatsFlag(std::string(name), value, flags.nats);
                }};
  };
  return {
      TextFlag("access", "FILE",
               "YAML file of the topics each client certificate may publish to, subscribe to and unsubscribe "
               "from (needs -client-ca)",
               flags.access),
      TextFlag("cert", "FILE", "PEM certificate chain the broker presents (required)", flags.cert),
      kelo::service::VersionFlag(flags.version),
      TextFlag("diagnostics", "HOST:PORT",
               "serve /metrics and /healthz over HTTP here (e.g. 127.0.0.1:9464); off when empty",
               flags.diagnostics),
      TextFlag("client-ca", "FILE",
               "require client certificates signed by a CA in this PEM file; log each publisher's subject",
               flags.client_ca),
      TextFlag("key", "FILE", "PEM private key of that certificate (required)", flags.key),
      TextFlag("listen", "HOST:PORT", "address to listen on; port 0 picks a free port", flags.listen),
      nats("nats", "URL[,URL...]", "be a gateway storing messages in NATS JetStream at these servers", ""),
      nats("nats-ca", "FILE", "PEM CA certificates trusted for the NATS servers (turns TLS on)", ""),
      nats("nats-cert", "FILE", "PEM client certificate for NATS (with -nats-key; turns TLS on)", ""),
      nats("nats-connections", "N",
           "connections to NATS publish streams are spread over (each keeps one, for its order; unary publishes use the "
           "first)",
           std::to_string(flags.nats.connections)),
      nats("nats-creds", "FILE", "NATS credentials file (user JWT and NKey seed)", ""),
      nats("nats-durable-idle", "DURATION",
           "remove a durable consumer nobody has pulled from for this long (at least 1m; 0: never)", "168h"),
      nats("nats-key", "FILE", "PEM private key of -nats-cert", ""),
      nats("nats-replicas", "N", "replicas of the stream when the gateway creates it",
           std::to_string(flags.nats.replicas)),
      nats("nats-storage", "file|memory", "storage of the stream when the gateway creates it",
           flags.nats.memory_storage ? "\"memory\"" : "\"file\""),
      nats("nats-stream", "NAME", "JetStream stream holding the messages, subjects NAME.>",
           kelo::platform::Quote(flags.nats.stream)),
      nats("nats-timeout", "DURATION", "how long a publish waits for JetStream to store it", "5s"),
      {"first-call-timeout", "DURATION",
       "how long a connection has, from its TLS handshake's start, to start a call; one that has started none "
       "by then is closed (0: no limit)",
       "30s",
       [&flags](const std::string& value) -> std::string {
         auto d = kelo::platform::ParseDuration(value);
         if (!d.ok()) return d.error().text() + " for -first-call-timeout";
         if (d.value() < 0) return "-first-call-timeout must not be negative";
         flags.listener.first_call_timeout = d.value();
         return {};
       }},
      {"handshake-timeout", "DURATION",
       "how long a new connection has to send its TLS ClientHello, and then to finish the handshake and its "
       "HTTP/2 preface",
       "10s",
       [&flags](const std::string& value) -> std::string {
         auto d = kelo::platform::ParseDuration(value);
         if (!d.ok()) return d.error().text() + " for -handshake-timeout";
         if (d.value() < 1'000'000) return "-handshake-timeout must be at least 1ms";
         flags.listener.handshake_timeout = d.value();
         return {};
       }},
      {"max-connections", "N",
       "client connections open at once (lowered to fit the open-file limit); past it the oldest still "
       "sending its ClientHello makes room, else the newcomer is refused",
       std::to_string(flags.listener.max_connections),
       [&flags](const std::string& value) {
         flags.max_connections_set = true;
         return ParseCount("max-connections", value, flags.listener.max_connections);
       }},
      {"max-connections-per-source", "N", "client connections open at once from one address; past it, as for -max-connections",
       std::to_string(flags.listener.max_connections_per_source),
       [&flags](const std::string& value) {
         return ParseCount("max-connections-per-source", value, flags.listener.max_connections_per_source);
       }},
      {"log-messages", {},
       "log a line per published message (default: on in memory, off with -nats); off, a summary line every "
       "10 s in which anything happened tells of them",
       "", [&flags](const std::string& value) -> std::string {
         if (value == "true" || value == "1") {
           flags.log_messages = true;
         } else if (value == "false" || value == "0") {
           flags.log_messages = false;
         } else {
           return "invalid boolean value " + kelo::platform::Quote(value) + " for -log-messages";
         }
         return {};
       }},
      kelo::service::SwitchFlag("payloads", "log each message's whole text form, not only its journal MESSAGE",
                               flags.options.log_payloads),
      {"publish-delay", "DURATION", "make every Publish take this long, e.g. 500ms", "0s",
       [&flags](const std::string& value) -> std::string {
         auto d = kelo::platform::ParseDuration(value);
         if (!d.ok()) return d.error().text() + " for -publish-delay";
         if (d.value() < 0) return "-publish-delay must not be negative";
         flags.options.publish_delay = d.value();
         flags.publish_delay_set = true;
         return {};
       }},
  };
}

std::string Usage() {
  Flags defaults;
  return kelo::service::FlagUsage("kelo-broker", FlagTable(defaults));
}

// Parses the options (see FlagTable). Returns nullopt to go on, else the
// status to exit with (0 after -h or -version).
std::optional<int> ParseFlags(int argc, char** argv, Flags& flags) {
  const kelo::service::Front front("kelo-broker", Usage());
  if (auto status = front.Parse(FlagTable(flags), flags.version, std::vector<std::string>(argv + 1, argv + argc))) {
    return status;
  }
  if (!flags.nats.servers.empty() && flags.publish_delay_set) {
    return front.Refuse("-publish-delay is for the in-memory broker, not with -nats");
  }
  flags.nats.log_payloads = flags.options.log_payloads;
  flags.options.log_messages = flags.log_messages.value_or(true);
  flags.nats.log_messages = flags.log_messages.value_or(false);
  if (flags.cert.empty() || flags.key.empty()) return front.Refuse("-cert and -key are required");
  if (!flags.access.empty() && flags.client_ca.empty()) {
    return front.Refuse("-access needs -client-ca: only a client certificate names a client");
  }
  if (std::string complaint = kelo::service::CheckHostPort("listen", flags.listen, /*allow_zero=*/true);
      !complaint.empty()) {
    return front.Refuse(complaint);
  }
  if (!flags.diagnostics.empty()) {
    if (std::string complaint = kelo::service::CheckHostPort("diagnostics", flags.diagnostics, /*allow_zero=*/true);
        !complaint.empty()) {
      return front.Refuse(complaint);
    }
  }
  return std::nullopt;
}

// Reads a whole PEM file into `out`; false (after logging) when it cannot.
bool ReadPem(const std::string& path, const char* what, std::string& out) {
  kelo::platform::FileContents f = kelo::rpc::ReadPemFile(path);
  if (!f.ok() || f.data.empty()) {
    kelo::platform::Logf(kFailure, "cannot read the %s %s: %s", what, path.c_str(),
                         f.ok() ? "empty file" : f.failure->reason.c_str());
    return false;
  }
  out = std::move(f.data);
  return true;
}

// Reads the broker's certificate chain and key into `cert` and `key`; why
// they cannot serve (a file unreadable or empty, no certificate, no key, the
// two swapped, not matching), else "".
std::string ReadServerPair(const std::string& cert_file, const std::string& key_file, std::string& cert,
                           std::string& key) {
  for (const auto& [path, out] : {std::pair<const std::string&, std::string&>{cert_file, cert}, {key_file, key}}) {
    kelo::platform::FileContents f = kelo::rpc::ReadPemFile(path);
    if (!f.ok()) return f.failure->Text(kelo::platform::EscapeUnprintable(path));
    if (f.data.empty()) return kelo::platform::EscapeUnprintable(path) + " is empty";
    out = std::move(f.data);
  }
  return kelo::rpc::KeyPairProblem(cert, key);
}

// Whether an address `listen` (HOST:PORT) names is in use (another broker
// listens there): the error "bind: Address already in use" for the first
// such. gRPC's own words for a failed bind are a long nest of internal
// records; this gives the operator one plain line. Any other failure (a name
// that does not resolve, an address this host does not have) is left to
// gRPC, as is port 0.
kelo::platform::Error CheckCanBind(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (port == "0") return {};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) return {};
  kelo::platform::Error err;
  for (addrinfo* ai = found; ai != nullptr && !err; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno == EADDRINUSE) {
      err = kelo::platform::Error("bind: " + kelo::platform::ErrnoText(EADDRINUSE));
    }
    (void)close(fd);
  }
  freeaddrinfo(found);
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (std::optional<int> status = ParseFlags(argc, argv, flags)) return *status;
  kelo::rpc::RouteGrpcLogging();

  std::string cert, key, client_ca;
  if (std::string why = ReadServerPair(flags.cert, flags.key, cert, key); !why.empty()) {
    // One line naming both files: gRPC's own words for a bad pair are three
    // lines of its internals that name neither.
    kelo::platform::Logf(kFailure, "cannot use the certificate -cert %s with the key -key %s: %s",
                         kelo::platform::Quote(flags.cert).c_str(), kelo::platform::Quote(flags.key).c_str(),
                         why.c_str());
    return 1;
  }
  if (!flags.client_ca.empty() && !ReadPem(flags.client_ca, "client CA file", client_ca)) return 1;
  // gRPC would fail to listen without saying why in its own words: name the
  // file and the cause here.
  if (!client_ca.empty() && kelo::rpc::ReadCertificates(client_ca).count == 0) {
    kelo::platform::Logf(kFailure, "cannot use the client CA file %s: no certificate in it", flags.client_ca.c_str());
    return 1;
  }
  std::unique_ptr<kelo::broker::Access> access;
  if (!flags.access.empty()) {
    auto policy = kelo::broker::AccessPolicy::Load(flags.access);
    if (!policy.ok()) {
      kelo::platform::Logf(kFailure, "cannot use the access file: %s", policy.error().text().c_str());
      return 1;
    }
    kelo::platform::Logf("access: %zu entries from %s; anything they do not allow is refused",
                         policy.value().entries(), flags.access.c_str());
    access = std::make_unique<kelo::broker::Access>(std::move(policy).value());
    flags.options.access = access.get();
    flags.nats.access = access.get();
  }

  // The signals are taken by sigwait below; blocked before gRPC starts its
  // threads so that none of them receives one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({key, cert});
  if (!client_ca.empty()) {
    // Mutual TLS: a client without a certificate signed by one of these CAs
    // fails the handshake and never reaches a handler.
    tls.pem_root_certs = client_ca;
    tls.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  kelo::broker::Metrics metrics;
  // The backend: in memory, or the gateway when NATS servers are named.
  std::unique_ptr<kelo::broker::Backend> backend;
  if (flags.nats.servers.empty()) {
    backend = kelo::broker::InMemoryBackend(flags.options, metrics);
  } else {
    auto opened = kelo::broker::OpenGatewayBackend(flags.nats, metrics);
    if (!opened.ok()) {
      kelo::platform::Logf(kFailure, "cannot start the NATS gateway: %s", opened.error().text().c_str());
      return 1;
    }
    backend = std::move(opened).value();
  }
  if (kelo::platform::Error err = CheckCanBind(flags.listen)) {
    kelo::platform::Logf(kFailure, "failed to listen on %s: %s", flags.listen.c_str(), err.text().c_str());
    return 1;
  }
  // Every connection is a descriptor: take all the hard limit allows, and
  // keep the cap within it, so that clients never take the descriptors the
  // rest of the broker (the diagnostics listener among them) needs.
  const uint64_t open_files = kelo::broker::RaiseOpenFileLimit();
  {
    // Each connection takes a descriptor, and one more while it is in the
    // TLS handshake; the broker keeps kDescriptorHeadroom for itself.
    const size_t room = open_files > 2 * kelo::broker::kDescriptorHeadroom
                            ? static_cast<size_t>(open_files) - kelo::broker::kDescriptorHeadroom
                            : static_cast<size_t>(open_files / 2);
    kelo::broker::ListenerOptions& l = flags.listener;
    if (l.max_connections + l.max_handshakes > room) {
      l.max_handshakes = std::max<size_t>(std::min(l.max_handshakes, room / 4), 1);
      const size_t fits = std::max<size_t>(room - std::min(room, l.max_handshakes), 1);
      if (l.max_connections > fits) {
        kelo::platform::Logf(kelo::platform::Priority::kWarning,
                             "%s%zu connections do not fit the open-file limit %llu: at most %zu",
                             flags.max_connections_set ? "-max-connections: " : "", l.max_connections,
                             static_cast<unsigned long long>(open_files), fits);
        l.max_connections = fits;
      }
    }
  }
  // The broker accepts connections itself (broker/listener.h) and hands
  // each to gRPC once it has sent its ClientHello.
  auto opened_listener = kelo::broker::Listener::Open(flags.listen, flags.listener);
  if (!opened_listener.ok()) {
    kelo::platform::Logf(kFailure, "failed to listen on %s: %s", flags.listen.c_str(),
                         opened_listener.error().text().c_str());
    return 1;
  }
  std::unique_ptr<kelo::broker::Listener> listener = std::move(opened_listener).value();
  const int port = listener->port();
  grpc::ServerBuilder builder;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
          grpc::SslServerCredentials(tls));
  // The rest of the TLS handshake and the client's HTTP/2 preface get the
  // same time as its ClientHello (gRPC's own default is two minutes).
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(std::min<int64_t>(flags.listener.handshake_timeout / 1'000'000,
                                                                std::numeric_limits<int>::max())));
  for (grpc::Service* service : backend->Services()) builder.RegisterService(service);
  // Messages up to this size reach the handlers, which refuse those past the
  // system's message limit in their own words.
  builder.SetMaxReceiveMessageSize(kelo::protocol::kMaxRequestBytes);
  // Clients ping while they wait for an answer (a slow -publish-delay, a full
  // NATS stream); that must not cost them their connection.
  kelo::rpc::PermitClientPings(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    kelo::platform::Logf(kFailure, "failed to listen on %s", flags.listen.c_str());
    return 1;
  }
  listener->Start(std::move(acceptor));

  const std::string host = flags.listen.substr(0, flags.listen.rfind(':'));

  // The metrics and health pages, served once the broker listens.
  std::atomic<bool> serving{true};
  std::unique_ptr<kelo::service::Server> diagnostics;
  if (!flags.diagnostics.empty()) {
    kelo::service::Handle("/metrics", "metrics", [&](const kelo::service::Request&) {
      kelo::broker::Snapshot snap;
      snap.connections = kelo::broker::ServerConnections();
      snap.listener = listener->Figures();
      snap.subscriptions = backend->subscriptions();
      snap.link = backend->link();
      if (auto stats = kelo::service::ReadProcessStats(); stats.ok()) {
        snap.cpu_seconds = stats.value().CpuSeconds;
        snap.resident_bytes = stats.value().ResidentBytes;
        snap.threads = stats.value().Threads;
      }
      kelo::service::Response r = kelo::service::TextResponse(200, kelo::broker::MetricsPage(metrics, snap));
      r.content_type = kelo::service::kPrometheusContentType;
      return r;
    });
    kelo::service::Handle("/healthz", "health", [&](const kelo::service::Request&) {
      kelo::broker::HealthInput in;
      in.serving = serving.load();
      in.accept_trouble = listener->Trouble();
      in.link = backend->link();
      in.timeout_seconds = static_cast<double>(flags.nats.timeout) / 1e9;
      auto [code, text] = kelo::broker::Health(in);
      return kelo::service::TextResponse(code, text + "\n");
    });
    // The index: every page registered here, so that the address alone
    // tells an operator what there is.
    kelo::service::Handle("/", "index", [](const kelo::service::Request& req) {
      if (req.path != "/") return kelo::service::TextResponse(404, "404 page not found\n");
      std::string body = std::string("kelo-broker ") + kelo::platform::kPackageVersion + "\n\n";
      for (const auto& [path, title] : kelo::service::Pages()) {
        if (path != "/") body += path + "\t" + title + "\n";
      }
      return kelo::service::TextResponse(200, body);
    });
    auto listening = kelo::service::Server::Listen(flags.diagnostics);
    if (!listening.ok()) {
      kelo::platform::Logf(kFailure, "cannot serve diagnostics on %s: %s", flags.diagnostics.c_str(),
                           listening.error().text().c_str());
      return 1;
    }
    diagnostics = std::move(listening).value();
    const std::string dhost = flags.diagnostics.substr(0, flags.diagnostics.rfind(':'));
    kelo::platform::Logf("diagnostics on http://%s:%d/ (/metrics, /healthz)", dhost.c_str(), diagnostics->port());
  }

  // Without a line per message, one line every 10 s in which anything
  // happened says what went through.
  std::unique_ptr<kelo::broker::ActivityReporter> activity;
  if (!backend->log_messages()) {
    activity = std::make_unique<kelo::broker::ActivityReporter>(
        [&] { return kelo::broker::ReadActivity(metrics, backend->subscriptions()); }, std::chrono::seconds(10));
  }

  std::printf("listening on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  kelo::platform::Logf("kelo-broker listening on %s:%d", host.c_str(), port);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  kelo::platform::Logf("received SIG%s, shutting down", sigabbrev_np(sig));
  serving = false;
  // No connection reaches gRPC from here on; those waiting for their
  // ClientHello are closed.
  listener->Stop();
  backend->Stop();
  // Streams are ended and delayed publishes cut short by now; a stream
  // whose client does not read cannot finish until gRPC cancels it. An idle
  // client connection holds a shutdown until its deadline, so keep that
  // short; calls still running then are cancelled, and no call holds a
  // thread that could keep the server from going.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(250));
  server->Wait();
  server.reset();
  // Acknowledgements passed on to JetStream last reach it before the exit.
  backend->Flush(500);
  // Everything is served and closed. Returning would run gRPC's library
  // teardown, which waits well over a second for its internal threads; there
  // is nothing left for it to release, so leave at once.
  std::fflush(nullptr);
  std::_Exit(0);
}

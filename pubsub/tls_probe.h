// Why the broker client's TLS connection fails, in words an operator can act
// on. gRPC reports a broker that refuses the client's certificate (or wants
// one it was not given) as "Socket closed", and the other failures as TLS
// library internals; one handshake of this side's own, with the client's
// trust anchors and certificate, finds out which side refused and why.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace kelo::pubsub {

// Makes one TLS connection to `target` ("host:port") as the broker client
// would: trusting only `roots_pem`, presenting `cert_pem` with `key_pem`
// when they are not empty, offering HTTP/2 through ALPN, then sending the
// HTTP/2 preface and waiting for the broker's first bytes (a broker checks
// a client certificate only after the handshake in TLS 1.3). Returns one of
//   "this side refused the broker's certificate: <why> (not signed by a CA of the bundle given?)"
//   "name mismatch: the broker's certificate has no subjectAltName entry for \"HOST\" (it names ...)"
//   "the broker refused this side's client certificate: <alert>"
//   "the broker requires a client certificate, and this side presents none"
//   "the broker closed the connection once the handshake was done: it refused this side's client
//     certificate (...)" or "...: it wants a client certificate, and this side presents none" (how a
//     gRPC broker refuses one: no alert, the connection closed)
//   "protocol mismatch: <what>" (not TLS, closed in the middle of the
//     handshake, no TLS version in common, no HTTP/2)
//   "TLS handshake failed: <the TLS library's reason>"
// or "" when the connection works or cannot be made at all (a broker that is
// down is gRPC's to report). Waits at most `timeout` for each step. A stop
// requested on `stop` ends a connection attempt, the handshake or a read
// under way at once (the socket is shut down), with ""; only the lookup of
// the broker's name, the system resolver's, is not cut short.
std::string ProbeTls(const std::string& target, const std::string& roots_pem, const std::string& cert_pem,
                     const std::string& key_pem, std::chrono::milliseconds timeout = std::chrono::seconds(3),
                     std::stop_token stop = {});

}  // namespace kelo::pubsub

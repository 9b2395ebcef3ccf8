// Which server certificates the broker client accepts for its target: the
// host part of the target must be among the certificate's subjectAltName
// entries, a host name among the DNS entries, an address among the IP
// entries. The subject's common name is never consulted, so a certificate
// without a matching subjectAltName entry is refused. The chain, validity
// dates and key usage are verified by the TLS library before these checks.
#pragma once

#include <grpcpp/security/tls_certificate_verifier.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::pubsub {

// The host part of a "host:port" target: "[::1]:443" gives "::1",
// "broker:443" gives "broker", ":0" gives "". A target without a port is
// returned as it is (brackets removed).
std::string HostOfTarget(std::string_view target);

// Whether a certificate with these subjectAltName entries names `host`.
// An address (IPv4 or IPv6, in any text form inet_pton reads) matches an IP
// entry holding the same address and never a DNS entry. A host name matches
// a DNS entry equal to it, ignoring ASCII case and one trailing dot, or a
// wildcard entry "*.rest" whose "*" stands for exactly the first label of
// the name (a wildcard entry needs at least two labels after "*."); it never
// matches an IP entry. An empty host, and a host or an entry holding a NUL,
// match nothing: names are compared whole, byte for byte.
bool ServerNameMatches(std::string_view host, const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_names);

// A verifier for gRPC's TLS credentials that accepts a handshake only when
// the peer certificate's subjectAltName entries name `host`
// (ServerNameMatches). It runs after the TLS library has verified the chain.
std::shared_ptr<grpc::experimental::CertificateVerifier> SubjectAltNameVerifier(std::string host);

}  // namespace kelo::pubsub

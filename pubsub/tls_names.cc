/*
 * Decides whether a certificate's subjectAltName entries cover the host the client dialled.
 * SanVerifier holds one host and hands each handshake's DNS and IP entries to ServerNameMatches,
 * which first tests whether the host parses as an address. That answer picks the single list to
 * search, so an entry of one kind never stands in for the other. HostOfTarget is a separate,
 * earlier step: the verifier compares its host as given, and one still carrying ":443" would match
 * nothing.
 */
#include "pubsub/tls_names.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/error.h"

namespace kelo::pubsub {
namespace {

// An address in binary form: 4 bytes for IPv4, 16 for IPv6; empty when the
// text is not an address.
std::string ParseAddress(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};  // inet_pton would stop at it
  const std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

std::string_view WithoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Byte by byte over the whole of both (strncasecmp would stop at a NUL).
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool DnsEntryMatches(std::string_view entry, std::string_view name) {
  entry = WithoutTrailingDot(entry);
  if (entry.empty() || HoldsNul(entry)) return false;
  if (!entry.starts_with("*.")) return EqualIgnoringCase(entry, name);
  // "*.rest": the first label of the name is anything, the others are rest.
  const std::string_view rest = entry.substr(2);
  // "*.example.com" leaves "example.com" and goes on; "*.com" leaves "com", which has no dot, and
  // matches nothing.
  if (rest.find('.') == std::string_view::npos || rest.find('*') != std::string_view::npos) return false;
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  // For "*.example.com", the name "a.example.com" leaves "example.com" and matches, while
  // "a.b.example.com" leaves "b.example.com" and does not.
  return EqualIgnoringCase(name.substr(dot + 1), rest);
}

class SanVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit SanVerifier(std::string host) : host_(std::move(host)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    // Copied by length, not as C strings, so that a NUL inside an entry survives for the matching
    // to refuse.
    for (const auto& n : request->dns_names()) dns.emplace_back(n.data(), n.size());
    for (const auto& n : request->ip_names()) ips.emplace_back(n.data(), n.size());
    if (ServerNameMatches(host_, dns, ips)) {
      *sync_status = grpc::Status::OK;
    } else {
      *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                  "the server certificate has no subjectAltName entry for " +
                                      platform::Quote(host_));
    }
    return true;  // decided here and now
  }

  // Verify finishes before it returns, so no check is ever pending here.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const std::string host_;
};

}  // namespace

std::string HostOfTarget(std::string_view target) {
  if (target.starts_with("[")) {
    const size_t close = target.find(']');
    // In "[::1]:443" the bracket closes at 4, so three characters from 1 give "::1".
    if (close != std::string_view::npos) return std::string(target.substr(1, close - 1));
  }
  const size_t colon = target.rfind(':');
  // More than one colon without brackets: an IPv6 address without a port.
  if (colon == std::string_view::npos || target.find(':') != colon) return std::string(target);
  return std::string(target.substr(0, colon));
}

bool ServerNameMatches(std::string_view host, const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_names) {
  if (host.empty() || HoldsNul(host)) return false;
  const std::string address = ParseAddress(host);
  if (!address.empty()) {
    for (const auto& ip : ip_names) {
      // An entry that does not parse gives an empty string, which cannot equal the non-empty
      // address.
      if (ParseAddress(ip) == address) return true;
    }
    return false;
  }
  const std::string_view name = WithoutTrailingDot(host);
  for (const auto& entry : dns_names) {
    if (DnsEntryMatches(entry, name)) return true;
  }
  return false;
}

std::shared_ptr<grpc::experimental::CertificateVerifier> SubjectAltNameVerifier(std::string host) {
  return grpc::experimental::ExternalCertificateVerifier::Create<SanVerifier>(std::move(host));
}

}  // namespace kelo::pubsub

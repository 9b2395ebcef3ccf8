// Reading X.509 certificates out of PEM text: the one reader behind the
// agent's trust anchors, its client certificate chain and kelo-broker's
// client CA file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace kelo::rpc {

// The largest PEM file read (a CA bundle, a certificate chain, a key), in
// bytes: twenty times the size of a distribution's full bundle of public
// roots.
inline constexpr size_t kMaxPemFileBytes = 4 << 20;

// The certificates found in PEM text.
struct PemCertificates {
  // Every certificate, re-encoded as PEM, in the order of the text (so the
  // first is a chain's leaf).
  std::string pem;
  int count = 0;
  // The first certificate's subject, RFC 2253 form ("CN=host-1,O=Example");
  // empty when there is none.
  std::string first_subject;
};

// Walks every PEM block of `text` and keeps the X.509 certificates: blocks
// named CERTIFICATE without PEM headers whose contents parse. Blocks of any
// other kind (keys, text between blocks) and broken blocks are skipped, and
// the walk goes on past them.
PemCertificates ReadCertificates(std::string_view text);

// Why the certificate chain `cert_pem` and the private key `key_pem` cannot
// serve as a TLS identity: "no certificate in the certificate file" and "no
// unencrypted private key in the key file" (each adding, when the file
// holds the other kind, that the two look swapped), "the key does not match
// the certificate"; "" when they can.
std::string KeyPairProblem(std::string_view cert_pem, std::string_view key_pem);

// Reads a PEM file: only a regular file of at most kMaxPemFileBytes, opened
// without waiting (platform::ReadRegularFile's failures).
platform::FileContents ReadPemFile(const std::string& path);

}  // namespace kelo::rpc

// What kelo-bot checks of its configuration before it connects: at every
// start, and all of it under `-check`.
#pragma once

#include <string>
#include <vector>

#include "agent/config/config.h"
#include "platform/error.h"
#include "rpc/compression.h"

namespace kelo::cmd {

// The TLS files of `kelo_link_client`, as the broker client would read them:
// only one of cert_file and key_file set; the CA bundle (ca_file, else
// $SSL_CERT_FILE, else the system's) unreadable or without a certificate;
// the client pair unreadable, unsafe or not matching. One line each, the
// client's own text followed by the key that named the file, e.g.
//   credentials: failed to append certificates (no certificate in /etc/x/key.pem, kelo_link_client.ca_file)
std::vector<std::string> TlsFileProblems(const config::KeloLinkClient& settings);

// The compression `kelo_link_client.compression` names. Error, naming the
// key: `kelo_link_client.compression: unknown compression "zstd": use gzip,
// or leave it empty for none`.
platform::Result<rpc::Compression> LinkCompression(const config::KeloLinkClient& settings);

// Runs every check a start makes and does not connect: the values
// (config::ValueProblems), the TLS files, the compression, the uploader's
// settings, the state file and its folders (not locked: a running agent's
// file passes), and the journal source with its matches (opened and closed). Logs each problem on
// a line of its own, then "configuration OK" or "configuration has N
// problem(s)"; `warnings` (NewConfiguration's, already logged) count as
// problems. Returns the exit status: 0 or 2.
int CheckConfiguration(const config::Configuration& c, const std::vector<std::string>& warnings);

}  // namespace kelo::cmd

// The broker client's own certificate: a client certificate chain and its
// private key, read from two PEM files, checked, and kept up to date while the
// agent runs.
//
// Renewal. Certificates in a fleet are renewed daily or hourly, by a tool that
// writes new files over the old ones. The files are checked every
// kIdentityCheckInterval; a new pair that reads and matches is handed to
// gRPC's FileWatcherCertificateProvider, which picks it up within
// kProviderRefreshSeconds, so connections made from then on present it. The
// connection in use is never cut: it keeps the certificate it was made with
// until it ends for some other reason. A renewal that leaves the files
// unreadable or the key not matching the certificate (as between the writes of
// the two files) is logged once, and the last good pair stays in use until the
// files are right again.
//
// Why the provider is not pointed at the operator's files directly: it takes
// whatever the files hold at each refresh, so a pair caught half-written, or a
// key that does not match, would reach the TLS library, and every new
// connection would fail until the files were right again. Here the provider
// reads in-memory copies (memfd) of a pair already checked; each renewal
// replaces the copy as a whole, with a modification time of its own, so the
// provider's read either sees one generation or notices the change and reads
// again.
#pragma once

#include <grpcpp/security/tls_certificate_provider.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/error.h"

namespace kelo::pubsub {

// How often the certificate and key files are checked for a renewal.
inline constexpr std::chrono::seconds kIdentityCheckInterval{5};
// How often gRPC's provider reads the in-memory copy (cheap: no disk).
inline constexpr unsigned kProviderRefreshSeconds = 1;

// A checked pair, PEM, as handed to the TLS library.
struct ClientIdentity {
  std::string certificate_chain;  // every certificate of the file, leaf first
  std::string private_key;        // the key, unencrypted PKCS#8
  std::string subject;            // the leaf's subject, RFC 2253 form ("CN=host-1,O=Example")

  bool operator==(const ClientIdentity&) const = default;
};

// Reads and checks a client certificate and its key. Errors, each naming the
// file: "client certificate: open PATH: <system text>" (or read, "not a
// regular file", "larger than N bytes"), "client certificate PATH: no
// certificate in it", "private key: open PATH: ...", "private key PATH: no
// unencrypted private key in it", "private key PATH is open to other users
// (mode 0640): allow its owner only (chmod 600)", "private key PATH is owned
// by uid N, not by the agent's user (uid M) or root (chown it)" (mode and
// owner are those of the file read, a symlink's target), "private key PATH:
// folder DIR is owned by uid N, ..." or "...: folder DIR can be written by
// other users (mode 0777): ..." or "...: symbolic link LINK is owned by uid
// N, ..." (every folder along the key's path as given, and every link on the
// way, the key's own included, with the folders it leads to:
// platform::CheckFoldersAlong), "private key PATH does not match the client
// certificate CERT".
platform::Result<ClientIdentity> LoadClientIdentity(const std::string& cert_file, const std::string& key_file);

// Keeps the pair of `cert_file` and `key_file` current for a gRPC
// certificate provider (see the top of this file). Safe for concurrent use.
class IdentityWatcher {
 public:
  // Loads the pair (LoadClientIdentity's errors), sets up the in-memory
  // copies and the provider serving them and the trust anchors `roots_pem`,
  // and starts checking the files every `check_interval`.
  static platform::Result<std::unique_ptr<IdentityWatcher>> Start(
      const std::string& cert_file, const std::string& key_file, const std::string& roots_pem,
      std::chrono::milliseconds check_interval = kIdentityCheckInterval);
  // Stops the checks (the thread ends with its stop token).
  ~IdentityWatcher() = default;
  IdentityWatcher(const IdentityWatcher&) = delete;
  IdentityWatcher& operator=(const IdentityWatcher&) = delete;

  // The provider for TlsChannelCredentialsOptions: serves the roots and the
  // last good pair. It may outlive this object (gRPC holds it as long as the
  // channel); the in-memory copies it reads are therefore never closed.
  std::shared_ptr<grpc::experimental::CertificateProviderInterface> provider() const { return provider_; }

  // The subject of the pair handed to the provider last.
  std::string subject() const;

  // Checks the files once, now (what the thread does every interval): hands
  // over a new good pair, logs a bad one. Returns whether a new pair was
  // handed over.
  bool CheckNow();

 private:
  IdentityWatcher(std::string cert_file, std::string key_file, ClientIdentity first, int identity_fd);

  const std::string cert_file_;
  const std::string key_file_;
  // The in-memory file the provider reads the pair from: a fixed descriptor
  // number, pointed at a fresh copy on each renewal.
  const int identity_fd_;
  std::shared_ptr<grpc::experimental::CertificateProviderInterface> provider_;

  mutable std::mutex mu_;
  ClientIdentity current_;      // guarded by mu_
  long generation_ = 1;         // guarded by mu_; the copy's modification time, in seconds
  std::string last_problem_;    // guarded by mu_; logged already, not again until it changes
  std::jthread thread_;  // last: it stops and joins before the rest goes
};

}  // namespace kelo::pubsub

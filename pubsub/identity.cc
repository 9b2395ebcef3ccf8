#include "pubsub/identity.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/log.h"
#include "rpc/pem.h"

namespace kelo::pubsub {

using rpc::PemCertificates;
using rpc::ReadCertificates;
using rpc::ReadPemFile;
namespace {

std::string Shown(const std::string& path) { return platform::EscapeUnprintable(path); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Never asks for a passphrase (the default callback would prompt on the
// terminal): an encrypted key simply does not load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The first certificate of `pem` (clean PEM, as ReadCertificates makes it),
// owned by the caller; null when there is none.
X509* FirstCertificate(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = in != nullptr ? PEM_read_bio_X509(in, nullptr, NoPassphrase, nullptr) : nullptr;
  ERR_clear_error();
  BIO_free(in);
  return cert;
}

// A new in-memory file holding `content`, its modification time set to
// `generation` seconds; -1 on failure.
int MemoryCopy(const std::string& content, long generation) {
  const int fd = memfd_create("kelo-bot-client-identity", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  const timespec times[2] = {{generation, 0}, {generation, 0}};
  if (futimens(fd, times) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// What the provider reads: the key first, then the chain. The TLS library
// takes the first key block for the key and the certificates for the chain.
std::string IdentityFile(const ClientIdentity& id) { return id.private_key + id.certificate_chain; }

}  // namespace

platform::Result<ClientIdentity> LoadClientIdentity(const std::string& cert_file, const std::string& key_file) {
  const platform::FileContents cert = ReadPemFile(cert_file);
  if (!cert.ok()) return platform::Error("client certificate: " + cert.failure->Text(Shown(cert_file)));
  const platform::FileContents key = ReadPemFile(key_file);
  if (!key.ok()) return platform::Error("private key: " + key.failure->Text(Shown(key_file)));
  // Judged on the file that was read (its descriptor), not on whatever the
  // path names a moment later. Group or other permission bits: someone
  // besides the owner (and root) could read the key, or replace it. Another
  // owner: that user could write a key of their choosing, and renewal would
  // pick it up.
  if ((key.mode & 077) != 0) {
    return platform::Error(platform::Sprintf(
        "private key %s is open to other users (mode %04o): allow its owner only (chmod 600)",
        Shown(key_file).c_str(), static_cast<unsigned>(key.mode)));
  }
  if (key.owner != 0 && key.owner != geteuid()) {
    return platform::Error(platform::Sprintf(
        "private key %s is owned by uid %u, not by the agent's user (uid %u) or root (chown it)",
        Shown(key_file).c_str(), static_cast<unsigned>(key.owner), static_cast<unsigned>(geteuid())));
  }
  // Whoever can rename or replace entries of a folder on the way to the key
  // (or re-point a link there) can swap the pair for one of their choosing,
  // another root-owned one included, which renewal would then present.
  if (const auto bad = platform::CheckFoldersAlong(key_file, /*follow_last=*/true)) {
    return platform::Error("private key " + Shown(key_file) + ": " + bad->why);
  }

  ClientIdentity id;
  PemCertificates chain = ReadCertificates(cert.data);
  X509* leaf = chain.count > 0 ? FirstCertificate(chain.pem) : nullptr;
  if (leaf == nullptr) return platform::Error("client certificate " + Shown(cert_file) + ": no certificate in it");
  id.certificate_chain = std::move(chain.pem);
  id.subject = std::move(chain.first_subject);

  BIO* in = BIO_new_mem_buf(key.data.data(), static_cast<int>(key.data.size()));
  EVP_PKEY* pkey = in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, NoPassphrase, nullptr) : nullptr;
  BIO_free(in);
  ERR_clear_error();
  if (pkey == nullptr) {
    X509_free(leaf);
    return platform::Error("private key " + Shown(key_file) + ": no unencrypted private key in it");
  }
  const bool match = X509_check_private_key(leaf, pkey) == 1;
  ERR_clear_error();
  X509_free(leaf);
  if (match) {
    BIO* out = BIO_new(BIO_s_mem());
    if (out != nullptr && PEM_write_bio_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      id.private_key = BioText(out);
    }
    BIO_free(out);
  }
  EVP_PKEY_free(pkey);
  if (!match) {
    return platform::Error("private key " + Shown(key_file) + " does not match the client certificate " +
                           Shown(cert_file));
  }
  if (id.private_key.empty()) return platform::Error("private key " + Shown(key_file) + ": cannot be encoded");
  return id;
}

platform::Result<std::unique_ptr<IdentityWatcher>> IdentityWatcher::Start(const std::string& cert_file,
                                                                           const std::string& key_file,
                                                                           const std::string& roots_pem,
                                                                           std::chrono::milliseconds check_interval) {
  auto first = LoadClientIdentity(cert_file, key_file);
  if (!first.ok()) return first.error();
  const int roots_fd = MemoryCopy(roots_pem, 1);
  const int identity_fd = MemoryCopy(IdentityFile(first.value()), 1);
  if (roots_fd < 0 || identity_fd < 0) {
    const std::string why = std::strerror(errno);
    if (roots_fd >= 0) close(roots_fd);
    if (identity_fd >= 0) close(identity_fd);
    return platform::Error("cannot hold the client certificate in memory: " + why);
  }
  // The provider reads the copies through /proc; without it every
  // connection would fail later, with no word at start-up.
  if (const platform::FileContents probe = ReadPemFile(FdPath(identity_fd));
      !probe.ok() || probe.data != IdentityFile(first.value())) {
    close(roots_fd);
    close(identity_fd);
    const std::string why =
        probe.ok() ? std::string("/proc/self/fd gives other data") : probe.failure->Text(FdPath(identity_fd));
    return platform::Error("cannot hold the client certificate in memory: " + why);
  }
  std::unique_ptr<IdentityWatcher> w(new IdentityWatcher(cert_file, key_file, std::move(first).value(), identity_fd));
  // The provider reads the copies once here and then every
  // kProviderRefreshSeconds, on a thread of its own.
  w->provider_ = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
      FdPath(identity_fd), FdPath(identity_fd), FdPath(roots_fd), kProviderRefreshSeconds);
  w->thread_ = std::jthread([raw = w.get(), check_interval](std::stop_token stop) {
    while (platform::SleepFor(check_interval, stop)) (void)raw->CheckNow();
  });
  return w;
}

IdentityWatcher::IdentityWatcher(std::string cert_file, std::string key_file, ClientIdentity first, int identity_fd)
    : cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      identity_fd_(identity_fd),
      current_(std::move(first)) {}

std::string IdentityWatcher::subject() const {
  std::lock_guard lock(mu_);
  return current_.subject;
}

bool IdentityWatcher::CheckNow() {
  auto loaded = LoadClientIdentity(cert_file_, key_file_);
  std::lock_guard lock(mu_);
  if (!loaded.ok()) {
    if (loaded.error().text() != last_problem_) {
      last_problem_ = loaded.error().text();
      platform::Logf("client certificate not renewed: %s; still presenting %s", last_problem_.c_str(),
                     platform::Quote(current_.subject).c_str());
    }
    return false;
  }
  last_problem_.clear();
  if (loaded.value() == current_) return false;
  // A fresh copy, made whole before the fixed descriptor is pointed at it;
  // its own modification time tells the provider's read that it changed.
  const int fd = MemoryCopy(IdentityFile(loaded.value()), generation_ + 1);
  if (fd < 0 || dup3(fd, identity_fd_, O_CLOEXEC) < 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) close(fd);
    platform::Logf("client certificate not renewed: cannot hold it in memory: %s", why.c_str());
    return false;
  }
  close(fd);
  ++generation_;
  current_ = std::move(loaded).value();
  platform::Logf("client certificate renewed: presenting %s from %s to new connections",
                 platform::Quote(current_.subject).c_str(), Shown(cert_file_).c_str());
  return true;
}

}  // namespace kelo::pubsub

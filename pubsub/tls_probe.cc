#include "pubsub/tls_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "pubsub/tls_names.h"

namespace kelo::pubsub {
namespace {

int NoPassphrase(char*, int, int, void*) { return -1; }

// Shuts the probe's socket down when a stop is requested, which ends a
// connect, a read or a write under way on it at once. The probe's own
// thread sets and clears the socket; the stop may come from any thread.
class SocketStop {
 public:
  explicit SocketStop(std::stop_token stop) : on_stop_(std::move(stop), Shut{this}) {}
  SocketStop(const SocketStop&) = delete;
  SocketStop& operator=(const SocketStop&) = delete;

  // The socket to shut down from now on (at once when the stop came
  // already); false when it did.
  bool Watch(int fd) {
    std::lock_guard lock(m_);
    fd_ = fd;
    if (stopped_) (void)shutdown(fd, SHUT_RDWR);
    return !stopped_;
  }
  // Before the socket is closed: it is not shut down from now on.
  void Unwatch() {
    std::lock_guard lock(m_);
    fd_ = -1;
  }

 private:
  struct Shut {
    SocketStop* self;
    void operator()() const {
      std::lock_guard lock(self->m_);
      self->stopped_ = true;
      if (self->fd_ >= 0) (void)shutdown(self->fd_, SHUT_RDWR);
    }
  };

  std::mutex m_;
  int fd_ = -1;           // guarded by m_
  bool stopped_ = false;  // guarded by m_
  // Last: it may run Shut as it is made, and must be gone before the rest.
  std::stop_callback<Shut> on_stop_;
};

// Closes `fd` once `stop` no longer watches it.
void CloseWatched(SocketStop& stop, int fd) {
  stop.Unwatch();
  close(fd);
}

// A TCP connection to `host`:`port` within `timeout`, blocking afterwards
// with that timeout on every read and write, and watched by `stop`; -1 when
// none can be made or the stop came.
int Dial(const std::string& host, const std::string& port, std::chrono::milliseconds timeout, SocketStop& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    if (!stop.Watch(fd)) {
      CloseWatched(stop, fd);
      fd = -1;
      break;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // A shutdown by the stop ends the wait too, with an error.
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        CloseWatched(stop, fd);
        fd = -1;
      }
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Every certificate of `pem`, in order; the caller frees them.
std::vector<X509*> Certificates(const std::string& pem) {
  std::vector<X509*> out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (in != nullptr) {
    X509* c = PEM_read_bio_X509(in, nullptr, NoPassphrase, nullptr);
    if (c == nullptr) break;
    out.push_back(c);
  }
  BIO_free(in);
  ERR_clear_error();
  return out;
}

// What the reason of the TLS library's last error says of who refused what.
std::string Classify(unsigned long err, bool presented) {
  const int reason = ERR_GET_REASON(err);
  switch (reason) {
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      return "the broker refused this side's client certificate: it is not signed by a CA the broker trusts "
             "(alert unknown ca)";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
      return std::string("the broker refused this side's client certificate: ") + ERR_reason_error_string(err);
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "the broker requires a client certificate, and this side presents none";
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      if (!presented) return "the broker requires a client certificate, and this side presents none";
      break;
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
      return "protocol mismatch: the server does not speak TLS (a plain HTTP/2 or other service?)";
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
      return "protocol mismatch: the broker and this side have no TLS version in common";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return "protocol mismatch: the server closed the connection in the middle of the TLS handshake (not a TLS "
             "server?)";
    case SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL:
      return "protocol mismatch: the broker offers no HTTP/2 (ALPN h2): not a gRPC server?";
    default:
      break;
  }
  const char* text = ERR_reason_error_string(err);
  return std::string("TLS handshake failed: ") + (text != nullptr ? text : "unknown reason");
}

// The subjectAltName entries of `cert`: DNS names and addresses as text.
void SubjectAltNames(X509* cert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text, sizeof text)) {
        ips.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
}

std::string ProbeTlsBlocked(const std::string& target, const std::string& roots_pem, const std::string& cert_pem,
                            const std::string& key_pem, std::chrono::milliseconds timeout, std::stop_token stop);

}  // namespace

std::string ProbeTls(const std::string& target, const std::string& roots_pem, const std::string& cert_pem,
                     const std::string& key_pem, std::chrono::milliseconds timeout, std::stop_token stop) {
  // A write to a connection the broker closed raises SIGPIPE, which ends a
  // process that does not ignore it: blocked on this thread for the probe,
  // and a pending one taken before the mask is restored.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  std::string result = ProbeTlsBlocked(target, roots_pem, cert_pem, key_pem, timeout, std::move(stop));
  const timespec now{0, 0};
  while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

namespace {

std::string ProbeTlsBlocked(const std::string& target, const std::string& roots_pem, const std::string& cert_pem,
                            const std::string& key_pem, std::chrono::milliseconds timeout, std::stop_token stop) {
  const std::string host = HostOfTarget(target);
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return "";
  SocketStop socket_stop(stop);
  const int fd = Dial(host, target.substr(colon + 1), timeout, socket_stop);
  if (fd < 0) return "";

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  std::string result;
  const auto done = [&] {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    CloseWatched(socket_stop, fd);
    ERR_clear_error();
    // What a probe cut short by the stop found is not the broker's doing.
    if (stop.stop_requested()) result.clear();
    return result;
  };
  if (ssl == nullptr) return done();

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* root : Certificates(roots_pem)) {
    (void)X509_STORE_add_cert(store, root);
    X509_free(root);
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  const bool presented = !cert_pem.empty() && !key_pem.empty();
  if (presented) {
    std::vector<X509*> chain = Certificates(cert_pem);
    BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, NoPassphrase, nullptr) : nullptr;
    BIO_free(in);
    if (!chain.empty() && key != nullptr) {
      (void)SSL_use_certificate(ssl, chain[0]);
      for (size_t i = 1; i < chain.size(); ++i) (void)SSL_add1_chain_cert(ssl, chain[i]);
      (void)SSL_use_PrivateKey(ssl, key);
    }
    EVP_PKEY_free(key);
    for (X509* c : chain) X509_free(c);
  }
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  (void)SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  in6_addr any;
  if (!host.empty() && inet_pton(AF_INET, host.c_str(), &any) != 1 && inet_pton(AF_INET6, host.c_str(), &any) != 1) {
    (void)SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  ERR_clear_error();
  SSL_set_fd(ssl, fd);

  if (SSL_connect(ssl) != 1) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      result = std::string("this side refused the broker's certificate: ") + X509_verify_cert_error_string(verify) +
               " (not signed by a CA of the bundle given?)";
    } else if (const unsigned long err = ERR_peek_last_error(); err != 0) {
      result = Classify(err, presented);
    }
    return done();
  }
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  if (proto_len != 2 || proto[0] != 'h' || proto[1] != '2') {
    result = "protocol mismatch: the broker offers no HTTP/2 (ALPN h2): not a gRPC server?";
    return done();
  }
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    std::vector<std::string> dns, ips;
    SubjectAltNames(peer, dns, ips);
    X509_free(peer);
    if (!ServerNameMatches(host, dns, ips)) {
      std::string names;
      for (const auto* list : {&dns, &ips}) {
        for (const std::string& n : *list) names += (names.empty() ? "" : ", ") + platform::Quote(n);
      }
      result = "name mismatch: the broker's certificate has no subjectAltName entry for " + platform::Quote(host) +
               " (it names " + (names.empty() ? std::string("none") : names) + ")";
      return done();
    }
  }
  // The HTTP/2 preface and an empty SETTINGS frame; a broker that refuses
  // the client's certificate answers with an alert instead of its settings.
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  char buf[64];
  errno = 0;
  int r = SSL_write(ssl, kPreface, sizeof kPreface - 1);
  if (r > 0) r = SSL_read(ssl, buf, sizeof buf);
  if (r <= 0) {
    const int saved = errno;
    const int kind = SSL_get_error(ssl, r);
    const unsigned long err = ERR_peek_last_error();
    const bool closed = kind == SSL_ERROR_ZERO_RETURN ||
                        (kind == SSL_ERROR_SYSCALL && saved != EAGAIN && saved != EWOULDBLOCK) ||
                        (kind == SSL_ERROR_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (closed) {
      // A gRPC broker checks the client's certificate once the TLS 1.3
      // handshake is done and, refusing it, closes without an alert.
      result = presented ? "the broker closed the connection once the handshake was done: it refused this side's "
                           "client certificate (not signed by a CA it trusts, its -client-ca?)"
                         : "the broker closed the connection once the handshake was done: it wants a client "
                           "certificate, and this side presents none";
    } else if (kind == SSL_ERROR_SSL && err != 0) {
      result = Classify(err, presented);
    }
  }
  return done();
}

}  // namespace
}  // namespace kelo::pubsub

/*
 * Reduces PEM text to its certificates, each decoded and encoded afresh, so keys and stray text
 * between blocks are dropped. ReadCertificates takes blocks from one memory BIO and gathers the
 * results in another, which BioText copies out before it is freed. Blocks that do not decode are
 * skipped without an error, leaving a zero count when nothing was usable.
 */
#include "pubsub/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

namespace kelo::pubsub {
namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string SubjectOf(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return {};
  X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  std::string text = BioText(out);
  BIO_free(out);
  return text;
}

}  // namespace

PemCertificates ReadCertificates(std::string_view text) {
  PemCertificates found;
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return found;
  }
  for (;;) {
    const size_t before = BIO_ctrl_pending(in);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &der, &len) != 1) {
      // Either no further block, or a broken one; go on past a broken block
      // as long as the reader made progress.
      ERR_clear_error();
      // With 900 bytes pending before and 400 after, the loop goes on; 400 both times, or 0 after,
      // ends it.
      const size_t after = BIO_ctrl_pending(in);
      if (after == 0 || after == before) break;
      continue;
    }
    // A certificate block has no PEM headers, as in every TLS library's
    // bundle reader.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0') {
      // d2i_X509 advances the pointer it is given, so it gets a copy and der keeps the address to
      // free.
      const unsigned char* p = der;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr && PEM_write_bio_X509(out, cert) == 1) {
        // Only certificates written to out count: for an undecodable block, then A and B, count is
        // 2 and the subject A's.
        if (found.count++ == 0) found.first_subject = SubjectOf(cert);
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  found.pem = BioText(out);
  BIO_free(in);
  BIO_free(out);
  return found;
}

platform::FileContents ReadPemFile(const std::string& path) { return platform::ReadRegularFile(path, kMaxPemFileBytes); }

}  // namespace kelo::pubsub

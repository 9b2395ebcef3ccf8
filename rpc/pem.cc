/*
 * Picks the certificates out of PEM text and judges whether a certificate chain and a private key
 * fit together, with OpenSSL parsing from in-memory BIOs. KeyPairProblem takes its leaf from the
 * same walk that ReadCertificates does for a bundle, so both agree on what counts as a
 * certificate. OpenSSL objects are freed by hand here.
 */
#include "rpc/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

namespace kelo::rpc {
namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer belongs to the BIO, so the text is copied out before the caller frees it.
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

// Returning -1 makes an encrypted block fail to load; with no callback at all, OpenSSL would by
// default prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The first certificate of `pem`, owned by the caller; null when none.
X509* FirstX509(std::string_view pem) {
  const PemCertificates chain = ReadCertificates(pem);
  if (chain.count == 0) return nullptr;
  // Parses the re-encoded text, not the input, so keys and broken blocks ahead of the leaf are
  // already gone.
  BIO* in = BIO_new_mem_buf(chain.pem.data(), static_cast<int>(chain.pem.size()));
  X509* cert = in != nullptr ? PEM_read_bio_X509(in, nullptr, NoPassphrase, nullptr) : nullptr;
  BIO_free(in);
  ERR_clear_error();
  return cert;
}

}  // namespace

std::string KeyPairProblem(std::string_view cert_pem, std::string_view key_pem) {
  X509* leaf = FirstX509(cert_pem);
  if (leaf == nullptr) {
    return cert_pem.find("PRIVATE KEY-----") != std::string_view::npos
               ? "no certificate in the certificate file, which holds a private key (the two swapped?)"
               : "no certificate in the certificate file";
  }
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* pkey = in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, NoPassphrase, nullptr) : nullptr;
  BIO_free(in);
  // Entries left on this thread's error queue could be taken for the failure of a later OpenSSL
  // call.
  ERR_clear_error();
  std::string problem;
  if (pkey == nullptr) {
    problem = ReadCertificates(key_pem).count > 0
                  ? "no unencrypted private key in the key file, which holds a certificate (the two swapped?)"
                  : "no unencrypted private key in the key file";
  } else if (X509_check_private_key(leaf, pkey) != 1) {
    problem = "the key does not match the certificate";
  }
  ERR_clear_error();
  EVP_PKEY_free(pkey);
  X509_free(leaf);
  return problem;
}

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
      const size_t after = BIO_ctrl_pending(in);
      if (after == 0 || after == before) break;
      continue;
    }
    // A certificate block has no PEM headers, as in every TLS library's
    // bundle reader.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0') {
      // d2i_X509 advances the pointer it is given, so it gets a copy and der still points at the
      // start of the buffer to free.
      const unsigned char* p = der;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr && PEM_write_bio_X509(out, cert) == 1) {
        // Counted only once written to out, so count and pem agree. The post-increment yields 0
        // for the first certificate alone.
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

}  // namespace kelo::rpc

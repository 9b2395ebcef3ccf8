/*
 * Runs ReadCertificates over a table of PEM texts and compares the count, the first subject and
 * the re-encoded text. The valid blocks come from the shared fixture files, and two variants are
 * made here, one with bad contents and one with PEM headers. The output is compared byte for byte,
 * so the fixture's certificates must be laid out as OpenSSL writes them.
 */
#include "rpc/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/tls_fixture.h"

namespace kelo::rpc {
namespace {

// One walk for every PEM file the programs read: the certificates in order
// (the first one's subject named), everything else skipped, and the walk
// going on past what it skips.
TEST(ReadCertificatesTest, KeepsEveryCertificateInOrderAndSkipsTheRest) {
  const testsupport::TestCerts& certs = testsupport::SharedTestCerts();
  ASSERT_TRUE(certs.ok());
  const std::string ca = testsupport::ReadFile(certs.ca_pem());
  const std::string server = testsupport::ReadFile(certs.server_pem());
  const std::string key = testsupport::ReadFile(certs.server_key());
  // The BEGIN and END lines are well formed, so what fails here is parsing the contents as a
  // certificate.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string with_headers = ca;
  // Goes in right after the BEGIN line, where PEM headers belong; the blank line ends them.
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  struct Case {
    const char* name;
    std::string text;
    int count;
    std::string first_subject;
    std::vector<std::string> kept;  // in this order
  };
  const Case cases[] = {
      {"nothing", "", 0, "", {}},
      {"text only", "not a certificate\n", 0, "", {}},
      {"a key only", key, 0, "", {}},
      {"a broken certificate only", broken, 0, "", {}},
      {"a chain, leaf first", server + ca, 2, "CN=localhost", {server, ca}},
      {"a key before the chain", key + server + ca, 2, "CN=localhost", {server, ca}},
      {"a broken block inside a chain", server + broken + ca, 2, "CN=localhost", {server, ca}},
      {"a certificate block with PEM headers", with_headers + server, 1, "CN=localhost", {server}},
      {"text around the blocks", "# roots\n" + ca + "trailing words\n", 1, "CN=kelo test CA", {ca}},
  };
  for (const Case& c : cases) {
    const PemCertificates got = ReadCertificates(c.text);
    EXPECT_EQ(got.count, c.count) << c.name;
    EXPECT_EQ(got.first_subject, c.first_subject) << c.name;
    std::string want;
    for (const std::string& pem : c.kept) want += pem;
    EXPECT_EQ(got.pem, want) << c.name;
  }
}

}  // namespace
}  // namespace kelo::rpc

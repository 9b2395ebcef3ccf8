#include "internal/clients/clients.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "internal/config/config.h"
#include "testsupport/tls_fixture.h"

namespace kelo::clients {
namespace {

using std::chrono::milliseconds;

// Points the process at a bundle through SSL_CERT_FILE, as an operator would,
// and restores the environment and the configuration afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = getenv("SSL_CERT_FILE")) saved_ = v;
    ASSERT_TRUE(certs_->ok());
    setenv("SSL_CERT_FILE", certs_->ca_pem().c_str(), 1);
    config::Config = config::Configuration{};
  }
  void TearDown() override {
    if (saved_) {
      setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    config::Config = config::Configuration{};
  }

  const testsupport::TestCerts* const certs_ = &testsupport::SharedTestCerts();
  std::optional<std::string> saved_;
};

TEST_F(RegistryTest, ConnectsToTheConfiguredBrokerAndClosesAtShutdown) {
  testsupport::InProcessBroker broker(certs_->server_pem(), certs_->server_key());
  config::Config.KeloLinkClient.Host = "localhost";
  config::Config.KeloLinkClient.Port = broker.port();

  ASSERT_FALSE(initKeloLinkClient());
  pubsub::Client* c = BrokerClient();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->target(), "localhost:" + std::to_string(broker.port()));
  EXPECT_TRUE(c->Topics().empty());
  grpc::Status st = c->Publish(testsupport::MakeMessage("logs", "{}"));
  EXPECT_TRUE(st.ok()) << pubsub::StatusText(st);
  ASSERT_TRUE(broker.WaitForCount(1, milliseconds(2000)));

  EXPECT_FALSE(DestoryClients());
  EXPECT_EQ(BrokerClient(), c);  // closed, not replaced
  EXPECT_EQ(c->Publish(testsupport::MakeMessage("logs", "late")).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(broker.Received().size(), 1u);
}

TEST_F(RegistryTest, TargetIsHostColonPortAsConfigured) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  };
  // Connecting does not reach out: the channel stays idle until a call.
  const Case cases[] = {{"broker.example.invalid", 443, "broker.example.invalid:443"},
                        {"", 0, ":0"}};
  for (const auto& c : cases) {
    config::Config.KeloLinkClient.Host = c.host;
    config::Config.KeloLinkClient.Port = c.port;
    EXPECT_FALSE(initKeloLinkClient()) << c.want;
    ASSERT_NE(BrokerClient(), nullptr);
    EXPECT_EQ(BrokerClient()->target(), c.want);
  }
}

TEST_F(RegistryTest, AbsentBrokerSectionStartsAndEveryPublishFails) {
  ASSERT_FALSE(initKeloLinkClient());
  for (int i = 0; i < 2; ++i) {
    grpc::Status st = BrokerClient()->Publish(testsupport::MakeMessage("logs", "x"));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << pubsub::StatusText(st);
  }
  EXPECT_FALSE(DestoryClients());
}

TEST_F(RegistryTest, BundleFailureFailsStartUpButLeavesTheClientInPlace) {
  testsupport::TempDir dir;
  const std::string junk = dir.WriteFile("junk.pem", "-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n");
  setenv("SSL_CERT_FILE", junk.c_str(), 1);
  config::Config.KeloLinkClient.Host = "localhost";
  config::Config.KeloLinkClient.Port = 443;

  platform::Error err = initKeloLinkClient();
  EXPECT_EQ(err.text(), "credentials: failed to append certificates");
  ASSERT_NE(BrokerClient(), nullptr);
  EXPECT_EQ(BrokerClient()->target(), "localhost:443");
  EXPECT_FALSE(BrokerClient()->connected());
  EXPECT_FALSE(DestoryClients());  // nothing to close, still a success
}

}  // namespace
}  // namespace kelo::clients

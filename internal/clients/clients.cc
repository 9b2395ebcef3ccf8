#include "internal/clients/clients.h"

#include "internal/config/config.h"

namespace kelo::clients {
namespace {

// Written by initKeloLinkClient during start-up only; read afterwards. A
// second call replaces (and deletes) it; the last one is never destroyed:
// tasks still running while the process exits must not see it go.
pubsub::Client* brokerClient = nullptr;

}  // namespace

pubsub::Client* BrokerClient() { return brokerClient; }

platform::Error initKeloLinkClient() {
  // Start-up calls this once. A second call (tests make several) replaces the
  // client, and the one replaced would otherwise be lost for good.
  delete brokerClient;
  const config::KeloLinkClient& settings = config::Config.KeloLinkClient;
  pubsub::ClientOptions options;
  options.bundle_file = settings.CaFile;
  options.cert_file = settings.CertFile;
  options.key_file = settings.KeyFile;
  brokerClient = new pubsub::Client(settings.BrokerAddress(), options);
  if (settings.CertFile.empty() != settings.KeyFile.empty()) {
    return platform::Error(settings.CertFile.empty()
                               ? "kelo_link_client.key_file is set but kelo_link_client.cert_file is not: "
                                 "a client certificate needs both"
                               : "kelo_link_client.cert_file is set but kelo_link_client.key_file is not: "
                                 "a client certificate needs both");
  }
  return brokerClient->Connect();
}

platform::Error DestoryClients() {
  if (brokerClient && brokerClient->connected()) (void)brokerClient->Disconnect();
  return platform::Error();
}

}  // namespace kelo::clients

// The client registry: the one process-wide broker client (the brokerClient),
// created and connected at start-up from the configuration and closed at
// shutdown.
//
// The main routine calls initKeloLinkClient() once, before starting any task
// that reads the brokerClient, and DestoryClients() at shutdown; other tasks
// only read it through BrokerClient().
#pragma once

#include "platform/error.h"
#include "pubsub/client.h"

namespace kelo::clients {

// The brokerClient; null before initKeloLinkClient(). It lives until the
// process exits.
pubsub::Client* BrokerClient();

// Builds the brokerClient for config::Config's broker address
// (KeloLinkClient::BrokerAddress(), "host:port"), trusting `ca_file` (empty:
// $SSL_CERT_FILE, else the system's bundle) and presenting the client
// certificate of `cert_file` and `key_file` when they are set, stores it, then
// connects it. The client is stored before connecting, so it exists even when
// Connect fails; Connect's error is returned unchanged (a bundle that cannot
// be read or holds no certificate, a client certificate or key that cannot be
// used). Only one of `cert_file` and `key_file` set is an error naming both
// keys. An unreachable broker is not an error: the connection is made in the
// background.
platform::Error initKeloLinkClient();

// Closes the brokerClient's connection, if it has one: calls in flight and
// later calls fail with CANCELLED "grpc: the client connection is closing".
// Always reports success.
platform::Error DestoryClients();

}  // namespace kelo::clients

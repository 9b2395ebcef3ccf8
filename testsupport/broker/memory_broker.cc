/*
 * Runs the kelo broker's three gRPC services inside the test process, over TLS on a loopback port,
 * from construction to destruction.
 */
#include "testsupport/broker/memory_broker.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>

#include "broker/memory/broker.h"
#include "rpc/server_options.h"
#include "testsupport/process.h"

namespace kelo::testsupport {

using namespace std::chrono_literals;

// Members are initialised in declaration order: metrics must stand before broker, and broker
// before the two services built on it.
struct MemoryBroker::Services {
  Services() : broker(broker::Options{}, metrics), streams(broker), receivers(broker) {}
  broker::Metrics metrics;
  broker::Broker broker;
  broker::BrokerStreams streams;
  broker::BrokerReceivers receivers;
};

MemoryBroker::MemoryBroker(TestCerts& certs, bool takes_gzip) : services_(std::make_unique<Services>()) {
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({ReadFile(certs.server_key()), ReadFile(certs.server_pem())});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; port_ gets the number only once BuildAndStart has bound it.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
  builder.RegisterService(&services_->broker);
  builder.RegisterService(&services_->streams);
  builder.RegisterService(&services_->receivers);
  // gRPC then answers a gzip-compressed call with UNIMPLEMENTED.
  if (!takes_gzip) builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  rpc::PermitClientPings(builder);
  server_ = builder.BuildAndStart();
}

MemoryBroker::~MemoryBroker() {
  services_->broker.Stop();
  // Null when BuildAndStart failed; otherwise calls still running after 500 ms are cancelled.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + 500ms);
}

}  // namespace kelo::testsupport

// One backend of kelo-broker, as its main sees it whatever the backend: the
// in memory broker (broker.h) or the gateway into NATS JetStream
// (nats_gateway.h). It owns its part of the three services and what they
// share, and is stopped once, before the gRPC server shuts down. Safe for
// concurrent use by gRPC's threads and the diagnostics pages.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "broker/metrics.h"

namespace kelo::broker {

class Backend {
 public:
  virtual ~Backend() = default;

  // The services to register with the gRPC server (publish, publish stream,
  // subscribe and receive); they live as long as the backend.
  virtual std::vector<grpc::Service*> Services() = 0;
  // Subscribe and Receive streams open now.
  virtual size_t subscriptions() = 0;
  // The gateway's figures of its link to NATS; none in memory.
  virtual std::optional<LinkFigures> link() const { return std::nullopt; }
  // Whether a line is logged per message (else the summary line tells).
  virtual bool log_messages() const = 0;

  // Answers what is due and ends every stream with UNAVAILABLE ("broker is
  // shutting down"), refusing new ones; call before shutting the server
  // down.
  virtual void Stop() = 0;
  // Once the server is gone: what is still on its way out (the gateway's
  // last acknowledgements to JetStream) gets there, waiting at most `ms`
  // milliseconds.
  virtual void Flush(int64_t ms) { (void)ms; }
};

}  // namespace kelo::broker

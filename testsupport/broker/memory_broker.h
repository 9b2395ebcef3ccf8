// The in-memory broker's three services in this process over TLS, for tests
// of a client that need a peer they can shape (here: one that refuses gzip),
// so that the client's tests include nothing of the broker themselves.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "testsupport/tls_fixture.h"

namespace kelo::testsupport {

// A peer that speaks the documented services, with gzip taken (gRPC's
// default) or disabled: then it refuses compressed messages.
class MemoryBroker {
 public:
  MemoryBroker(TestCerts& certs, bool takes_gzip);
  ~MemoryBroker();
  MemoryBroker(const MemoryBroker&) = delete;
  MemoryBroker& operator=(const MemoryBroker&) = delete;

  std::string target() const { return "localhost:" + std::to_string(port_); }
  bool ok() const { return server_ && port_ > 0; }

 private:
  struct Services;
  std::unique_ptr<Services> services_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace kelo::testsupport

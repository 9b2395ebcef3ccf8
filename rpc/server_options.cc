#include "rpc/server_options.h"

#include "protocol/protocol.h"
#include "rpc/compression.h"

namespace kelo::rpc {

void PermitClientPings(grpc::ServerBuilder& builder) {
  // gRPC servers allow one ping per five minutes while they send no data,
  // and close the connection with GOAWAY "too_many_pings" after the third
  // ping that comes sooner: a client waiting for a slow answer would lose
  // its call to its own keepalive.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(kMinPingInterval.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
}

void CompressAsAsked(grpc::ServerContextBase& ctx) {
  const auto& md = ctx.client_metadata();
  const auto it = md.find(protocol::kCompressionMetadataKey);
  if (it == md.end()) return;
  const auto asked = ParseCompression(std::string_view(it->second.data(), it->second.size()));
  if (asked.ok() && asked.value() != Compression::kNone) ctx.set_compression_algorithm(GrpcAlgorithm(asked.value()));
}

}  // namespace kelo::rpc

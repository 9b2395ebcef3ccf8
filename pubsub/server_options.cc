#include "pubsub/server_options.h"

namespace kelo::pubsub {

void PermitClientPings(grpc::ServerBuilder& builder) {
  // gRPC servers allow one ping per five minutes while they send no data,
  // and close the connection with GOAWAY "too_many_pings" after the third
  // ping that comes sooner: a client waiting for a slow answer would lose
  // its call to its own keepalive.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(kMinPingInterval.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
}

}  // namespace kelo::pubsub

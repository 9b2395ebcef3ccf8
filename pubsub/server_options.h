// What a broker built on this package sets on its server so that the
// agent's keepalive never costs the agent its connection.
#pragma once

#include <grpcpp/server_builder.h>

#include <chrono>

namespace kelo::pubsub {

// The shortest interval between a client's pings that a broker built on this
// package permits (PermitClientPings); well below the client's keepalive
// time (client.h), so that the broker never answers the agent's pings with
// GOAWAY "too_many_pings".
inline constexpr std::chrono::milliseconds kMinPingInterval{1000};

// Server options for a broker: permits client pings as often as every
// kMinPingInterval, also between calls.
void PermitClientPings(grpc::ServerBuilder& builder);

}  // namespace kelo::pubsub

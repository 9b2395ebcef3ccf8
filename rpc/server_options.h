// What a broker built on this package sets on its server so that the
// agent's keepalive never costs the agent its connection.
#pragma once

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <chrono>

namespace kelo::rpc {

// The shortest interval between a client's pings that a broker built on this
// package permits (PermitClientPings); well below the client's keepalive
// time (client.h), so that the broker never answers the agent's pings with
// GOAWAY "too_many_pings".
inline constexpr std::chrono::milliseconds kMinPingInterval{1000};

// Server options for a broker: permits client pings as often as every
// kMinPingInterval, also between calls.
void PermitClientPings(grpc::ServerBuilder& builder);

// Compression. A broker's server takes compressed messages with gRPC's own
// defaults (every algorithm gRPC has); what it sends goes as it is unless the
// client asks. CompressAsAsked makes the server compress what it sends on
// `ctx`'s call with the algorithm the client named under
// protocol::kCompressionMetadataKey ("gzip"); an absent or unknown value
// changes nothing. Call before the call's initial metadata is sent.
void CompressAsAsked(grpc::ServerContextBase& ctx);

}  // namespace kelo::rpc

// gRPC's own log lines, routed into the process's log.
#pragma once

namespace kelo::rpc {

// Routes gRPC's own log lines through platform::Log, one line each (line
// breaks inside a message become spaces, other control bytes are escaped as
// by platform::EscapeUnprintable, since gRPC repeats what peers send),
// prefixed "grpc: FILE:LINE: "; DEBUG and INFO lines are dropped unless
// KELO_GRPC_DEBUG is set. Call once at start-up, before any channel exists.
void RouteGrpcLogging();

}  // namespace kelo::rpc

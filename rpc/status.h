// How gRPC statuses are named and written in the agent's log lines, and the
// statuses the client itself returns.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

namespace kelo::rpc {

// The name of a status code as operators know it from gRPC's tooling and
// documentation in other languages ("Unavailable", "Canceled"); "Code(N)"
// for a number N that gRPC does not define.
std::string CodeName(grpc::StatusCode code);

// The text form of an RPC failure used in log lines:
// "rpc error: code = Unavailable desc = failed to connect to all addresses".
// Codes are written with their CodeName (OK, Canceled, Unknown,
// InvalidArgument, DeadlineExceeded, NotFound, AlreadyExists,
// PermissionDenied, ResourceExhausted, FailedPrecondition, Aborted,
// OutOfRange, Unimplemented, Internal, Unavailable, DataLoss,
// Unauthenticated); an unknown number is written "Code(N)". The
// description comes from the broker or the network, so its control bytes are
// escaped (platform::EscapeUnprintable): a broker cannot write terminal
// escape sequences or extra lines into the log.
std::string StatusText(const grpc::Status& status);

// The text of a call made on (or cut short by) a closed client.
inline constexpr char kClosing[] = "grpc: the client connection is closing";
// CANCELLED kClosing.
grpc::Status ClosingStatus();
// Whether `status` is what a Client's calls and streams end with once
// Disconnect has begun (CANCELLED kClosing): this side closing, which a
// caller at its stop need not take for a failure.
bool IsClosing(const grpc::Status& status);
// FAILED_PRECONDITION "kelo-link client is not connected": a call before Connect.
grpc::Status NotConnectedStatus();

}  // namespace kelo::rpc

/*
 * Turns gRPC statuses into log text, and builds and recognises the statuses the client makes
 * itself. StatusText names the code through CodeName and escapes the message, while ClosingStatus
 * and IsClosing share kClosing, so that what one builds the other recognises.
 */
#include "rpc/status.h"

#include "platform/error.h"
#include "platform/log.h"

namespace kelo::rpc {

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Reached by a number cast to the enum that has no case above, such as 42, which gives
    // "Code(42)".
    default: return platform::Sprintf("Code(%d)", static_cast<int>(code));
  }
}

std::string StatusText(const grpc::Status& status) {
  // OK is not treated apart: it too comes out as "rpc error: code = OK desc = ".
  return "rpc error: code = " + CodeName(status.error_code()) +
         " desc = " + platform::EscapeUnprintable(status.error_message());
}

grpc::Status ClosingStatus() { return grpc::Status(grpc::StatusCode::CANCELLED, kClosing); }

bool IsClosing(const grpc::Status& status) {
  // The code alone is not enough, since calls are cancelled for other reasons too; the message
  // must equal kClosing exactly.
  return status.error_code() == grpc::StatusCode::CANCELLED && status.error_message() == kClosing;
}

grpc::Status NotConnectedStatus() {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "kelo-link client is not connected");
}

}  // namespace kelo::rpc

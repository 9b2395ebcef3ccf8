/*
 * Sends gRPC's own log entries to the platform log, each as one line, once RouteGrpcLogging has
 * installed the handler.
 */
#include "rpc/grpc_log.h"

#include <grpc/support/log.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/log.h"

namespace kelo::rpc {
namespace {

void GrpcLogLine(gpr_log_func_args* args) {
  // Entries below error severity pass only while KELO_GRPC_DEBUG is set, even to an empty value.
  if (args->severity < GPR_LOG_SEVERITY_ERROR && std::getenv("KELO_GRPC_DEBUG") == nullptr) return;
  const char* file = args->file != nullptr ? args->file : "";
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  std::string message = args->message != nullptr ? args->message : "";
  for (char& ch : message) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  std::string line = platform::Sprintf("grpc: %s:%d: ", file, args->line);
  // Marks the end of the prefix, so that trimming a blank message leaves the prefix whole.
  const size_t start = line.size();
  line.append(platform::EscapeUnprintable(message));
  while (line.size() > start && line.back() == ' ') line.pop_back();
  platform::Log(args->severity >= GPR_LOG_SEVERITY_ERROR ? platform::Priority::kError : platform::Priority::kInfo,
                line);
}

}  // namespace

void RouteGrpcLogging() { gpr_set_log_function(GrpcLogLine); }

}  // namespace kelo::rpc

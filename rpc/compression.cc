/*
 * Turns the operator's compression setting into the enum, and the enum back into its name or into
 * gRPC's algorithm.
 */
#include "rpc/compression.h"

#include <string>

namespace kelo::rpc {

platform::Result<Compression> ParseCompression(std::string_view name) {
  if (name.empty()) return Compression::kNone;
  // The match is exact: "GZIP" falls through to the error.
  if (name == "gzip") return Compression::kGzip;
  return platform::Error("unknown compression " + platform::Quote(name) + ": use gzip, or leave it empty for none");
}

std::string_view CompressionName(Compression compression) {
  return compression == Compression::kGzip ? "gzip" : "";
}

grpc_compression_algorithm GrpcAlgorithm(Compression compression) {
  return compression == Compression::kGzip ? GRPC_COMPRESS_GZIP : GRPC_COMPRESS_NONE;
}

}  // namespace kelo::rpc

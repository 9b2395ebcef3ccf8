// Message compression on a broker connection: gRPC's own (each message
// flagged compressed, the call's `grpc-encoding` naming the algorithm),
// which every gRPC server and client reads without being told.
#pragma once

#include <grpc/compression.h>

#include <string_view>

#include "platform/error.h"

namespace kelo::rpc {

enum class Compression {
  kNone,  // messages go as they are (the default everywhere)
  kGzip,  // gzip, at zlib's default level (gRPC 1.51 sets no other)
};

// The names an operator writes: "gzip", or empty for none. Error for any
// other: `unknown compression "zstd": use gzip, or leave it empty for none`.
platform::Result<Compression> ParseCompression(std::string_view name);

// "gzip", or "" for none.
std::string_view CompressionName(Compression compression);

// The gRPC algorithm of `compression`.
grpc_compression_algorithm GrpcAlgorithm(Compression compression);

}  // namespace kelo::rpc

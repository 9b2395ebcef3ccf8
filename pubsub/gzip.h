// Messages compressed by the agent itself, for gRPC to send as they are.
//
// gRPC 1.51 deflates every message at zlib's default level (6) and has no
// setting for another. On the agent's requests (batches of up to 256 KiB of
// journal entries as JSON) that level costs about 10 us of CPU per entry,
// more than reading, formatting and sending the entry together, for 8 times
// fewer bytes; level 1 costs under 4 us for 6.6 times fewer. So the publish
// stream deflates its requests itself and hands gRPC each one marked as
// already compressed: gRPC puts it on the wire as it is, flagged compressed,
// under the call's `grpc-encoding: gzip`, which every gRPC server reads.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <zlib.h>

#include <string_view>

#include "platform/error.h"

namespace kelo::pubsub {

// The zlib level of the agent's own gzip.
inline constexpr int kGzipLevel = 1;

// One zlib stream, reused for every message (zlib's state is 256 KiB, worth
// keeping rather than making for each message). One thread at a time.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // `data` as one gzip member at kGzipLevel, in a buffer marked as
  // compressed with gzip, for a call whose context has gzip as its
  // compression algorithm. Error: zlib's (out of memory).
  platform::Result<grpc::ByteBuffer> Compress(std::string_view data);

 private:
  z_stream zs_{};
  bool ready_ = false;  // deflateInit2 worked
};

}  // namespace kelo::pubsub

#include "pubsub/gzip.h"

#include <grpc/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <string>

// ByteBuffer keeps its C buffer private and names this class its friend (for
// gRPC's own tests); it is defined here, once in the program, to reach the
// buffer's compression mark, which grpc_raw_compressed_byte_buffer_create
// would set had the C++ API a way to wrap such a buffer.
namespace grpc::internal {
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* bb) : bb_(bb) {}
  grpc_byte_buffer* c_buffer() { return bb_->c_buffer(); }

 private:
  ByteBuffer* bb_;
};
}  // namespace grpc::internal

namespace kelo::pubsub {

GzipWriter::GzipWriter() {
  // 15 window bits, +16 for the gzip wrapper gRPC's "gzip" means.
  ready_ = deflateInit2(&zs_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (ready_) (void)deflateEnd(&zs_);
}

platform::Result<grpc::ByteBuffer> GzipWriter::Compress(std::string_view data) {
  if (!ready_ || deflateReset(&zs_) != Z_OK) return platform::Error("gzip: cannot start zlib");
  const uLong bound = deflateBound(&zs_, static_cast<uLong>(data.size()));
  grpc_slice out = grpc_slice_malloc(bound);
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  zs_.next_out = GRPC_SLICE_START_PTR(out);
  zs_.avail_out = static_cast<uInt>(bound);
  // deflateBound is enough for one call with Z_FINISH to end the stream.
  if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) {
    grpc_slice_unref(out);
    return platform::Error("gzip: deflate did not finish");
  }
  GRPC_SLICE_SET_LENGTH(out, bound - zs_.avail_out);
  grpc::Slice slice(out, grpc::Slice::STEAL_REF);
  grpc::ByteBuffer buffer(&slice, 1);
  grpc::internal::GrpcByteBufferPeer(&buffer).c_buffer()->data.raw.compression = GRPC_COMPRESS_GZIP;
  return buffer;
}

}  // namespace kelo::pubsub

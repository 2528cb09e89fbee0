#include "grpc/transport/byte_buffer_bridge.hpp"

#include <memory>

namespace tovrel::grpc_layer {

wire::SharedBytes take_received_message(::grpc::ByteBuffer& buffer) {
  ::grpc::Slice slice;
  if (!buffer.TrySingleSlice(&slice).ok()) {
    // Large messages arrive in many slices; the decoder needs contiguous bytes.
    if (!buffer.DumpToSingleSlice(&slice).ok()) {
      buffer.Clear();
      return wire::SharedBytes();
    }
  }
  buffer.Clear();
  // The pointer is taken after the move: a small slice keeps its bytes inline in the
  // slice object itself.
  auto owner = std::make_shared<const ::grpc::Slice>(std::move(slice));
  return wire::SharedBytes(owner, std::span<const std::uint8_t>(owner->begin(), owner->size()));
}

namespace {

void release_owner(void* holder) {
  std::unique_ptr<std::shared_ptr<const void>> owned(static_cast<std::shared_ptr<const void>*>(holder));
}

}  // namespace

::grpc::ByteBuffer to_byte_buffer(wire::SharedBytes body) {
  if (body.empty()) return ::grpc::ByteBuffer(nullptr, 0);
  auto holder = std::make_unique<std::shared_ptr<const void>>(body.owner());
  // gRPC never writes through the pointer of a slice it is given to send.
  auto* data = const_cast<std::uint8_t*>(body.data());
  ::grpc::Slice slice(data, body.size(), &release_owner, holder.release());
  return ::grpc::ByteBuffer(&slice, 1);
}

}  // namespace tovrel::grpc_layer

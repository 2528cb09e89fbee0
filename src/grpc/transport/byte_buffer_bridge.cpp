#include "grpc/transport/byte_buffer_bridge.hpp"

#include <malloc.h>

#include <cstddef>
#include <memory>

namespace tovrel::grpc_layer {

namespace {

// A message this large arrived in pieces of a few MiB each, which malloc keeps in its arenas
// once freed (glibc returns only single allocations above 32 MiB to the system): one such
// message would leave the process that much larger for good. Handing the free pages back
// costs a few milliseconds, small beside receiving the message.
constexpr std::size_t large_message_bytes = std::size_t{32} << 20;

void give_back_free_memory() { ::malloc_trim(0); }

}  // namespace

wire::SharedBytes take_received_message(::grpc::ByteBuffer& buffer) {
  const std::size_t length = buffer.Length();
  ::grpc::Slice slice;
  if (!buffer.TrySingleSlice(&slice).ok()) {
    // Large messages arrive in many slices; the decoder needs contiguous bytes.
    if (!buffer.DumpToSingleSlice(&slice).ok()) {
      buffer.Clear();
      return wire::SharedBytes();
    }
  }
  buffer.Clear();
  // The gathered copy is one allocation of its own, returned to the system when it goes.
  if (length >= large_message_bytes) give_back_free_memory();
  // The pointer is taken after the move: a small slice keeps its bytes inline in the
  // slice object itself.
  auto owner = std::make_shared<const ::grpc::Slice>(std::move(slice));
  return wire::SharedBytes(owner, std::span<const std::uint8_t>(owner->begin(), owner->size()));
}

void discard_received_message(::grpc::ByteBuffer& buffer) {
  const std::size_t length = buffer.Length();
  buffer.Clear();
  if (length >= large_message_bytes) give_back_free_memory();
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

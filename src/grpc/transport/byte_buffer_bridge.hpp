// Moves message bodies between gRPC's byte buffers and the codec without needless copies:
// a received body that arrived as one slice is decoded in place (the slice owns the
// bytes), one split over slices is gathered once; an outgoing message is encoded straight
// into the one slice gRPC sends. Stateless; any thread.
#pragma once

#include <grpc/slice.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstdint>
#include <expected>
#include <span>

#include <grpcpp/support/status.h>

#include "grpc/wire/codec.hpp"
#include "grpc/wire/shared_bytes.hpp"

namespace tovrel::grpc_layer {

// The body held by `buffer`, which is emptied.
wire::SharedBytes take_received_message(::grpc::ByteBuffer& buffer);
// Empties `buffer` of a body that is refused unread, giving a large one's memory back to the
// system as taking it would.
void discard_received_message(::grpc::ByteBuffer& buffer);

// A buffer that sends `body` without copying it; gRPC keeps the owner alive while it needs it.
::grpc::ByteBuffer to_byte_buffer(wire::SharedBytes body);

// Encodes `message` into the slice gRPC will send: one length pass (which keeps the nested
// lengths) sizes the slice, one write pass fills it.
template <wire::DescribedMessage M>
::grpc::ByteBuffer encode_to_byte_buffer(const M& message) {
  grpc_slice raw = grpc_empty_slice();
  wire::measure_and_write(message, [&raw](std::size_t length) {
    raw = grpc_slice_malloc(length);
    return GRPC_SLICE_START_PTR(raw);
  });
  if (GRPC_SLICE_LENGTH(raw) == 0) {
    grpc_slice_unref(raw);
    return ::grpc::ByteBuffer(nullptr, 0);
  }
  ::grpc::Slice slice(raw, ::grpc::Slice::STEAL_REF);
  return ::grpc::ByteBuffer(&slice, 1);
}

// Decodes a received body; a body that does not decode is INTERNAL with the decoder's text
// ("failed to decode Protobuf message: ..."). Bytes fields of the result view `body`.
template <wire::DescribedMessage M>
std::expected<M, ::grpc::Status> decode_message(const wire::SharedBytes& body) {
  auto message = wire::decode<M>(body);
  if (!message) return std::unexpected(::grpc::Status(::grpc::StatusCode::INTERNAL, message.error().to_string()));
  return std::move(*message);
}

}  // namespace tovrel::grpc_layer

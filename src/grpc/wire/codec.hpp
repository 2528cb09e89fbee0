// Front door of the protobuf codec: encode, encoded_len and decode for every described
// message (see message_description.hpp for how a message is described). Encoding and
// lengths never fail; decoding yields the message or one DecodeError. Decoding from
// SharedBytes makes every SharedBytes field a view of the payload (no copy), which stays
// valid after the rest of the message is gone. All functions may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "grpc/wire/decode_error.hpp"
#include "grpc/wire/message_decoder.hpp"
#include "grpc/wire/message_description.hpp"
#include "grpc/wire/message_writer.hpp"
#include "grpc/wire/shared_bytes.hpp"
#include "grpc/wire/wire_format.hpp"

namespace tovrel::wire {

// encoded_len(message) and map_encoded_len(number, map): message_writer.hpp.

namespace decode_detail {

// Every length is checked against the payload before anything is allocated, but a payload
// of many tiny elements still grows into far more memory than its own size. Running out of
// memory is reported as a decode failure instead of escaping as an exception.
template <DescribedMessage M>
std::expected<void, DecodeError> run(M& message, const std::uint8_t* begin, const std::uint8_t* end,
                                     std::shared_ptr<const void> owner) {
  try {
    Decoder decoder(begin, end, std::move(owner));
    if (decoder.merge_payload(message)) return {};
    return std::unexpected(decoder.take_error());
  } catch (const std::bad_alloc&) {
    message = M{};
    return std::unexpected(DecodeError{{}, "message does not fit in memory"});
  }
}

}  // namespace decode_detail

// Appends the message body to `out`. The buffer grows once, by exactly encoded_len.
template <DescribedMessage M>
void encode(const M& message, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  measure_and_write(message, [&](std::size_t length) {
    out.resize(start + length);
    return out.data() + start;
  });
}

template <DescribedMessage M>
[[nodiscard]] std::vector<std::uint8_t> encode_to_vector(const M& message) {
  std::vector<std::uint8_t> out;
  encode(message, out);
  return out;
}

// Writes the body into `destination`, whose size must be exactly encoded_len(message)
// (the gRPC layer sizes its frame from that length). Returns the bytes written.
template <DescribedMessage M>
std::size_t encode_into(const M& message, std::span<std::uint8_t> destination) noexcept {
  const std::uint8_t* end = write_message_body(message, destination.data());
  return static_cast<std::size_t>(end - destination.data());
}

// Appends the message as field `number` of an enclosing message: key, length, body.
template <DescribedMessage M>
void encode_field(std::uint32_t number, const M& message, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  measure_and_write(message, [&](std::size_t body) {
    out.resize(start + key_length(number) + varint_length(body) + body);
    std::uint8_t* cursor = write_key(out.data() + start, number, WireType::LengthDelimited);
    return write_varint(cursor, body);
  });
}

// Merges a whole payload into `message` (fields read with the budget of 100 levels).
// On failure `message` is partly merged and must be discarded.
template <DescribedMessage M>
[[nodiscard]] std::expected<void, DecodeError> merge(M& message, const SharedBytes& payload) {
  return decode_detail::run(message, payload.begin(), payload.end(), payload.owner());
}

// Decodes a whole payload; SharedBytes fields are views of `payload`.
template <DescribedMessage M>
[[nodiscard]] std::expected<M, DecodeError> decode(const SharedBytes& payload) {
  M message{};
  auto outcome = decode_detail::run(message, payload.begin(), payload.end(), payload.owner());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return message;
}

// Decodes from borrowed bytes; SharedBytes fields are copied out of them.
template <DescribedMessage M>
[[nodiscard]] std::expected<M, DecodeError> decode(std::span<const std::uint8_t> payload) {
  M message{};
  auto outcome =
      decode_detail::run(message, payload.data(), payload.data() + payload.size(), nullptr);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return message;
}

}  // namespace tovrel::wire

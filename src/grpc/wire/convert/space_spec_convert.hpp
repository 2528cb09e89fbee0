// Conversion of space specs between the in-memory `SpaceSpec` and the wire
// `tovrel.spaces.v1.SpaceSpec`. Going out cannot fail and always writes bounds as typed
// little-endian bytes; coming in refuses unknown dtypes and malformed bounds and validates
// the whole spec, so no invalid spec enters from the network. Pure functions; any thread;
// cost linear in the size of the space (each Dict/Tuple child is also validated on its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "grpc/errors/protocol_error.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::wire {

using grpc_layer::ProtocolError;

[[nodiscard]] pb::spaces_v1::SpaceSpec space_spec_to_proto(const SpaceSpec& spec);

// Every failure is a DecodeError.
[[nodiscard]] std::expected<SpaceSpec, ProtocolError> space_spec_from_proto(
    const pb::spaces_v1::SpaceSpec& message);

// Checks that low and high each hold `count` scalars of `dtype`.
[[nodiscard]] std::expected<void, ProtocolError> check_bounds_bytes(std::size_t low_length,
                                                                    std::size_t high_length,
                                                                    std::uint64_t count, DType dtype);

// Reads a float16, float32 or float64 bound from the first 2, 4 or 8 bytes (which the caller
// guarantees) and widens it exactly; any other dtype reads as 0.
[[nodiscard]] double decode_float_bound(std::span<const std::uint8_t> bytes, DType dtype) noexcept;

// One scalar of `dtype` for the binary64 bound: integers truncate toward zero and clamp to
// the type's range (NaN gives 0), floats round to nearest, an unspecified dtype keeps 8 bytes.
void encode_float_bound(double value, DType dtype, std::vector<std::uint8_t>& out);
[[nodiscard]] std::vector<std::uint8_t> encode_float_bound(double value, DType dtype);

}  // namespace tovrel::wire

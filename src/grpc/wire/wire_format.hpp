// Protocol Buffers wire primitives: wire types, field keys and base-128 varints.
// Pure, allocation-free functions usable from any thread. Writers take a raw output
// pointer into a buffer already sized from an exact encoded length, and return the end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tovrel::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ...: the names decode errors use.
std::string_view wire_type_name(WireType type) noexcept;

[[nodiscard]] constexpr std::size_t varint_length(std::uint64_t value) noexcept {
  const auto bits = static_cast<std::size_t>(std::bit_width(value | 1));
  return ((bits - 1) * 9 + 73) / 64;
}

[[nodiscard]] constexpr std::uint64_t make_key(std::uint32_t number, WireType type) noexcept {
  return (std::uint64_t{number} << 3) | static_cast<std::uint64_t>(type);
}

[[nodiscard]] constexpr std::size_t key_length(std::uint32_t number) noexcept {
  return varint_length(make_key(number, WireType::Varint));
}

inline std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t value) noexcept {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

inline std::uint8_t* write_key(std::uint8_t* out, std::uint32_t number, WireType type) noexcept {
  return write_varint(out, make_key(number, type));
}

inline std::uint8_t* write_fixed64(std::uint8_t* out, std::uint64_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof value);
  return out + sizeof value;
}

inline std::uint64_t read_fixed64(const std::uint8_t* in) noexcept {
  std::uint64_t value;
  std::memcpy(&value, in, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

inline std::uint8_t* write_bytes(std::uint8_t* out, const void* data, std::size_t size) noexcept {
  if (size != 0) std::memcpy(out, data, size);
  return out + size;
}

}  // namespace tovrel::wire

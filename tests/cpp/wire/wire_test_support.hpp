// Small helpers for wire tests: hex fixtures in and out, and decode-to-text.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/wire/codec.hpp"

namespace wire_test {

// "0A 02 08 01" (blanks optional) to bytes.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Holds the high digit until its partner arrives; -1 means no digit is waiting, so an odd
  // trailing digit is dropped.
  int pending = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Digits map directly and letters of either case map to 10 to 15; for "0A" the 0 waits as
    // pending, then A gives 10 and the byte pushed is 0*16+10 = 10.
    const int nibble = std::isdigit(static_cast<unsigned char>(c))
                           ? c - '0'
                           : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (pending < 0) {
      pending = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + nibble));
      pending = -1;
    }
  }
  return out;
}

// Writes uppercase hex pairs separated by single spaces, the form from_hex reads back, so {10,
// 255} becomes "0A FF".
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

template <tovrel::wire::DescribedMessage M>
std::string encode_hex(const M& message) {
  return to_hex(tovrel::wire::encode_to_vector(message));
}

// "ok" when the payload decodes as M, else the decode error's display text.
template <tovrel::wire::DescribedMessage M>
std::string decode_outcome(std::span<const std::uint8_t> payload) {
  auto decoded = tovrel::wire::decode<M>(payload);
  return decoded.has_value() ? std::string("ok") : decoded.error().to_string();
}

template <tovrel::wire::DescribedMessage M>
M decode_ok(std::string_view hex) {
  // A failed decode records a non-fatal test failure with the fixture text and returns a default
  // M, so the test keeps running and still reports its later checks.
  auto decoded = tovrel::wire::decode<M>(tovrel::wire::SharedBytes::adopt(from_hex(hex)));
  if (!decoded) {
    ADD_FAILURE() << hex << ": " << decoded.error().to_string();
    return M{};
  }
  return *std::move(decoded);
}

}  // namespace wire_test

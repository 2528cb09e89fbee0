/*
 * Checks whether a byte range is well-formed UTF-8, rejecting overlong forms, surrogates and code
 * points above U+10FFFF.
 */
#include "grpc/wire/utf8.hpp"

#include <cstring>

namespace tovrel::wire {

bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept {
  std::size_t i = 0;
  while (i < size) {
    // Fast path: skip eight bytes at once when none has its high bit set; memcpy avoids an
    // unaligned read.
    if (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    // Leads C0 and C1 and those from F5 up, and continuation bytes used as a lead, all reach the
    // final rejecting branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_low = 0xA0;   // overlong
      if (lead == 0xED) second_high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_low = 0x90;   // overlong
      if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the buffer is rejected.
    if (size - i < length) return false;
    // Only the second byte has a narrowed range; for example ED A0 80 fails because A0 is above
    // 9F.
    if (data[i + 1] < second_low || data[i + 1] > second_high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace tovrel::wire

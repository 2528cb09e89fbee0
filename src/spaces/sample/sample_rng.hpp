// `SampleRng`: the seeded generator of space sampling, the ChaCha12 keystream (64-bit block
// counter, 64-bit stream number 0) keyed by PCG32 expansion of a 64-bit seed, read as 32-bit
// words, and the derived draws built on it. The same seed always yields the same words on
// every platform. Not synchronised: one owner at a time. Four blocks (64 words) are computed
// per refill.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tovrel {

class SampleRng {
 public:
  static constexpr std::size_t kBufferWords = 64;

  static SampleRng from_seed(std::uint64_t seed) noexcept;
  // A generator over an explicit 256-bit key (eight little-endian words), counter 0.
  static SampleRng from_key(const std::array<std::uint32_t, 8>& key) noexcept;

  std::uint32_t next_u32() noexcept {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
  }
  // Two words, the first as the low half; when only one word is left in the buffer it is
  // the low half and the first word of the next refill the high half.
  std::uint64_t next_u64() noexcept {
    if (index_ + 2 <= kBufferWords) {
      const std::uint64_t low = buffer_[index_];
      const std::uint64_t high = buffer_[index_ + 1];
      index_ += 2;
      return (high << 32) | low;
    }
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return (high << 32) | low;
  }

  // (next_u64 >> 11) x 2^-53, in [0, 1).
  double unit53() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
  // The binary64 with bits (next_u64 >> 12) | 0x3FF0000000000000, minus 1.0; in [0, 1).
  double unit52() noexcept {
    return std::bit_cast<double>((next_u64() >> 12) | 0x3FF0000000000000ull) - 1.0;
  }
  // Uniform in [0, range) for 1 <= range; widening multiply with one extra draw when the
  // low half lands in the biased zone.
  std::uint64_t below64(std::uint64_t range) noexcept;
  std::uint32_t below32(std::uint32_t range) noexcept;
  // Uniform in [low, high] (signed, low <= high); the whole 64-bit range is one next_u64.
  std::int64_t inclusive64(std::int64_t low, std::int64_t high) noexcept;
  // The top bit of next_u32.
  bool fair_bit() noexcept { return (next_u32() >> 31) != 0; }

  const std::array<std::uint32_t, 8>& key() const noexcept { return key_; }
  // Blocks produced so far (grows by four per refill).
  std::uint64_t block_counter() const noexcept { return counter_; }

 private:
  SampleRng() = default;
  void refill() noexcept;

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, kBufferWords> buffer_{};
  std::size_t index_ = kBufferWords;  // a fresh generator has an empty buffer
};

}  // namespace tovrel

/*
 * Implements the ChaCha12 block function behind SampleRng, computing four blocks at once in vector
 * lanes, along with the seed-to-key expansion and the bounded integer draws. refill writes 64
 * words into buffer_ and advances the block counter by four. next_u32 and next_u64 in the header
 * consume those words. below64, below32 and inclusive64 turn raw words into bounded values with a
 * widening multiply.
 */
#include "spaces/sample/sample_rng.hpp"

#include <bit>
#include <cstring>

namespace tovrel {
namespace {

// "expand 32-byte k", read as little-endian words.
constexpr std::uint32_t kConstants[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
constexpr int kDoubleRounds = 6;   // ChaCha12
constexpr std::size_t kLanes = 4;  // blocks computed together

// The four blocks run in lockstep: each state word of all four blocks lives in one vector
// of four lanes (SSE2 on x86-64, NEON on ARM), block l in lane l.
using Lanes = std::uint32_t __attribute__((vector_size(16)));

// Instantiated only with 7, 8, 12 and 16, so neither shift count reaches 32.
template <int Bits>
inline Lanes rotate_left(Lanes x) noexcept {
  return (x << Bits) | (x >> (32 - Bits));
}

// One quarter round applied to all four blocks at once; each addition wraps modulo 2^32
// independently per lane.
inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept {
  a += b;
  d = rotate_left<16>(d ^ a);
  c += d;
  b = rotate_left<12>(b ^ c);
  a += b;
  d = rotate_left<8>(d ^ a);
  c += d;
  b = rotate_left<7>(b ^ c);
}

}  // namespace

SampleRng SampleRng::from_seed(std::uint64_t seed) noexcept {
  // PCG32 (XSH-RR) expansion of the seed into the eight key words.
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    // Each key word comes from the next state of a 64-bit linear congruential step; the output
    // mixes high bits of the state and rotates by its top five bits.
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    const auto shifted = static_cast<std::uint32_t>((state >> 45) ^ (state >> 27));
    word = std::rotr(shifted, static_cast<int>(state >> 59));
  }
  return from_key(key);
}

SampleRng SampleRng::from_key(const std::array<std::uint32_t, 8>& key) noexcept {
  SampleRng rng;
  rng.key_ = key;
  return rng;
}

void SampleRng::refill() noexcept {
  Lanes input[16];
  // Adding a scalar to a zero vector broadcasts it, so words 0 to 11 are identical in all four
  // lanes; only the counter words 12 and 13 differ.
  for (int w = 0; w < 4; ++w) input[w] = Lanes{} + kConstants[w];
  for (int w = 0; w < 8; ++w) input[4 + w] = Lanes{} + key_[w];
  // Lane l gets block number counter_ + l, split into low and high 32-bit halves; with counter_ at
  // 8 the lanes hold blocks 8, 9, 10 and 11.
  for (std::size_t l = 0; l < kLanes; ++l) {
    const std::uint64_t counter = counter_ + l;
    input[12][l] = static_cast<std::uint32_t>(counter);
    input[13][l] = static_cast<std::uint32_t>(counter >> 32);
  }
  input[14] = Lanes{};  // stream number, always 0
  input[15] = Lanes{};
  Lanes x[16];
  for (int w = 0; w < 16; ++w) x[w] = input[w];
  // Six double rounds, each a column round followed by a diagonal round, make up the twelve rounds
  // of ChaCha12.
  for (int round = 0; round < kDoubleRounds; ++round) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int w = 0; w < 16; ++w) x[w] += input[w];
  // Transpose each group of four words so that every block's words land consecutively.
  using Index = std::int32_t __attribute__((vector_size(16)));
  // After the shuffles block[l] holds words w to w+3 of lane l's block, stored at buffer_[l*16 +
  // w], so the buffer reads block 0's sixteen words, then block 1's, and so on.
  for (int w = 0; w < 16; w += 4) {
    const Lanes low01 = __builtin_shuffle(x[w], x[w + 1], Index{0, 4, 1, 5});
    const Lanes high01 = __builtin_shuffle(x[w], x[w + 1], Index{2, 6, 3, 7});
    const Lanes low23 = __builtin_shuffle(x[w + 2], x[w + 3], Index{0, 4, 1, 5});
    const Lanes high23 = __builtin_shuffle(x[w + 2], x[w + 3], Index{2, 6, 3, 7});
    const Lanes block[4] = {
        __builtin_shuffle(low01, low23, Index{0, 1, 4, 5}),
        __builtin_shuffle(low01, low23, Index{2, 3, 6, 7}),
        __builtin_shuffle(high01, high23, Index{0, 1, 4, 5}),
        __builtin_shuffle(high01, high23, Index{2, 3, 6, 7}),
    };
    for (std::size_t l = 0; l < kLanes; ++l) {
      std::memcpy(&buffer_[l * 16 + static_cast<std::size_t>(w)], &block[l], sizeof(Lanes));
    }
  }
  // The counter advances past the four blocks just produced and index_ rewinds, so the next read
  // starts at buffer_[0].
  counter_ += kLanes;
  index_ = 0;
}

std::uint64_t SampleRng::below64(std::uint64_t range) noexcept {
  // The high half of next_u64() * range lies in [0, range); with range 6, a word at half of 2^64
  // maps to 3.
  const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * range;
  std::uint64_t high = static_cast<std::uint64_t>(product >> 64);
  const auto low = static_cast<std::uint64_t>(product);
  // 0 - range wraps to 2^64 - range; only above it can a further draw carry into high, so a second
  // word is taken and its high half added to low, bumping high when that sum overflows.
  if (low > 0 - range) {
    const unsigned __int128 extra = static_cast<unsigned __int128>(next_u64()) * range;
    const auto extra_high = static_cast<std::uint64_t>(extra >> 64);
    if (low + extra_high < low) ++high;
  }
  return high;
}

// The 32-bit counterpart of below64; it draws single words, so it consumes half as much keystream
// per call.
std::uint32_t SampleRng::below32(std::uint32_t range) noexcept {
  const std::uint64_t product = static_cast<std::uint64_t>(next_u32()) * range;
  std::uint32_t high = static_cast<std::uint32_t>(product >> 32);
  const auto low = static_cast<std::uint32_t>(product);
  if (low > 0u - range) {
    const std::uint64_t extra = static_cast<std::uint64_t>(next_u32()) * range;
    const auto extra_high = static_cast<std::uint32_t>(extra >> 32);
    if (static_cast<std::uint32_t>(low + extra_high) < low) ++high;
  }
  return high;
}

std::int64_t SampleRng::inclusive64(std::int64_t low, std::int64_t high) noexcept {
  // Unsigned arithmetic keeps the span from overflowing as signed: low -2 and high 3 give range 6,
  // and -2 + below64(6) lies in [-2, 3].
  const std::uint64_t range =
      static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
  // A zero range means the span wrapped across all 2^64 values (low INT64_MIN, high INT64_MAX), so
  // any word is in range.
  if (range == 0) return static_cast<std::int64_t>(next_u64());
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + below64(range));
}

}  // namespace tovrel

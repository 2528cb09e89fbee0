/*
 * Implements the two seed laws on a local 64-bit FNV-1a hasher. Each law feeds its fields in a
 * fixed order with a distinct separator byte between them, then cuts the hash to the width of its
 * result. The output depends only on the arguments, so the same base seed, session and indices
 * give the same seeds on every run and any thread.
 */
#include "runtime/driver/seeds.hpp"

namespace tovrel::runtime {
namespace {

class Fnv1a {
 public:
  void byte(std::uint8_t value) {
    hash_ ^= value;
    hash_ *= 0x100000001b3ULL;
  }
  void u64(std::uint64_t value) {
    // Bytes go lowest first, so the hash sees the little-endian encoding whatever the host's byte
    // order.
    for (int shift = 0; shift < 64; shift += 8) byte(static_cast<std::uint8_t>(value >> shift));
  }
  void text(std::string_view value) {
    for (char c : value) byte(static_cast<std::uint8_t>(c));
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::int64_t derive_episode_seed(std::int64_t seed, std::string_view session_id, std::uint64_t a, std::uint64_t b) {
  Fnv1a hash;
  // The signed seed is hashed as its two's-complement bits; for example -1 feeds eight 0xFF bytes.
  hash.u64(static_cast<std::uint64_t>(seed));
  hash.byte(0xFF);
  hash.text(session_id);
  hash.byte(0xFD);
  hash.u64(a);
  hash.byte(0xFC);
  hash.u64(b);
  // Clearing bit 63 keeps the result non-negative when read as a signed seed.
  return static_cast<std::int64_t>(hash.value() & 0x7fffffffffffffffULL);
}

std::uint32_t predict_seed_law(std::int64_t episode_seed, std::uint64_t predict_index) {
  Fnv1a hash;
  hash.u64(static_cast<std::uint64_t>(episode_seed));
  hash.byte(0xFE);
  hash.u64(predict_index);
  return static_cast<std::uint32_t>(hash.value());
}

}  // namespace tovrel::runtime

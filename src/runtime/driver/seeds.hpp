// The seed laws of the runtime: episode seeds derived from a base seed (low 63 bits of a
// 64-bit FNV-1a hash) and the per-predict sampling seed (low 32 bits). Seeds are signed
// 64-bit as on the wire; the hashed bytes are their little-endian two's-complement bytes.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrel::runtime {

// FNV-1a over seed, 0xFF, session_id, 0xFD, a, 0xFC, b; the top bit cleared.
std::int64_t derive_episode_seed(std::int64_t seed, std::string_view session_id, std::uint64_t a, std::uint64_t b);

// FNV-1a over episode_seed, 0xFE, predict_index; the low 32 bits.
std::uint32_t predict_seed_law(std::int64_t episode_seed, std::uint64_t predict_index);

}  // namespace tovrel::runtime

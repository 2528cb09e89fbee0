// Version-7 UUIDs (RFC 9562) as 36-character lower-case hyphenated texts: the connection ids of
// remote environments and model clients and the episode ids they mint. Texts minted in one
// process sort in minting order, also within one millisecond: a 42-bit counter behind a
// process-wide lock (held only to advance it) follows the clock. `new_uuid_text` may be called
// from any thread; it costs one clock read and a few random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tovrel::core {

// 8-4-4-4-12 hexadecimal digits, e.g. "01890a5d-ac96-774b-bcce-b302099a8057".
std::string new_uuid_text();
// A random (version 4) UUID in the same text form: for identities that must not reveal when
// they were made.
std::string new_random_uuid_text();

// The generator's state, apart from where the time and the random bits come from, so that
// tests can drive it with a chosen clock. Not synchronised: `new_uuid_text` locks around it.
class UuidV7Generator {
 public:
  static constexpr std::uint64_t counter_bits = 42;
  static constexpr std::uint64_t counter_max = (std::uint64_t{1} << counter_bits) - 1;

  UuidV7Generator() = default;
  // Resumes from a known state (the last timestamp used and the counter's value).
  UuidV7Generator(std::uint64_t last_unix_ms, std::uint64_t counter) : last_unix_ms_(last_unix_ms), counter_(counter) {}

  // A UUID for the current Unix time `unix_ms`. `counter_seed` supplies the 41 random bits a
  // counter restarts from; `tail_random` the 32 random bits after the counter.
  std::array<std::uint8_t, 16> next(std::uint64_t unix_ms, std::uint64_t counter_seed, std::uint32_t tail_random);

  std::uint64_t last_unix_ms() const { return last_unix_ms_; }
  std::uint64_t counter() const { return counter_; }

 private:
  std::uint64_t last_unix_ms_ = 0;
  std::uint64_t counter_ = 0;
};

// The 36-character text of 16 UUID bytes.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace tovrel::core

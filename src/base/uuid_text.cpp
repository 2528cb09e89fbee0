#include "base/uuid_text.hpp"

#include <stdlib.h>

#include <chrono>
#include <mutex>

namespace tovrel::core {
namespace {

// The counter restarts from 41 random bits, so its top bit is clear and a burst of ids in one
// millisecond has at least 2^41 steps of room before it must borrow the next millisecond.
constexpr std::uint64_t counter_seed_mask = (std::uint64_t{1} << (UuidV7Generator::counter_bits - 1)) - 1;

struct ProcessGenerator {
  std::mutex mutex;
  UuidV7Generator generator;
};

ProcessGenerator& process_generator() {
  static ProcessGenerator shared;
  return shared;
}

std::uint64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::array<std::uint8_t, 16> UuidV7Generator::next(std::uint64_t unix_ms, std::uint64_t counter_seed,
                                                   std::uint32_t tail_random) {
  // A clock set back keeps the last timestamp, so ids never go backwards.
  if (unix_ms > last_unix_ms_) {
    last_unix_ms_ = unix_ms;
    counter_ = counter_seed & counter_seed_mask;
  } else if (counter_ == counter_max) {
    ++last_unix_ms_;
    counter_ = counter_seed & counter_seed_mask;
  } else {
    ++counter_;
  }
  const std::uint64_t timestamp = last_unix_ms_ & ((std::uint64_t{1} << 48) - 1);

  // Layout: 48-bit timestamp | version 7 | counter bits 41..30 | variant 10 | counter bits
  // 29..0 | 32 random bits.
  const std::uint64_t high = (timestamp << 16) | (std::uint64_t{7} << 12) | (counter_ >> 30);
  const std::uint64_t low =
      (std::uint64_t{0b10} << 62) | ((counter_ & ((std::uint64_t{1} << 30) - 1)) << 32) | tail_random;
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  return bytes;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string new_uuid_text() {
  // The random bits come from the C library's self-seeding generator, outside the lock.
  std::uint64_t counter_seed = 0;
  std::uint32_t tail_random = 0;
  ::arc4random_buf(&counter_seed, sizeof counter_seed);
  ::arc4random_buf(&tail_random, sizeof tail_random);
  const std::uint64_t now = unix_time_ms();
  std::array<std::uint8_t, 16> bytes;
  {
    ProcessGenerator& shared = process_generator();
    std::lock_guard lock(shared.mutex);
    bytes = shared.generator.next(now, counter_seed, tail_random);
  }
  return uuid_text(bytes);
}

}  // namespace tovrel::core

namespace tovrel::core {

std::string new_random_uuid_text() {
  std::array<std::uint8_t, 16> bytes;
  ::arc4random_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
  return uuid_text(bytes);
}

}  // namespace tovrel::core

// Writing described messages and computing their exact encoded lengths, generically.
// Lengths are arithmetic over field values (nothing is encoded to learn a size). Encoding is
// one length pass that keeps every nested length, then one write pass that reads them back.
// Any thread; encoded_len never allocates; encoding reuses one buffer per thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "grpc/wire/message_description.hpp"
#include "grpc/wire/wire_format.hpp"

namespace tovrel::wire {

template <DescribedMessage M>
[[nodiscard]] std::size_t encoded_len(const M& message) noexcept;

// Measures `message` once, asks `place(body_length)` where its body goes, writes it there
// and returns the end. `place` may throw (a growing vector); nothing else does.
template <DescribedMessage M, typename Place>
std::uint8_t* measure_and_write(const M& message, Place&& place);

// Writes the body of `message` at `out`, which has room for encoded_len(message) bytes.
template <DescribedMessage M>
std::uint8_t* write_message_body(const M& message, std::uint8_t* out) noexcept;

namespace writer_detail {

// ---- Nested lengths ----
//
// Every embedded message, map entry and packed varint payload is written after a prefix
// holding its length. Asking encoded_len for it while writing walks that subtree again at
// every level (cost depth x size). Instead the length pass keeps each of those lengths in
// pre-order (a parent's slot is taken before its children's), which is exactly the order
// the writer reaches their prefixes. The length pass is generic over where lengths go:

// For encoded_len: summed and dropped.
struct DropLengths {
  static constexpr std::size_t reserve_slot() noexcept { return 0; }
  static constexpr void fill_slot(std::size_t, std::size_t) noexcept {}
};

// For encoding: kept in the leading elements of `slots`, in the order taken. The vector is
// grown (which may throw std::bad_alloc) but never shrunk, so a reused one is only written.
class KeepLengths {
 public:
  explicit KeepLengths(std::vector<std::size_t>& slots) noexcept : slots_(&slots) {}
  std::size_t reserve_slot() {
    if (used_ == slots_->size()) grow();
    return used_++;
  }
  void fill_slot(std::size_t slot, std::size_t length) noexcept { (*slots_)[slot] = length; }

 private:
  std::vector<std::size_t>* slots_;
  std::size_t used_ = 0;

  [[gnu::noinline]] void grow() { slots_->resize(slots_->size() < 64 ? 64 : 2 * slots_->size()); }
};

// Doubles pack to 8 bytes each; only varint payloads are worth keeping.
template <typename T>
inline constexpr bool keeps_packed_length = VarintScalar<T>;

template <VarintScalar T>
constexpr std::uint64_t varint_value(T value) noexcept {
  if constexpr (std::same_as<T, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_enum_v<T> || std::same_as<T, std::int32_t>) {
    // Enumerations travel sign-extended to 64 bits, so a negative one takes ten bytes.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

template <typename T>
constexpr WireType wire_type_of() noexcept {
  if constexpr (VarintScalar<T>)
    return WireType::Varint;
  else if constexpr (DoubleScalar<T>)
    return WireType::SixtyFourBit;
  else
    return WireType::LengthDelimited;
}

// Implicit presence: the default value is not written. A NaN compares unequal to 0.0
// and is written; -0.0 compares equal and is not.
template <typename T>
constexpr bool is_default(const T& value) noexcept {
  if constexpr (VarintScalar<T>)
    return varint_value(value) == 0;
  else if constexpr (DoubleScalar<T>)
    return !(value != 0.0);
  else
    return value.empty();
}

// ---- Length pass ----

template <DescribedMessage M, typename Lengths>
std::size_t body_len(const M& message, Lengths& lengths);

// An embedded message's body length, kept in a slot taken before its children's.
template <DescribedMessage M, typename Lengths>
std::size_t nested_body_len(const M& message, Lengths& lengths) {
  const std::size_t slot = lengths.reserve_slot();
  const std::size_t body = body_len(message, lengths);
  lengths.fill_slot(slot, body);
  return body;
}

// Bytes a value occupies after its key (length prefix included for delimited values).
template <WireValue T, typename Lengths>
std::size_t value_len(const T& value, Lengths& lengths) {
  if constexpr (VarintScalar<T>) {
    return varint_length(varint_value(value));
  } else if constexpr (DoubleScalar<T>) {
    return 8;
  } else if constexpr (DelimitedLeaf<T>) {
    return varint_length(value.size()) + value.size();
  } else {
    const std::size_t body = nested_body_len(value, lengths);
    return varint_length(body) + body;
  }
}

template <PackableScalar T, typename List>
std::size_t packed_payload_len(const List& values) noexcept {
  if constexpr (DoubleScalar<T>) {
    return 8 * values.size();
  } else {
    std::size_t total = 0;
    for (const auto& v : values) total += varint_length(varint_value(v));
    return total;
  }
}

// A map entry's body: key (1) unless empty, value (2) unless it is its type's default.
template <typename V, typename Lengths>
std::size_t map_entry_len(const std::string& key, const V& value, Lengths& lengths) {
  std::size_t total = 0;
  if (!key.empty()) total += 1 + value_len(key, lengths);
  if constexpr (DescribedMessage<V>) {
    const std::size_t body = nested_body_len(value, lengths);
    if (body != 0) total += 1 + varint_length(body) + body;
  } else {
    if (!is_default(value)) total += 1 + value_len(value, lengths);
  }
  return total;
}

template <typename Map, typename Lengths>
std::size_t map_len(std::uint32_t number, const Map& map, Lengths& lengths) {
  std::size_t total = key_length(number) * map.size();
  for (const auto& [key, value] : map) {
    const std::size_t slot = lengths.reserve_slot();
    const std::size_t entry = map_entry_len(key, value, lengths);
    lengths.fill_slot(slot, entry);
    total += varint_length(entry) + entry;
  }
  return total;
}

template <typename Owner, typename Member, typename Lengths>
std::size_t field_len(const Owner& message, const FieldDescriptor<Owner, Member>& field,
                      Lengths& lengths) {
  const Member& member = message.*(field.member);
  const std::size_t key = key_length(field.number);
  if constexpr (is_optional_v<Member>) {
    return member.has_value() ? key + value_len(*member, lengths) : 0;
  } else if constexpr (is_string_map_v<Member>) {
    return map_len(field.number, member, lengths);
  } else if constexpr (is_repeated_v<Member>) {
    using T = typename Member::value_type;
    if (member.empty()) return 0;
    if constexpr (PackableScalar<T>) {
      const std::size_t payload = packed_payload_len<T>(member);
      if constexpr (keeps_packed_length<T>) lengths.fill_slot(lengths.reserve_slot(), payload);
      return key + varint_length(payload) + payload;
    } else {
      std::size_t total = key * member.size();
      for (const auto& element : member) total += value_len(element, lengths);
      return total;
    }
  } else {
    static_assert(!DescribedMessage<Member>,
                  "an embedded message field is held as std::optional<M> (it has presence)");
    return is_default(member) ? 0 : key + value_len(member, lengths);
  }
}

// A oneof writes its set arm whatever the arm's value (0, false, empty are written).
template <typename Owner, typename Variant, std::size_t N, typename Lengths>
std::size_t field_len(const Owner& message, const OneofDescriptor<Owner, Variant, N>& oneof,
                      Lengths& lengths) {
  const Variant& member = message.*(oneof.member);
  if (member.index() == 0) return 0;
  return std::visit(
      [&](const auto& arm) -> std::size_t {
        using T = std::remove_cvref_t<decltype(arm)>;
        if constexpr (std::same_as<T, std::monostate>) {
          return 0;
        } else {
          return key_length(oneof.arms[member.index() - 1].number) + value_len(arm, lengths);
        }
      },
      member);
}

template <DescribedMessage M, typename Lengths>
std::size_t body_len(const M& message, Lengths& lengths) {
  static_assert(has_valid_field_numbers<M>(), "field numbers must be valid and distinct");
  return std::apply(
      [&](const auto&... fields) {
        return (std::size_t{0} + ... + field_len(message, fields, lengths));
      },
      Description<M>::fields);
}

// ---- Write pass ----
//
// The writer asks a length source for each prefix, in the order the length pass kept them.

// Reads back what KeepLengths kept.
class KeptLengths {
 public:
  explicit KeptLengths(const std::size_t* next) noexcept : next_(next) {}
  template <DescribedMessage M>
  std::size_t message(const M&) noexcept {
    return *next_++;
  }
  template <typename V>
  std::size_t map_entry(const std::string&, const V&) noexcept {
    return *next_++;
  }
  template <PackableScalar T, typename List>
  std::size_t packed(const List& values) noexcept {
    if constexpr (keeps_packed_length<T>) {
      return *next_++;
    } else {
      return packed_payload_len<T>(values);
    }
  }

 private:
  const std::size_t* next_;
};

// Measures again at every prefix: only for when no buffer could be had to keep lengths.
struct RemeasuredLengths {
  template <DescribedMessage M>
  std::size_t message(const M& value) noexcept {
    return encoded_len(value);
  }
  template <typename V>
  std::size_t map_entry(const std::string& key, const V& value) noexcept {
    DropLengths drop;
    return map_entry_len(key, value, drop);
  }
  template <PackableScalar T, typename List>
  std::size_t packed(const List& values) noexcept {
    return packed_payload_len<T>(values);
  }
};

template <DescribedMessage M, typename Source>
std::uint8_t* write_body(const M& message, std::uint8_t* out, Source& lengths) noexcept;

template <WireValue T, typename Source>
std::uint8_t* write_value(std::uint8_t* out, const T& value, Source& lengths) noexcept {
  if constexpr (VarintScalar<T>) {
    return write_varint(out, varint_value(value));
  } else if constexpr (DoubleScalar<T>) {
    return write_fixed64(out, std::bit_cast<std::uint64_t>(value));
  } else if constexpr (DelimitedLeaf<T>) {
    out = write_varint(out, value.size());
    return write_bytes(out, value.data(), value.size());
  } else {
    out = write_varint(out, lengths.message(value));
    return write_body(value, out, lengths);
  }
}

template <typename Map, typename Source>
std::uint8_t* write_map(std::uint8_t* out, std::uint32_t number, const Map& map,
                        Source& lengths) noexcept {
  for (const auto& [key, value] : map) {
    out = write_key(out, number, WireType::LengthDelimited);
    out = write_varint(out, lengths.map_entry(key, value));
    if (!key.empty()) {
      out = write_key(out, 1, WireType::LengthDelimited);
      out = write_value(out, key, lengths);
    }
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (DescribedMessage<V>) {
      // An empty body kept no nested lengths, so skipping it keeps the order.
      const std::size_t body = lengths.message(value);
      if (body != 0) {
        out = write_key(out, 2, WireType::LengthDelimited);
        out = write_varint(out, body);
        out = write_body(value, out, lengths);
      }
    } else if (!is_default(value)) {
      out = write_key(out, 2, wire_type_of<V>());
      out = write_value(out, value, lengths);
    }
  }
  return out;
}

template <typename Owner, typename Member, typename Source>
std::uint8_t* write_field(std::uint8_t* out, const Owner& message,
                          const FieldDescriptor<Owner, Member>& field, Source& lengths) noexcept {
  const Member& member = message.*(field.member);
  if constexpr (is_optional_v<Member>) {
    using T = typename Member::value_type;
    if (member.has_value()) {
      out = write_key(out, field.number, wire_type_of<T>());
      out = write_value(out, *member, lengths);
    }
  } else if constexpr (is_string_map_v<Member>) {
    out = write_map(out, field.number, member, lengths);
  } else if constexpr (is_repeated_v<Member>) {
    using T = typename Member::value_type;
    if constexpr (PackableScalar<T>) {
      if (!member.empty()) {
        out = write_key(out, field.number, WireType::LengthDelimited);
        out = write_varint(out, lengths.template packed<T>(member));
        for (const auto& element : member) out = write_value(out, element, lengths);
      }
    } else {
      for (const auto& element : member) {
        out = write_key(out, field.number, WireType::LengthDelimited);
        out = write_value(out, element, lengths);
      }
    }
  } else if (!is_default(member)) {
    out = write_key(out, field.number, wire_type_of<Member>());
    out = write_value(out, member, lengths);
  }
  return out;
}

template <typename Owner, typename Variant, std::size_t N, typename Source>
std::uint8_t* write_field(std::uint8_t* out, const Owner& message,
                          const OneofDescriptor<Owner, Variant, N>& oneof,
                          Source& lengths) noexcept {
  const Variant& member = message.*(oneof.member);
  if (member.index() == 0) return out;
  return std::visit(
      [&](const auto& arm) -> std::uint8_t* {
        using T = std::remove_cvref_t<decltype(arm)>;
        if constexpr (std::same_as<T, std::monostate>) {
          return out;
        } else {
          std::uint8_t* cursor =
              write_key(out, oneof.arms[member.index() - 1].number, wire_type_of<T>());
          return write_value(cursor, arm, lengths);
        }
      },
      member);
}

template <DescribedMessage M, typename Source>
std::uint8_t* write_body(const M& message, std::uint8_t* out, Source& lengths) noexcept {
  std::apply([&](const auto&... fields) { ((out = write_field(out, message, fields, lengths)), ...); },
             Description<M>::fields);
  return out;
}

// One buffer per thread, reused, so encoding allocates only while it grows. A buffer grown
// by one exceptional message (more slots than this) is released afterwards.
inline constexpr std::size_t kRetainedLengthSlots = std::size_t{1} << 16;

inline std::vector<std::size_t>& thread_length_slots() noexcept {
  thread_local std::vector<std::size_t> slots;
  return slots;
}

}  // namespace writer_detail

template <DescribedMessage M>
std::size_t encoded_len(const M& message) noexcept {
  writer_detail::DropLengths drop;
  return writer_detail::body_len(message, drop);
}

template <DescribedMessage M, typename Place>
std::uint8_t* measure_and_write(const M& message, Place&& place) {
  std::vector<std::size_t>& slots = writer_detail::thread_length_slots();
  bool kept = true;
  std::size_t body = 0;
  try {
    writer_detail::KeepLengths keep(slots);
    body = writer_detail::body_len(message, keep);
  } catch (const std::bad_alloc&) {
    kept = false;
    body = encoded_len(message);
  }
  std::uint8_t* out = std::forward<Place>(place)(body);
  if (kept) {
    writer_detail::KeptLengths lengths(slots.data());
    out = writer_detail::write_body(message, out, lengths);
  } else {
    writer_detail::RemeasuredLengths lengths;
    out = writer_detail::write_body(message, out, lengths);
  }
  if (slots.size() > writer_detail::kRetainedLengthSlots) {
    std::vector<std::size_t>().swap(slots);
  }
  return out;
}

template <DescribedMessage M>
std::uint8_t* write_message_body(const M& message, std::uint8_t* out) noexcept {
  return measure_and_write(message, [out](std::size_t) noexcept { return out; });
}

// Bytes a map occupies when held as field `number` of a message: per entry its key,
// length prefix and body. With number 1 this is encoded_len of a message holding only it.
template <typename V, typename C, typename A>
[[nodiscard]] std::size_t map_encoded_len(std::uint32_t number,
                                          const std::map<std::string, V, C, A>& map) noexcept {
  writer_detail::DropLengths drop;
  return writer_detail::map_len(number, map, drop);
}

}  // namespace tovrel::wire

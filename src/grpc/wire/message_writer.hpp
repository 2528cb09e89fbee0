// Writing described messages and computing their exact encoded lengths, generically.
// Lengths are arithmetic over field values (nothing is encoded to learn a size); the
// writer fills a buffer already sized from that length, so a body is written once.
// Pure functions of the message: any thread, no allocation, never fail.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "grpc/wire/message_description.hpp"
#include "grpc/wire/wire_format.hpp"

namespace tovrel::wire {

template <DescribedMessage M>
[[nodiscard]] std::size_t encoded_len(const M& message) noexcept;

template <DescribedMessage M>
std::uint8_t* write_message_body(const M& message, std::uint8_t* out) noexcept;

namespace writer_detail {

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

// Bytes a value occupies after its key (length prefix included for delimited values).
template <WireValue T>
std::size_t value_len(const T& value) noexcept {
  if constexpr (VarintScalar<T>) {
    return varint_length(varint_value(value));
  } else if constexpr (DoubleScalar<T>) {
    return 8;
  } else if constexpr (DelimitedLeaf<T>) {
    return varint_length(value.size()) + value.size();
  } else {
    const std::size_t body = encoded_len(value);
    return varint_length(body) + body;
  }
}

template <WireValue T>
std::uint8_t* write_value(std::uint8_t* out, const T& value) noexcept {
  if constexpr (VarintScalar<T>) {
    return write_varint(out, varint_value(value));
  } else if constexpr (DoubleScalar<T>) {
    return write_fixed64(out, std::bit_cast<std::uint64_t>(value));
  } else if constexpr (DelimitedLeaf<T>) {
    out = write_varint(out, value.size());
    return write_bytes(out, value.data(), value.size());
  } else {
    out = write_varint(out, encoded_len(value));
    return write_message_body(value, out);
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
template <typename V>
std::size_t map_entry_len(const std::string& key, const V& value) noexcept {
  std::size_t total = 0;
  if (!key.empty()) total += 1 + value_len(key);
  if constexpr (DescribedMessage<V>) {
    const std::size_t body = encoded_len(value);
    if (body != 0) total += 1 + varint_length(body) + body;
  } else {
    if (!is_default(value)) total += 1 + value_len(value);
  }
  return total;
}

template <typename Map>
std::size_t map_len(std::uint32_t number, const Map& map) noexcept {
  std::size_t total = key_length(number) * map.size();
  for (const auto& [key, value] : map) {
    const std::size_t entry = map_entry_len(key, value);
    total += varint_length(entry) + entry;
  }
  return total;
}

template <typename Map>
std::uint8_t* write_map(std::uint8_t* out, std::uint32_t number, const Map& map) noexcept {
  for (const auto& [key, value] : map) {
    out = write_key(out, number, WireType::LengthDelimited);
    out = write_varint(out, map_entry_len(key, value));
    if (!key.empty()) {
      out = write_key(out, 1, WireType::LengthDelimited);
      out = write_value(out, key);
    }
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (DescribedMessage<V>) {
      const std::size_t body = encoded_len(value);
      if (body != 0) {
        out = write_key(out, 2, WireType::LengthDelimited);
        out = write_varint(out, body);
        out = write_message_body(value, out);
      }
    } else if (!is_default(value)) {
      out = write_key(out, 2, wire_type_of<V>());
      out = write_value(out, value);
    }
  }
  return out;
}

// ---- One described field ----

template <typename Owner, typename Member>
std::size_t field_len(const Owner& message, const FieldDescriptor<Owner, Member>& field) noexcept {
  const Member& member = message.*(field.member);
  const std::size_t key = key_length(field.number);
  if constexpr (is_optional_v<Member>) {
    return member.has_value() ? key + value_len(*member) : 0;
  } else if constexpr (is_string_map_v<Member>) {
    return map_len(field.number, member);
  } else if constexpr (is_repeated_v<Member>) {
    using T = typename Member::value_type;
    if (member.empty()) return 0;
    if constexpr (PackableScalar<T>) {
      const std::size_t payload = packed_payload_len<T>(member);
      return key + varint_length(payload) + payload;
    } else {
      std::size_t total = key * member.size();
      for (const auto& element : member) total += value_len(element);
      return total;
    }
  } else {
    static_assert(!DescribedMessage<Member>,
                  "an embedded message field is held as std::optional<M> (it has presence)");
    return is_default(member) ? 0 : key + value_len(member);
  }
}

template <typename Owner, typename Member>
std::uint8_t* write_field(std::uint8_t* out, const Owner& message,
                          const FieldDescriptor<Owner, Member>& field) noexcept {
  const Member& member = message.*(field.member);
  if constexpr (is_optional_v<Member>) {
    using T = typename Member::value_type;
    if (member.has_value()) {
      out = write_key(out, field.number, wire_type_of<T>());
      out = write_value(out, *member);
    }
  } else if constexpr (is_string_map_v<Member>) {
    out = write_map(out, field.number, member);
  } else if constexpr (is_repeated_v<Member>) {
    using T = typename Member::value_type;
    if constexpr (PackableScalar<T>) {
      if (!member.empty()) {
        out = write_key(out, field.number, WireType::LengthDelimited);
        out = write_varint(out, packed_payload_len<T>(member));
        for (const auto& element : member) out = write_value(out, element);
      }
    } else {
      for (const auto& element : member) {
        out = write_key(out, field.number, WireType::LengthDelimited);
        out = write_value(out, element);
      }
    }
  } else if (!is_default(member)) {
    out = write_key(out, field.number, wire_type_of<Member>());
    out = write_value(out, member);
  }
  return out;
}

// A oneof writes its set arm whatever the arm's value (0, false, empty are written).
template <typename Owner, typename Variant, std::size_t N>
std::size_t field_len(const Owner& message,
                      const OneofDescriptor<Owner, Variant, N>& oneof) noexcept {
  const Variant& member = message.*(oneof.member);
  if (member.index() == 0) return 0;
  return std::visit(
      [&](const auto& arm) -> std::size_t {
        using T = std::remove_cvref_t<decltype(arm)>;
        if constexpr (std::same_as<T, std::monostate>) {
          return 0;
        } else {
          return key_length(oneof.arms[member.index() - 1].number) + value_len(arm);
        }
      },
      member);
}

template <typename Owner, typename Variant, std::size_t N>
std::uint8_t* write_field(std::uint8_t* out, const Owner& message,
                          const OneofDescriptor<Owner, Variant, N>& oneof) noexcept {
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
          return write_value(cursor, arm);
        }
      },
      member);
}

}  // namespace writer_detail

template <DescribedMessage M>
std::size_t encoded_len(const M& message) noexcept {
  static_assert(has_valid_field_numbers<M>(), "field numbers must be valid and distinct");
  return std::apply(
      [&](const auto&... fields) {
        return (std::size_t{0} + ... + writer_detail::field_len(message, fields));
      },
      Description<M>::fields);
}

template <DescribedMessage M>
std::uint8_t* write_message_body(const M& message, std::uint8_t* out) noexcept {
  std::apply(
      [&](const auto&... fields) {
        ((out = writer_detail::write_field(out, message, fields)), ...);
      },
      Description<M>::fields);
  return out;
}

// Bytes a map occupies when held as field `number` of a message: per entry its key,
// length prefix and body. With number 1 this is encoded_len of a message holding only it.
template <typename V, typename C, typename A>
[[nodiscard]] std::size_t map_encoded_len(std::uint32_t number,
                                          const std::map<std::string, V, C, A>& map) noexcept {
  return writer_detail::map_len(number, map);
}

}  // namespace tovrel::wire

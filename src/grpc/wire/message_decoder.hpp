// Generic proto3 decoder for described messages: dispatch by field number, wire-type
// checks, packed and unpacked repeated numbers, oneof and map merging, UTF-8 checks, the
// nesting budget, and unknown fields (groups included) skipped and dropped.
// A Decoder is single-use and single-threaded; lengths from the wire are compared with the
// bytes actually present before anything is allocated or copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "grpc/wire/decode_error.hpp"
#include "grpc/wire/message_description.hpp"
#include "grpc/wire/utf8.hpp"
#include "grpc/wire/wire_format.hpp"

namespace tovrel::wire {

// Levels of embedded messages accepted below the outermost message of a payload.
inline constexpr int kRecursionLimit = 100;

class Decoder {
 public:
  // `owner`, when set, keeps [begin, end) alive: SharedBytes fields become views of it.
  // Without an owner they are copied.
  Decoder(const std::uint8_t* begin, const std::uint8_t* end,
          std::shared_ptr<const void> owner) noexcept
      : position_(begin), end_(end), owner_(std::move(owner)) {}

  // Merges every remaining byte into `message` as its fields, with the full budget.
  template <DescribedMessage M>
  [[nodiscard]] bool merge_payload(M& message) {
    return merge_fields(message, end_, kRecursionLimit);
  }

  [[nodiscard]] DecodeError take_error() noexcept { return std::move(error_); }

 private:
  const std::uint8_t* position_;
  const std::uint8_t* end_;
  std::shared_ptr<const void> owner_;
  DecodeError error_;

  [[nodiscard]] std::size_t remaining() const noexcept {
    return static_cast<std::size_t>(end_ - position_);
  }

  bool fail(std::string reason) {
    error_.reason = std::move(reason);
    return false;
  }

  bool push_path(std::string_view message, std::string_view field) {
    error_.path.push_back({message, field});
    return false;
  }

  bool read_varint(std::uint64_t& value) noexcept {
    const std::size_t available = remaining() < 10 ? remaining() : 10;
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < available; ++i) {
      const std::uint8_t byte = position_[i];
      result |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) {
        // The tenth byte holds only bit 63; anything more overflows 64 bits.
        if (i == 9 && byte > 1) break;
        position_ += i + 1;
        value = result;
        return true;
      }
    }
    return false;
  }

  bool read_varint_or_fail(std::uint64_t& value) {
    return read_varint(value) || fail("invalid varint");
  }

  bool read_key(std::uint32_t& number, WireType& type) {
    std::uint64_t key;
    if (!read_varint_or_fail(key)) return false;
    if (key > 0xFFFFFFFFu) return fail("invalid key value: " + std::to_string(key));
    const auto raw_type = static_cast<std::uint32_t>(key & 7);
    if (raw_type > 5) return fail("invalid wire type value: " + std::to_string(raw_type));
    type = static_cast<WireType>(raw_type);
    number = static_cast<std::uint32_t>(key >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool expect_wire_type(WireType actual, WireType expected) {
    if (actual == expected) return true;
    std::string reason = "invalid wire type: ";
    reason.append(wire_type_name(actual));
    reason.append(" (expected ");
    reason.append(wire_type_name(expected));
    reason.push_back(')');
    return fail(std::move(reason));
  }

  // Reads a length prefix and checks that many bytes are present in the payload.
  bool read_length(std::size_t& length) {
    std::uint64_t raw;
    if (!read_varint_or_fail(raw)) return false;
    if (raw > remaining()) return fail("buffer underflow");
    length = static_cast<std::size_t>(raw);
    return true;
  }

  // The fields of one message until `limit`. A nested message must end exactly there;
  // a field that reads past it fails with "delimited length exceeded".
  template <DescribedMessage M>
  bool merge_fields(M& message, const std::uint8_t* limit, int budget) {
    while (position_ < limit) {
      std::uint32_t number;
      WireType type;
      if (!read_key(number, type)) return false;
      if (!dispatch(message, number, type, budget)) return false;
    }
    if (position_ != limit) return fail("delimited length exceeded");
    return true;
  }

  template <DescribedMessage M>
  bool dispatch(M& message, std::uint32_t number, WireType type, int budget) {
    static_assert(has_valid_field_numbers<M>(), "field numbers must be valid and distinct");
    bool handled = false;
    bool ok = true;
    std::apply(
        [&](const auto&... fields) {
          ((handled || !fields.has_number(number)
                ? void()
                : void((handled = true,
                        ok = merge_described(message, fields, number, type, budget)))),
           ...);
        },
        Description<M>::fields);
    if (!handled) return skip_field(number, type, budget);
    return ok;
  }

  bool skip_field(std::uint32_t number, WireType type, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    switch (type) {
      case WireType::Varint: {
        std::uint64_t ignored;
        if (!read_varint_or_fail(ignored)) return false;
        break;
      }
      case WireType::SixtyFourBit:
        length = 8;
        break;
      case WireType::ThirtyTwoBit:
        length = 4;
        break;
      case WireType::LengthDelimited:
        if (!read_varint_or_fail(length)) return false;
        break;
      case WireType::StartGroup:
        for (;;) {
          std::uint32_t inner_number;
          WireType inner_type;
          if (!read_key(inner_number, inner_type)) return false;
          if (inner_type == WireType::EndGroup) {
            if (inner_number != number) return fail("unexpected end group tag");
            break;
          }
          if (!skip_field(inner_number, inner_type, budget - 1)) return false;
        }
        break;
      case WireType::EndGroup:
        return fail("unexpected end group tag");
    }
    if (length > remaining()) return fail("buffer underflow");
    position_ += length;
    return true;
  }

  // ---- One value of a field occurrence ----

  template <WireValue T>
  bool merge_value(T& value, WireType type, int budget) {
    if constexpr (VarintScalar<T>) {
      if (!expect_wire_type(type, WireType::Varint)) return false;
      std::uint64_t raw;
      if (!read_varint_or_fail(raw)) return false;
      if constexpr (std::same_as<T, bool>) {
        value = raw != 0;
      } else if constexpr (std::is_enum_v<T> || std::same_as<T, std::int32_t>) {
        value = static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
      } else {
        value = static_cast<T>(raw);  // uint32 keeps the low 32 bits; int64 two's complement
      }
      return true;
    } else if constexpr (DoubleScalar<T>) {
      if (!expect_wire_type(type, WireType::SixtyFourBit)) return false;
      return read_double(value);
    } else if constexpr (DelimitedLeaf<T>) {
      if (!expect_wire_type(type, WireType::LengthDelimited)) return false;
      std::size_t length;
      if (!read_length(length)) return false;
      const std::uint8_t* data = position_;
      if constexpr (std::same_as<T, std::string>) {
        if (!is_valid_utf8(data, length)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        value.assign(reinterpret_cast<const char*>(data), length);
      } else if constexpr (std::same_as<T, SharedBytes>) {
        value = owner_ ? SharedBytes(owner_, {data, length}) : SharedBytes::copy_of({data, length});
      } else {
        value.assign(data, data + length);
      }
      position_ += length;
      return true;
    } else {
      if (!expect_wire_type(type, WireType::LengthDelimited)) return false;
      if (budget == 0) return fail("recursion limit reached");
      std::size_t length;
      if (!read_length(length)) return false;
      return merge_fields(value, position_ + length, budget - 1);
    }
  }

  bool read_double(double& value) {
    if (remaining() < 8) return fail("buffer underflow");
    value = std::bit_cast<double>(read_fixed64(position_));
    position_ += 8;
    return true;
  }

  template <PackableScalar T, typename List>
  bool merge_packed(List& list, int budget) {
    std::size_t length;
    if (!read_length(length)) return false;
    const std::uint8_t* limit = position_ + length;
    if constexpr (DoubleScalar<T>) {
      list.reserve(list.size() + length / 8);
    } else {
      // Every element ends in exactly one byte below 0x80: count them to size the list once.
      std::size_t count = 0;
      for (const std::uint8_t* p = position_; p < limit; ++p) count += *p < 0x80;
      list.reserve(list.size() + count);
    }
    while (position_ < limit) {
      T element{};
      if constexpr (DoubleScalar<T>) {
        if (!read_double(element)) return false;
      } else {
        if (!merge_value(element, WireType::Varint, budget)) return false;
      }
      list.push_back(element);
    }
    if (position_ != limit) return fail("delimited length exceeded");
    return true;
  }

  template <typename Map>
  bool merge_map_entry(Map& map, WireType type, int budget) {
    using V = typename Map::mapped_type;
    if (!expect_wire_type(type, WireType::LengthDelimited)) return false;
    if (budget == 0) return fail("recursion limit reached");
    std::size_t length;
    if (!read_length(length)) return false;
    const std::uint8_t* limit = position_ + length;
    std::string key;
    V value{};
    while (position_ < limit) {
      std::uint32_t number;
      WireType inner_type;
      if (!read_key(number, inner_type)) return false;
      bool ok;
      if (number == 1)
        ok = merge_value(key, inner_type, budget - 1);
      else if (number == 2)
        ok = merge_value(value, inner_type, budget - 1);
      else
        ok = skip_field(number, inner_type, budget - 1);
      if (!ok) return false;
    }
    if (position_ != limit) return fail("delimited length exceeded");
    // A repeated key replaces the earlier entry whole.
    map.insert_or_assign(std::move(key), std::move(value));
    return true;
  }

  // ---- One described field of a message ----

  template <typename Owner, typename Member>
  bool merge_described(Owner& message, const FieldDescriptor<Owner, Member>& field, std::uint32_t,
                       WireType type, int budget) {
    if (merge_member(message.*(field.member), type, budget)) return true;
    return push_path(Description<Owner>::name, field.name);
  }

  template <typename Member>
  bool merge_member(Member& member, WireType type, int budget) {
    if constexpr (is_optional_v<Member>) {
      using T = typename Member::value_type;
      if constexpr (DescribedMessage<T>) {
        // A message that arrives again merges into the one already present.
        return merge_value(member ? *member : member.emplace(), type, budget);
      } else {
        T value{};
        if (!merge_value(value, type, budget)) return false;
        member = std::move(value);
        return true;
      }
    } else if constexpr (is_string_map_v<Member>) {
      return merge_map_entry(member, type, budget);
    } else if constexpr (is_repeated_v<Member>) {
      using T = typename Member::value_type;
      if constexpr (PackableScalar<T>) {
        if (type == WireType::LengthDelimited) return merge_packed<T>(member, budget);
      }
      T element{};
      if (!merge_value(element, type, budget)) return false;
      member.push_back(std::move(element));
      return true;
    } else {
      return merge_value(member, type, budget);
    }
  }

  template <typename Owner, typename Variant, std::size_t N>
  bool merge_described(Owner& message, const OneofDescriptor<Owner, Variant, N>& oneof,
                       std::uint32_t number, WireType type, int budget) {
    Variant& member = message.*(oneof.member);
    const bool ok = [&]<std::size_t... Arm>(std::index_sequence<Arm...>) {
      bool result = true;
      ((oneof.arms[Arm].number == number ? void(result = merge_arm<Arm + 1>(member, type, budget))
                                         : void()),
       ...);
      return result;
    }
    (std::make_index_sequence<N>{});
    if (ok) return true;
    return push_path(Description<Owner>::name, oneof.name);
  }

  // The same arm again merges into the held value (a scalar arm is replaced); another
  // arm is decoded fresh and replaces the held one only once it decoded.
  template <std::size_t Index, typename Variant>
  bool merge_arm(Variant& member, WireType type, int budget) {
    using T = std::variant_alternative_t<Index, Variant>;
    if (member.index() == Index) return merge_value(std::get<Index>(member), type, budget);
    T fresh{};
    if (!merge_value(fresh, type, budget)) return false;
    member.template emplace<Index>(std::move(fresh));
    return true;
  }
};

}  // namespace tovrel::wire

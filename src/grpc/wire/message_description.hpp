// How a message struct is described to the codec, once: its name and a tuple of field
// descriptors, in the order the fields are written. Everything else (decode, write,
// encoded length) is derived from that description; descriptions are constexpr data.
//
// A message type M is described by specialising Description:
//
//   template <> struct Description<pb::spaces_v1::DiscreteSpec> {
//     using M = pb::spaces_v1::DiscreteSpec;
//     static constexpr std::string_view name = "DiscreteSpec";
//     static constexpr auto fields = std::tuple{
//         field(1, "n", &M::n),
//         field(2, "start", &M::start),
//     };
//   };
//
// The member's C++ type decides the protobuf type and label:
//   std::int64_t / std::uint64_t / std::uint32_t / bool    int64 / uint64 / uint32 / bool
//   std::int32_t or an enum with a 32-bit underlying type  enum (open: any number is kept)
//   double                                                 double
//   std::string                                            string (UTF-8 checked on decode)
//   ByteVector                                             bytes, copied on decode
//   SharedBytes                                            bytes, a view of the received buffer
//   a described message type M                             embedded message
//   T (any of the above but a message)                     singular, implicit presence
//   std::optional<T>                                       explicit presence (messages: always)
//   std::vector<number>                                    repeated, written packed
//   std::vector<T> (string, bytes, message)                repeated
//   std::map<std::string, V> (V string or message)         map; ordered, so output is stable
// A oneof is one std::variant<std::monostate, A1, ..., An> member described with
//   oneof("name", &M::member, {{number_1, "arm_1"}, ..., {number_n, "arm_n"}})
// where arm i holds alternative i. Place it in the tuple where it is to be written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "grpc/wire/shared_bytes.hpp"

namespace tovrel::wire {

// Specialised once per message type (see above). The primary template is left undefined.
template <typename M>
struct Description;

template <typename M>
concept DescribedMessage = requires {
  { Description<M>::name } -> std::convertible_to<std::string_view>;
  Description<M>::fields;
};

template <typename Owner, typename Member>
struct FieldDescriptor {
  using owner_type = Owner;
  using member_type = Member;

  std::uint32_t number;
  std::string_view name;
  Member Owner::*member;

  [[nodiscard]] constexpr bool has_number(std::uint32_t n) const noexcept { return n == number; }
};

struct OneofArm {
  std::uint32_t number;
  std::string_view name;
};

template <typename Owner, typename Variant, std::size_t ArmCount>
struct OneofDescriptor {
  using owner_type = Owner;
  using member_type = Variant;

  std::string_view name;
  Variant Owner::*member;
  std::array<OneofArm, ArmCount> arms;

  [[nodiscard]] constexpr bool has_number(std::uint32_t n) const noexcept {
    for (const auto& arm : arms) {
      if (arm.number == n) return true;
    }
    return false;
  }
  [[nodiscard]] constexpr std::uint32_t lowest_number() const noexcept {
    std::uint32_t lowest = arms[0].number;
    for (const auto& arm : arms) lowest = arm.number < lowest ? arm.number : lowest;
    return lowest;
  }
};

template <typename Owner, typename Member>
constexpr FieldDescriptor<Owner, Member> field(std::uint32_t number, std::string_view name,
                                               Member Owner::*member) {
  return {number, name, member};
}

template <typename Owner, typename... Alternatives, std::size_t ArmCount>
constexpr auto oneof(std::string_view name,
                     std::variant<std::monostate, Alternatives...> Owner::*member,
                     const OneofArm (&arms)[ArmCount]) {
  static_assert(ArmCount == sizeof...(Alternatives),
                "a oneof names one arm per alternative after std::monostate");
  OneofDescriptor<Owner, std::variant<std::monostate, Alternatives...>, ArmCount> out{
      name, member, {}};
  for (std::size_t i = 0; i < ArmCount; ++i) out.arms[i] = arms[i];
  return out;
}

// ---- Classification of member types (shared by the decoder, writer and length) ----

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_string_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
struct is_oneof_variant : std::false_type {};
template <typename... A>
struct is_oneof_variant<std::variant<std::monostate, A...>> : std::true_type {};

}  // namespace detail

// Numbers written as varints: the enum case covers open enums held as enum classes.
template <typename T>
concept VarintScalar = std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t> ||
    std::same_as<T, std::uint32_t> || std::same_as<T, std::int32_t> || std::same_as<T, bool> ||
    (std::is_enum_v<T> && sizeof(T) == 4);

template <typename T>
concept DoubleScalar = std::same_as<T, double>;

// Repeated fields of these types are written packed.
template <typename T>
concept PackableScalar = VarintScalar<T> || DoubleScalar<T>;

template <typename T>
concept DelimitedLeaf =
    std::same_as<T, std::string> || std::same_as<T, ByteVector> || std::same_as<T, SharedBytes>;

// A value that one field occurrence carries (not a list, map or optional).
template <typename T>
concept WireValue = PackableScalar<T> || DelimitedLeaf<T> || DescribedMessage<T>;

template <typename T>
inline constexpr bool is_optional_v = detail::is_optional<T>::value;
// A list of values; ByteVector is one bytes value, not a list.
template <typename T>
inline constexpr bool is_repeated_v = detail::is_vector<T>::value && !std::same_as<T, ByteVector>;
template <typename T>
inline constexpr bool is_string_map_v = detail::is_string_map<T>::value;
template <typename T>
inline constexpr bool is_oneof_variant_v = detail::is_oneof_variant<T>::value;

// A description is usable when every field number, oneof arms included, is a valid protobuf
// field number and appears once. Checked at compile time wherever a message is encoded or
// decoded, so a mistyped description does not build.
template <DescribedMessage M>
consteval bool has_valid_field_numbers() {
  constexpr auto numbers = std::apply(
      [](const auto&... fields) {
        std::array<std::uint32_t, 64> all{};
        std::size_t count = 0;
        // A message without fields expands the fold below to nothing.
        [[maybe_unused]] auto add = [&](const auto& descriptor) {
          if constexpr (requires { descriptor.arms; }) {
            for (const auto& arm : descriptor.arms) all[count++] = arm.number;
          } else {
            all[count++] = descriptor.number;
          }
        };
        (add(fields), ...);
        return std::pair{all, count};
      },
      Description<M>::fields);
  for (std::size_t i = 0; i < numbers.second; ++i) {
    const std::uint32_t n = numbers.first[i];
    if (n == 0 || n > 536870911 || (n >= 19000 && n <= 19999)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (numbers.first[j] == n) return false;
    }
  }
  return true;
}

}  // namespace tovrel::wire

// Element types (`DType`), the typed scalar (`Scalar`) the space library reasons about bounds
// with, and the little-endian codec between scalars and bytes. Pure functions with no state:
// safe from any thread. Every conversion is exact or correctly rounded; nothing here aborts.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

// The element-type code is also the number of the wire enum, so codes are never renumbered.
// `DType::Float32` and friends are the constants; a `DType` converts to its code and back.
class DType {
 public:
  enum Code : std::uint8_t {
    Unspecified = 0,
    Bool = 1,
    Uint8 = 2,
    Uint16 = 3,
    Uint32 = 4,
    Uint64 = 5,
    Int8 = 6,
    Int16 = 7,
    Int32 = 8,
    Int64 = 9,
    Float16 = 10,
    Float32 = 11,
    Float64 = 12,
  };
  static constexpr int kCodeCount = 13;

  constexpr DType() noexcept = default;
  constexpr DType(Code code) noexcept : code_(code) {}        // NOLINT: implicit by design
  constexpr operator Code() const noexcept { return code_; }  // NOLINT: switchable

  // Codes 0 to 12; anything else (an open wire enum, a Python integer) gives nothing.
  static constexpr std::optional<DType> from_code(std::int64_t code) noexcept {
    if (code < 0 || code >= kCodeCount) return std::nullopt;
    return DType(static_cast<Code>(code));
  }
  // Exactly the twelve lower-case display names ("float32"); "unspecified" gives nothing.
  static std::optional<DType> from_name(std::string_view name) noexcept;

  constexpr std::uint8_t code() const noexcept { return code_; }
  constexpr std::size_t item_size() const noexcept {
    constexpr std::uint8_t sizes[kCodeCount] = {0, 1, 1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8};
    return sizes[code_];
  }
  constexpr bool is_specified() const noexcept { return code_ != Unspecified; }
  constexpr bool is_unsigned_integer() const noexcept { return code_ >= Uint8 && code_ <= Uint64; }
  constexpr bool is_signed_integer() const noexcept { return code_ >= Int8 && code_ <= Int64; }
  constexpr bool is_integer() const noexcept { return code_ >= Uint8 && code_ <= Int64; }
  constexpr bool is_float() const noexcept { return code_ >= Float16 && code_ <= Float64; }

  // "float32" (Display form).
  std::string_view name() const noexcept;
  // "Float32" (Debug form).
  std::string_view debug_name() const noexcept;
  std::string to_string() const { return std::string(name()); }
  std::string to_debug_string() const { return std::string(debug_name()); }

 private:
  Code code_ = Unspecified;
};

// One typed value. A scalar does not carry its dtype: every operation takes the dtype that
// gives it meaning. `Int` holds 64 bits, read as unsigned under uint64 and signed otherwise.
class Scalar {
 public:
  enum class Kind : std::uint8_t { Bool, Int, Float };

  static constexpr Scalar Bool(bool value) noexcept { return Scalar(Kind::Bool, value ? 1u : 0u); }
  static constexpr Scalar Int(std::int64_t value) noexcept {
    return Scalar(Kind::Int, static_cast<std::uint64_t>(value));
  }
  static constexpr Scalar Uint(std::uint64_t bits) noexcept { return Scalar(Kind::Int, bits); }
  static constexpr Scalar Float(double value) noexcept {
    return Scalar(Kind::Float, std::bit_cast<std::uint64_t>(value));
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  constexpr bool is_int() const noexcept { return kind_ == Kind::Int; }
  constexpr bool is_float() const noexcept { return kind_ == Kind::Float; }

  // Accessors of the arm held; calling the wrong one reads the raw bits reinterpreted.
  constexpr bool as_bool() const noexcept { return bits_ != 0; }
  constexpr std::int64_t as_int() const noexcept { return static_cast<std::int64_t>(bits_); }
  constexpr std::uint64_t as_uint() const noexcept { return bits_; }
  constexpr double as_float() const noexcept { return std::bit_cast<double>(bits_); }

  // Bitwise equality of kind and payload (a NaN equals the same NaN); for ordering under a
  // dtype use compare_scalars.
  friend constexpr bool operator==(const Scalar&, const Scalar&) = default;

  std::string to_debug_string() const;

 private:
  constexpr Scalar(Kind kind, std::uint64_t bits) noexcept : kind_(kind), bits_(bits) {}
  Kind kind_;
  std::uint64_t bits_;
};

class ScalarError {
 public:
  enum class Kind : std::uint8_t { UnspecifiedDtype, ByteLengthMismatch, OutOfRange };

  static ScalarError unspecified_dtype() { return ScalarError(Kind::UnspecifiedDtype); }
  static ScalarError byte_length_mismatch(std::size_t len, std::size_t elem, DType dtype);
  static ScalarError out_of_range(std::string value, DType dtype);

  Kind kind() const noexcept { return kind_; }
  std::size_t len() const noexcept { return len_; }
  std::size_t elem() const noexcept { return elem_; }
  DType dtype() const noexcept { return dtype_; }
  const std::string& value() const noexcept { return value_; }

  std::string to_string() const;
  std::string to_debug_string() const;
  friend bool operator==(const ScalarError&, const ScalarError&) = default;

 private:
  explicit ScalarError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t len_ = 0;
  std::size_t elem_ = 0;
  DType dtype_;
  std::string value_;
};

// Decodes one item-size chunk (the caller guarantees its length and a specified dtype).
Scalar decode_scalar(std::span<const std::uint8_t> chunk, DType dtype) noexcept;
std::expected<std::vector<Scalar>, ScalarError> decode_scalars(std::span<const std::uint8_t> bytes,
                                                               DType dtype);

// Appends the item-size bytes of one scalar; dtype must be specified (nothing is written
// otherwise).
void encode_scalar(Scalar scalar, DType dtype, std::vector<std::uint8_t>& out);
// Writes the item-size bytes of one scalar at `out` (which has room for them).
void encode_scalar_to(Scalar scalar, DType dtype, std::uint8_t* out) noexcept;
std::expected<std::vector<std::uint8_t>, ScalarError> encode_scalars(
    std::span<const Scalar> scalars, DType dtype);
std::expected<std::vector<std::uint8_t>, ScalarError> encode_int_scalars(
    std::span<const std::int64_t> values, DType dtype);

std::expected<void, ScalarError> check_signed_integer_range(std::int64_t value, DType dtype);
std::expected<void, ScalarError> check_integer_range(std::uint64_t value, DType dtype);

// Exact order of a and b under dtype (integers never round through binary64); NaN is
// unordered, -0.0 equals 0.0.
std::partial_ordering compare_scalars(Scalar a, Scalar b, DType dtype) noexcept;

// The scalar as binary64: Bool 0.0/1.0, Int unsigned under uint64 and signed otherwise
// (round to nearest), Float as it is.
double scalar_to_double(Scalar scalar, DType dtype) noexcept;

}  // namespace tovrel

/*
 * Implements the DType name tables, the little-endian scalar codec, the integer range checks and
 * the exact mixed ordering of scalars. Decoding reads one item-size chunk per element into a Bool,
 * Int or Float Scalar. Encoding goes through encode_scalar_to, which converts the scalar to the
 * target dtype's kind, truncating or clamping floats for integer targets, before writing the
 * bytes. compare_scalars orders integers against floats without rounding the integer to binary64,
 * by comparing against the floor of the float.
 */
#include "spaces/scalar.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/float_text.hpp"
#include "spaces/float16.hpp"

namespace tovrel {
namespace {

// Indexed by DType code, so the order must match the Code enum; entry 0 is the unspecified name.
constexpr std::array<std::string_view, DType::kCodeCount> kDisplayNames = {
    "unspecified", "bool",  "uint8", "uint16",  "uint32",  "uint64", "int8",
    "int16",       "int32", "int64", "float16", "float32", "float64"};
constexpr std::array<std::string_view, DType::kCodeCount> kDebugNames = {
    "Unspecified", "Bool",  "Uint8", "Uint16",  "Uint32",  "Uint64", "Int8",
    "Int16",       "Int32", "Int64", "Float16", "Float32", "Float64"};

// Exact powers of two, 2^63 and 2^64, serving as the int64 and uint64 limits when testing doubles.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// memcpy reads the element whole from a possibly unaligned byte pointer without breaking aliasing
// rules.
template <typename T>
T load_le(const std::uint8_t* p) noexcept {
  // The build targets little-endian x86-64 and ARM, where a plain copy is the LE read.
  static_assert(std::endian::native == std::endian::little);
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <typename T>
void store_le(std::uint8_t* p, T value) noexcept {
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(p, &value, sizeof(T));
}

// Truncation toward zero into int64 with the saturation the codec specifies; never casts a
// NaN or an out-of-range double.
std::int64_t truncate_to_int64(double value) noexcept {
  // The checks come before the cast because casting NaN or an out-of-range double to int64 is
  // undefined; 1e19 yields INT64_MAX, -1e19 INT64_MIN, and 2.9 truncates to 2.
  if (std::isnan(value)) return 0;
  if (value >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Unlike the other integer targets, uint8 clamps: -3.7 gives 0, 300.5 gives 255 and 12.9 gives 12.
std::uint8_t clamp_to_uint8(double value) noexcept {
  if (std::isnan(value)) return 0;
  if (value <= 0.0) return 0;
  if (value >= 255.0) return 255;
  return static_cast<std::uint8_t>(value);
}

// Integer view of a Bool or Int scalar.
std::uint64_t integer_view(Scalar s) noexcept {
  // A Bool counts as 0 or 1 so it can be ordered against integers and floats.
  return s.is_bool() ? (s.as_bool() ? 1u : 0u) : s.as_uint();
}

// Order of integer view i against float f under the signedness of the dtype; exact.
std::partial_ordering compare_integer_float(std::uint64_t i, double f, bool is_unsigned) noexcept {
  if (std::isnan(f)) return std::partial_ordering::unordered;
  // Comparing against floor(f) keeps the test in integers; a tie with a fractional f means i is
  // below f. With i 3 and f 3.5, the floor is 3 and ties, then f != g makes it less; signed i -4
  // with f -3.5 likewise gives floor -4 and less.
  const double g = std::floor(f);
  std::partial_ordering order = std::partial_ordering::equivalent;
  if (is_unsigned) {
    // A float below zero or at least 2^64 lies beyond every uint64, so the result is known without
    // converting g.
    if (g < 0.0) return std::partial_ordering::greater;
    if (g >= kTwoPow64) return std::partial_ordering::less;
    order = i <=> static_cast<std::uint64_t>(g);
  } else {
    // The signed case works the same way: g outside [-2^63, 2^63) lies beyond every int64, and
    // inside that range the cast of g is exact because g is integral.
    if (g < -kTwoPow63) return std::partial_ordering::greater;
    if (g >= kTwoPow63) return std::partial_ordering::less;
    order = static_cast<std::int64_t>(i) <=> static_cast<std::int64_t>(g);
  }
  if (order != std::partial_ordering::equivalent) return order;
  return f != g ? std::partial_ordering::less : std::partial_ordering::equivalent;
}

// Swaps less and greater so that a float-versus-integer comparison can reuse compare_integer_float
// with its arguments exchanged.
std::partial_ordering mirror(std::partial_ordering order) noexcept {
  if (order == std::partial_ordering::less) return std::partial_ordering::greater;
  if (order == std::partial_ordering::greater) return std::partial_ordering::less;
  return order;
}

// Low bits of a 64-bit integer under an integer (or bool-as-int) target.
void store_integer_bits(std::uint8_t* out, std::uint64_t bits, DType dtype) noexcept {
  // Only the low bytes are written, so wider values wrap: bits 300 under Int8 store 44.
  switch (dtype) {
    case DType::Uint8:
    case DType::Int8:
      out[0] = static_cast<std::uint8_t>(bits);
      break;
    case DType::Uint16:
    case DType::Int16:
      store_le(out, static_cast<std::uint16_t>(bits));
      break;
    case DType::Uint32:
    case DType::Int32:
      store_le(out, static_cast<std::uint32_t>(bits));
      break;
    case DType::Uint64:
    case DType::Int64:
      store_le(out, bits);
      break;
    // Non-integer dtypes write nothing; Bool never reaches here because encode_scalar_to handles
    // it first.
    default:
      break;
  }
}

void store_float(std::uint8_t* out, double value, DType dtype) noexcept {
  switch (dtype) {
    case DType::Float16:
      // float16 is converted straight from binary64 by float16_bits_from_double; float32 narrows
      // with a cast.
      store_le(out, float16_bits_from_double(value));
      break;
    case DType::Float32:
      store_le(out, static_cast<float>(value));
      break;
    case DType::Float64:
      store_le(out, value);
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<DType> DType::from_name(std::string_view name) noexcept {
  // Starts at code 1 so "unspecified" never parses to a dtype.
  for (int code = 1; code < kCodeCount; ++code) {
    if (kDisplayNames[code] == name) return DType(static_cast<Code>(code));
  }
  return std::nullopt;
}

std::string_view DType::name() const noexcept { return kDisplayNames[code_]; }
std::string_view DType::debug_name() const noexcept { return kDebugNames[code_]; }

std::string Scalar::to_debug_string() const {
  switch (kind_) {
    case Kind::Bool:
      return as_bool() ? "Bool(true)" : "Bool(false)";
    case Kind::Int:
      return fmt::format("Int({})", as_int());
    case Kind::Float:
      return fmt::format("Float({})", format_shortest(as_float()));
  }
  return {};
}

ScalarError ScalarError::byte_length_mismatch(std::size_t len, std::size_t elem, DType dtype) {
  ScalarError error(Kind::ByteLengthMismatch);
  error.len_ = len;
  error.elem_ = elem;
  error.dtype_ = dtype;
  return error;
}

ScalarError ScalarError::out_of_range(std::string value, DType dtype) {
  ScalarError error(Kind::OutOfRange);
  error.value_ = std::move(value);
  error.dtype_ = dtype;
  return error;
}

std::string ScalarError::to_string() const {
  switch (kind_) {
    case Kind::UnspecifiedDtype:
      return "cannot encode or decode scalars with unspecified dtype";
    case Kind::ByteLengthMismatch:
      return fmt::format("byte length {} is not a multiple of element size {} for {}", len_, elem_,
                         dtype_.debug_name());
    case Kind::OutOfRange:
      return fmt::format("value {} is out of range for {}", value_, dtype_.debug_name());
  }
  return {};
}

std::string ScalarError::to_debug_string() const {
  switch (kind_) {
    case Kind::UnspecifiedDtype:
      return "UnspecifiedDtype";
    case Kind::ByteLengthMismatch:
      return fmt::format("ByteLengthMismatch {{ len: {}, elem: {}, dtype: {} }}", len_, elem_,
                         dtype_.debug_name());
    case Kind::OutOfRange:
      return fmt::format("OutOfRange {{ value: \"{}\", dtype: {} }}", value_, dtype_.debug_name());
  }
  return {};
}

// Nothing is checked here; decode_scalars passes chunks of exactly item_size bytes with a
// specified dtype.
Scalar decode_scalar(std::span<const std::uint8_t> chunk, DType dtype) noexcept {
  const std::uint8_t* p = chunk.data();
  switch (dtype) {
    case DType::Bool:
      return Scalar::Bool(p[0] != 0);
    case DType::Uint8:
      return Scalar::Int(p[0]);
    case DType::Uint16:
      return Scalar::Int(load_le<std::uint16_t>(p));
    case DType::Uint32:
      return Scalar::Int(load_le<std::uint32_t>(p));
    case DType::Uint64:
      // Uint64 keeps its raw bits through Scalar::Uint because it may exceed int64; the narrower
      // unsigned types fit as non-negative Int values.
      return Scalar::Uint(load_le<std::uint64_t>(p));
    case DType::Int8:
      // The cast to int8 sign-extends, so byte 0xFF decodes as -1.
      return Scalar::Int(static_cast<std::int8_t>(p[0]));
    case DType::Int16:
      return Scalar::Int(load_le<std::int16_t>(p));
    case DType::Int32:
      return Scalar::Int(load_le<std::int32_t>(p));
    case DType::Int64:
      return Scalar::Int(load_le<std::int64_t>(p));
    case DType::Float16:
      return Scalar::Float(double_from_float16_bits(load_le<std::uint16_t>(p)));
    case DType::Float32:
      return Scalar::Float(static_cast<double>(load_le<float>(p)));
    case DType::Float64:
      return Scalar::Float(load_le<double>(p));
    case DType::Unspecified:
      break;
  }
  // Reached only for Unspecified, which decode_scalars rejects before decoding.
  return Scalar::Int(0);
}

std::expected<std::vector<Scalar>, ScalarError> decode_scalars(std::span<const std::uint8_t> bytes,
                                                               DType dtype) {
  if (!dtype.is_specified()) return std::unexpected(ScalarError::unspecified_dtype());
  const std::size_t size = dtype.item_size();
  // A length that is not a whole number of items is refused, e.g. 6 bytes under float32 with item
  // size 4; empty input gives an empty vector.
  if (bytes.size() % size != 0) {
    return std::unexpected(ScalarError::byte_length_mismatch(bytes.size(), size, dtype));
  }
  std::vector<Scalar> out;
  out.reserve(bytes.size() / size);
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    out.push_back(decode_scalar(bytes.subspan(at, size), dtype));
  }
  return out;
}

void encode_scalar_to(Scalar scalar, DType dtype, std::uint8_t* out) noexcept {
  // Bool targets store one byte: 1 for any non-zero Int and for any Float that is not zero.
  if (dtype == DType::Bool) {
    bool value = false;
    switch (scalar.kind()) {
      case Scalar::Kind::Bool:
        value = scalar.as_bool();
        break;
      case Scalar::Kind::Int:
        value = scalar.as_uint() != 0;
        break;
      case Scalar::Kind::Float:
        value = !(scalar.as_float() == 0.0);  // NaN is not equal to zero
        break;
    }
    out[0] = value ? 1 : 0;
    return;
  }
  if (dtype.is_integer()) {
    std::uint64_t bits = 0;
    switch (scalar.kind()) {
      case Scalar::Kind::Bool:
        bits = scalar.as_bool() ? 1 : 0;
        break;
      case Scalar::Kind::Int:
        bits = scalar.as_uint();
        break;
      case Scalar::Kind::Float:
        // uint8 is the one integer target that clamps; the others wrap after truncation.
        bits = dtype == DType::Uint8
                   ? clamp_to_uint8(scalar.as_float())
                   : static_cast<std::uint64_t>(truncate_to_int64(scalar.as_float()));
        break;
    }
    store_integer_bits(out, bits, dtype);
    return;
  }
  if (dtype.is_float()) {
    double value = 0.0;
    switch (scalar.kind()) {
      case Scalar::Kind::Bool:
        value = scalar.as_bool() ? 1.0 : 0.0;
        break;
      case Scalar::Kind::Int:
        // Int payloads are read as signed on the way to a float target.
        value = static_cast<double>(scalar.as_int());
        break;
      case Scalar::Kind::Float:
        value = scalar.as_float();
        break;
    }
    store_float(out, value, dtype);
  }
}

void encode_scalar(Scalar scalar, DType dtype, std::vector<std::uint8_t>& out) {
  // An unspecified dtype appends nothing and leaves out unchanged.
  if (!dtype.is_specified()) return;
  const std::size_t at = out.size();
  out.resize(at + dtype.item_size());
  encode_scalar_to(scalar, dtype, out.data() + at);
}

std::expected<std::vector<std::uint8_t>, ScalarError> encode_scalars(
    std::span<const Scalar> scalars, DType dtype) {
  if (!dtype.is_specified()) return std::unexpected(ScalarError::unspecified_dtype());
  // The buffer is sized once up front, and encode_scalar_to fills each item in place.
  std::vector<std::uint8_t> out(scalars.size() * dtype.item_size());
  std::uint8_t* at = out.data();
  for (const Scalar& scalar : scalars) {
    encode_scalar_to(scalar, dtype, at);
    at += dtype.item_size();
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, ScalarError> encode_int_scalars(
    std::span<const std::int64_t> values, DType dtype) {
  if (!dtype.is_specified()) return std::unexpected(ScalarError::unspecified_dtype());
  std::vector<std::uint8_t> out(values.size() * dtype.item_size());
  std::uint8_t* at = out.data();
  for (std::int64_t value : values) {
    encode_scalar_to(Scalar::Int(value), dtype, at);
    at += dtype.item_size();
  }
  return out;
}

// Float dtypes and int64 accept every value. Under Uint64 the upper limit is INT64_MAX, so only
// negatives are rejected. -1 under uint8 fails and 255 passes.
std::expected<void, ScalarError> check_signed_integer_range(std::int64_t value, DType dtype) {
  std::int64_t low = 0;
  std::int64_t high = 0;
  switch (dtype) {
    case DType::Unspecified:
      return std::unexpected(ScalarError::unspecified_dtype());
    case DType::Float16:
    case DType::Float32:
    case DType::Float64:
    case DType::Int64:
      return {};
    case DType::Bool:
      high = 1;
      break;
    case DType::Uint8:
      high = 255;
      break;
    case DType::Uint16:
      high = 65535;
      break;
    case DType::Uint32:
      high = 4294967295;
      break;
    case DType::Uint64:
      high = std::numeric_limits<std::int64_t>::max();
      break;
    case DType::Int8:
      low = -128;
      high = 127;
      break;
    case DType::Int16:
      low = -32768;
      high = 32767;
      break;
    case DType::Int32:
      low = -2147483648LL;
      high = 2147483647;
      break;
  }
  if (value < low || value > high) {
    return std::unexpected(ScalarError::out_of_range(std::to_string(value), dtype));
  }
  return {};
}

// The value is compared only against an upper limit, with no lower check; 128 fails under int8,
// and Int64 rejects anything above INT64_MAX.
std::expected<void, ScalarError> check_integer_range(std::uint64_t value, DType dtype) {
  std::uint64_t high = 0;
  switch (dtype) {
    case DType::Unspecified:
      return std::unexpected(ScalarError::unspecified_dtype());
    case DType::Float16:
    case DType::Float32:
    case DType::Float64:
    case DType::Uint64:
      return {};
    case DType::Bool:
      high = 1;
      break;
    case DType::Uint8:
      high = 255;
      break;
    case DType::Uint16:
      high = 65535;
      break;
    case DType::Uint32:
      high = 4294967295u;
      break;
    case DType::Int8:
      high = 127;
      break;
    case DType::Int16:
      high = 32767;
      break;
    case DType::Int32:
      high = 2147483647;
      break;
    case DType::Int64:
      high = std::numeric_limits<std::int64_t>::max();
      break;
  }
  if (value > high) return std::unexpected(ScalarError::out_of_range(std::to_string(value), dtype));
  return {};
}

std::partial_ordering compare_scalars(Scalar a, Scalar b, DType dtype) noexcept {
  // Only Uint64 reads Int payloads as unsigned; every other dtype orders them as signed.
  const bool is_unsigned = dtype == DType::Uint64;
  if (a.is_bool() && b.is_bool()) return a.as_bool() <=> b.as_bool();
  if (!a.is_float() && !b.is_float()) {
    const std::uint64_t x = integer_view(a);
    const std::uint64_t y = integer_view(b);
    if (is_unsigned) return x <=> y;
    return static_cast<std::int64_t>(x) <=> static_cast<std::int64_t>(y);
  }
  // Double comparison makes -0.0 equal to 0.0 and leaves NaN unordered.
  if (a.is_float() && b.is_float()) return a.as_float() <=> b.as_float();
  if (b.is_float()) return compare_integer_float(integer_view(a), b.as_float(), is_unsigned);
  // Here a is the float, so the integer-first result is mirrored.
  return mirror(compare_integer_float(integer_view(b), a.as_float(), is_unsigned));
}

double scalar_to_double(Scalar scalar, DType dtype) noexcept {
  switch (scalar.kind()) {
    case Scalar::Kind::Bool:
      return scalar.as_bool() ? 1.0 : 0.0;
    case Scalar::Kind::Int:
      // Under Uint64 the bits convert as unsigned, so all-ones bits become about 1.8e19 rather
      // than -1.0.
      return dtype == DType::Uint64 ? static_cast<double>(scalar.as_uint())
                                    : static_cast<double>(scalar.as_int());
    case Scalar::Kind::Float:
      return scalar.as_float();
  }
  return 0.0;
}

}  // namespace tovrel

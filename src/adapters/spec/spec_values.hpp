// The value types of the adapter documents' keys: numbers, counts, whole numbers, frame
// offsets and [min, max] ranges; rotation encodings, encoding preference lists, custom
// encodings and rotation literals. Each reads one parsed JSON value (the reader texts are
// fixed) and writes its normal form. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/spec/json_value.hpp"

namespace tovrel::adapters {

// A value read from a document, or the one message that ends the read.
template <typename T>
using ReadResult = std::expected<T, std::string>;

// Moves a value that was read into `out`; gives the message instead when the read failed.
template <typename T>
std::optional<std::string> assign_read(ReadResult<T>&& result, T& out) {
  if (!result) return std::move(result.error());
  out = std::move(*result);
  return std::nullopt;
}

// Where a field reader leaves the message that ends a record's read.
using FieldFailure = std::optional<std::string>;

// The largest count a document may give (2^24).
inline constexpr std::uint32_t spec_uint_limit = 16777216;

struct SpecRange {
  double min = 0.0;
  double max = 0.0;
  friend bool operator==(const SpecRange&, const SpecRange&) = default;
};

// ---- Numbers ------------------------------------------------------------------------------
ReadResult<double> read_spec_number(const JsonValue& value);  // expected "a number"
ReadResult<double> read_f64(const JsonValue& value);          // expected "f64"
ReadResult<std::optional<double>> read_optional_number(const JsonValue& value);
ReadResult<std::uint32_t> read_spec_uint(const JsonValue& value);
ReadResult<std::optional<std::uint32_t>> read_optional_spec_uint(const JsonValue& value);
ReadResult<std::int64_t> read_spec_int(const JsonValue& value);
ReadResult<std::vector<std::int64_t>> read_spec_int_list(const JsonValue& value);
ReadResult<std::vector<std::int32_t>> read_frame_offsets(const JsonValue& value);
ReadResult<SpecRange> read_spec_range(const JsonValue& value);
ReadResult<std::optional<SpecRange>> read_optional_range(const JsonValue& value);
// A JSON string (null refused); and one where null means none.
ReadResult<std::string> read_string(const JsonValue& value);
ReadResult<std::optional<std::string>> read_optional_string(const JsonValue& value);
// JSON true or false only.
ReadResult<bool> read_bool(const JsonValue& value);

void append_range(std::string& out, const SpecRange& range);
void append_optional_range(std::string& out, const std::optional<SpecRange>& range);

// ---- Rotation encodings -------------------------------------------------------------------

enum class RotationEncoding : std::uint8_t { QuatXyzw, QuatWxyz, AxisAngle, Rot6d, Rot6dRowmajor, EulerXyz };

inline constexpr RotationEncoding all_rotation_encodings[] = {
    RotationEncoding::QuatXyzw, RotationEncoding::QuatWxyz,      RotationEncoding::AxisAngle,
    RotationEncoding::Rot6d,    RotationEncoding::Rot6dRowmajor, RotationEncoding::EulerXyz};

std::string_view rotation_encoding_name(RotationEncoding encoding) noexcept;
// 4, 4, 3, 6, 6, 3.
std::uint32_t rotation_value_count(RotationEncoding encoding) noexcept;
// Exact, case-sensitive match of one of the six names.
std::optional<RotationEncoding> rotation_encoding_from_name(std::string_view name) noexcept;

// One entry of an encoding list: one of the six encodings, or another name kept as text.
struct EncodingRef {
  std::optional<RotationEncoding> encoding;
  std::string name;  // the text as written (the encoding's name when it is one)
  friend bool operator==(const EncodingRef&, const EncodingRef&) = default;
};

// Most preferred first, non-empty, no text twice.
using EncodingPreference = std::vector<EncodingRef>;

inline constexpr std::string_view default_custom_encoding_name = "custom";

struct CustomEncoding {
  RotationEncoding base = RotationEncoding::QuatXyzw;
  std::string name{default_custom_encoding_name};
  std::optional<std::string> from_base;
  std::optional<std::string> to_base;
  friend bool operator==(const CustomEncoding&, const CustomEncoding&) = default;
};

// The `encoding` of a state part.
using EncodingSpec = std::variant<EncodingPreference, CustomEncoding>;
// The `encoding` of an actuator.
using ActuatorEncoding = std::variant<RotationEncoding, CustomEncoding>;

struct RotationLiteralWire {
  RotationEncoding encoding = RotationEncoding::QuatXyzw;
  std::vector<double> value;
  friend bool operator==(const RotationLiteralWire&, const RotationLiteralWire&) = default;
};

// Where a value is read decides a few texts: inside a model input leaf an encoding may also
// be named by {"name": {}}.
enum class EncodingContext { ModelLeaf, Elsewhere };

ReadResult<RotationEncoding> read_rotation_encoding(const JsonValue& value, EncodingContext context);
// The texts of a preference list in order, repeats dropped; null is for the caller.
ReadResult<std::vector<std::string>> read_preference_names(const JsonValue& value);
ReadResult<EncodingPreference> read_encoding_preference(const JsonValue& value);
ReadResult<std::optional<EncodingPreference>> read_optional_encoding_preference(const JsonValue& value);
ReadResult<CustomEncoding> read_custom_encoding(const JsonValue& value, EncodingContext context);
ReadResult<std::optional<EncodingSpec>> read_optional_encoding_spec(const JsonValue& value);
ReadResult<std::optional<ActuatorEncoding>> read_optional_actuator_encoding(const JsonValue& value);
ReadResult<RotationLiteralWire> read_rotation_literal(const JsonValue& value);

// The first of the six encodings a preference names, if any.
std::optional<RotationEncoding> first_rotation_encoding(const EncodingPreference& preference) noexcept;

void append_preference_names(std::string& out, std::span<const std::string_view> names);
void append_encoding_preference(std::string& out, const EncodingPreference& preference);
void append_custom_encoding(std::string& out, const CustomEncoding& encoding);
void append_encoding_spec(std::string& out, const EncodingSpec& spec);
void append_actuator_encoding(std::string& out, const ActuatorEncoding& encoding);
void append_rotation_literal(std::string& out, const RotationLiteralWire& literal);

// The `extra` map of an open record: unknown keys in byte-wise order with their raw values.
using ExtraMap = std::map<std::string, JsonValue>;
// ,"key":value for each entry (the record's known fields precede them).
void append_extra(std::string& out, const ExtraMap& extra);

}  // namespace tovrel::adapters

/*
 * Reads spec values out of parsed JsonValue trees and writes them back as compact JSON for the
 * normal form. Each read_* returns a ReadResult holding either the value or a one-line message,
 * and each optional variant maps JSON null to an empty optional before delegating. Rotation
 * encodings are an enum with a fixed name and value count, read from a bare name, a single-key
 * map, a preference list or a custom-encoding object, and the append_* writers emit the matching
 * shapes. Readers of ranges, literals and custom encodings check element types before counts and
 * refuse repeated or unknown keys.
 */
#include "adapters/spec/spec_values.hpp"

#include <algorithm>
#include <limits>

#include "adapters/spec/record_checks.hpp"
#include "base/float_text.hpp"

namespace tovrel::adapters {

namespace {

// The expected-type phrase for a range that is not an array at all; a wrong length gets
// range_count_message instead.
constexpr std::string_view pair_phrase = "a range, a pair of numbers [min, max]";

std::string range_count_message(std::size_t count) {
  return "range must be a pair of numbers [min, max], got " + std::to_string(count);
}

}  // namespace

// ---- Numbers ------------------------------------------------------------------------------

ReadResult<double> read_spec_number(const JsonValue& value) {
  // Any numeric kind passes is_number, so unsigned, negative and fractional JSON numbers all come
  // back as a double.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "a number"));
  return value.as_double();
}

ReadResult<std::optional<double>> read_optional_number(const JsonValue& value) {
  if (value.is_null()) return std::optional<double>{};
  return read_spec_number(value);
}

// Same test as read_spec_number, but the type message names "f64".
ReadResult<double> read_f64(const JsonValue& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.as_double();
}

// Examples: 5 gives 5; a value above spec_uint_limit is refused with both numbers in the message;
// -1 is refused as negative; 2.5 is refused and shown via format_shortest; a string gets the type
// message.
ReadResult<std::uint32_t> read_spec_uint(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Unsigned:
      if (value.unsigned_value > spec_uint_limit) {
        return std::unexpected("must be a non-negative integer no larger than " + std::to_string(spec_uint_limit) +
                               ", got " + std::to_string(value.unsigned_value));
      }
      return static_cast<std::uint32_t>(value.unsigned_value);
    case JsonValue::Kind::Negative:
      return std::unexpected("must be a non-negative integer, got " + std::to_string(value.negative_value));
    case JsonValue::Kind::Fraction:
      return std::unexpected("must be a non-negative integer, got " + format_shortest(value.fraction));
    default:
      return std::unexpected(invalid_type(value, "a non-negative integer"));
  }
}

ReadResult<std::optional<std::uint32_t>> read_optional_spec_uint(const JsonValue& value) {
  if (value.is_null()) return std::optional<std::uint32_t>{};
  return read_spec_uint(value);
}

// Accepts the full int64 range: unsigned values up to 9223372036854775807 and every negative as
// stored, so 9223372036854775808 is the smallest unsigned value refused.
ReadResult<std::int64_t> read_spec_int(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Unsigned:
      if (value.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected("a whole number no larger than 9223372036854775807, got " +
                               std::to_string(value.unsigned_value));
      }
      return static_cast<std::int64_t>(value.unsigned_value);
    case JsonValue::Kind::Negative:
      return value.negative_value;
    case JsonValue::Kind::Fraction:
      return std::unexpected("a whole number, got " + format_shortest(value.fraction));
    default:
      return std::unexpected(invalid_type(value, "a whole number"));
  }
}

// Stops at the first element that is not a whole number and returns its message, which does not
// name the element's index.
ReadResult<std::vector<std::int64_t>> read_spec_int_list(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::int64_t> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto number = read_spec_int(item);
    if (!number) return std::unexpected(std::move(number.error()));
    out.push_back(*number);
  }
  return out;
}

// Reads as int64 first, then narrows; 2147483648 is refused, while -2147483648 and 2147483647 fit.
ReadResult<std::vector<std::int32_t>> read_frame_offsets(const JsonValue& value) {
  auto whole = read_spec_int_list(value);
  if (!whole) return std::unexpected(std::move(whole.error()));
  std::vector<std::int32_t> out;
  out.reserve(whole->size());
  for (std::int64_t offset : *whole) {
    if (offset < std::numeric_limits<std::int32_t>::min() || offset > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected("a frame offset must fit in 32 bits, got " + std::to_string(offset));
    }
    out.push_back(static_cast<std::int32_t>(offset));
  }
  return out;
}

// Order of checks: [] gives count 0; ["a"] gives a type error; [1] gives count 1; [1, "b"] gives a
// type error; [1, 2, 3] gives count 3 only after both bounds read; [3, 1] gives the order message.
ReadResult<SpecRange> read_spec_range(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Array) return std::unexpected(invalid_type(value, pair_phrase));
  const auto& items = value.items;
  // The bounds' types are looked at before the count, the count before their order.
  if (items.empty()) return std::unexpected(range_count_message(0));
  auto min = read_spec_number(items[0]);
  if (!min) return std::unexpected(std::move(min.error()));
  if (items.size() == 1) return std::unexpected(range_count_message(1));
  auto max = read_spec_number(items[1]);
  if (!max) return std::unexpected(std::move(max.error()));
  if (items.size() > 2) return std::unexpected(range_count_message(items.size()));
  // An equal pair such as [2, 2] is accepted; only min greater than max is refused.
  if (!(*min <= *max)) {
    return std::unexpected("range [min, max] must have min <= max, got [" + format_shortest(*min) + ", " +
                           format_shortest(*max) + "]");
  }
  return SpecRange{*min, *max};
}

ReadResult<std::optional<SpecRange>> read_optional_range(const JsonValue& value) {
  if (value.is_null()) return std::optional<SpecRange>{};
  return read_spec_range(value);
}

ReadResult<std::string> read_string(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::String) return std::unexpected(invalid_type(value, "a string"));
  return value.text;
}

ReadResult<std::optional<std::string>> read_optional_string(const JsonValue& value) {
  if (value.is_null()) return std::optional<std::string>{};
  return read_string(value);
}

ReadResult<bool> read_bool(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Bool) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean;
}

// Written without spaces, e.g. a range of 0 and 1 becomes "[" then each bound through
// append_json_number, comma-separated, then "]".
void append_range(std::string& out, const SpecRange& range) {
  out.push_back('[');
  append_json_number(out, range.min);
  out.push_back(',');
  append_json_number(out, range.max);
  out.push_back(']');
}

// An absent range is written as JSON null, which read_optional_range reads back as empty.
void append_optional_range(std::string& out, const std::optional<SpecRange>& range) {
  if (range) {
    append_range(out, *range);
  } else {
    out += "null";
  }
}

// ---- Rotation encodings -------------------------------------------------------------------

std::string_view rotation_encoding_name(RotationEncoding encoding) noexcept {
  // The inverse of rotation_encoding_from_name; these spellings are also the names listed in
  // encoding_named's message.
  switch (encoding) {
    case RotationEncoding::QuatXyzw:
      return "quat_xyzw";
    case RotationEncoding::QuatWxyz:
      return "quat_wxyz";
    case RotationEncoding::AxisAngle:
      return "axis_angle";
    case RotationEncoding::Rot6d:
      return "rot6d";
    case RotationEncoding::Rot6dRowmajor:
      return "rot6d_rowmajor";
    case RotationEncoding::EulerXyz:
      return "euler_xyz";
  }
  // Reached only for a value outside the listed enumerators.
  return "quat_xyzw";
}

// Quaternions take 4 values, axis-angle and Euler 3, both 6D forms 6; 0 is returned only for a
// value outside the enumerators.
std::uint32_t rotation_value_count(RotationEncoding encoding) noexcept {
  switch (encoding) {
    case RotationEncoding::QuatXyzw:
    case RotationEncoding::QuatWxyz:
      return 4;
    case RotationEncoding::AxisAngle:
    case RotationEncoding::EulerXyz:
      return 3;
    case RotationEncoding::Rot6d:
    case RotationEncoding::Rot6dRowmajor:
      return 6;
  }
  return 0;
}

// A linear scan comparing canonical names exactly, so matching is case-sensitive and "QUAT_XYZW"
// yields nullopt.
std::optional<RotationEncoding> rotation_encoding_from_name(std::string_view name) noexcept {
  for (RotationEncoding encoding : all_rotation_encodings) {
    if (rotation_encoding_name(encoding) == name) return encoding;
  }
  return std::nullopt;
}

namespace {

ReadResult<RotationEncoding> encoding_named(std::string_view name) {
  if (auto encoding = rotation_encoding_from_name(name)) return *encoding;
  return std::unexpected(unknown_variant(
      name, {"quat_xyzw", "quat_wxyz", "axis_angle", "rot6d", "rot6d_rowmajor", "euler_xyz"}));
}

}  // namespace

// Accepts "quat_xyzw" or {"quat_xyzw": null}; in the ModelLeaf context {"quat_xyzw": {}} is also
// accepted. A map with zero or two keys is refused before any name is read.
ReadResult<RotationEncoding> read_rotation_encoding(const JsonValue& value, EncodingContext context) {
  if (value.kind == JsonValue::Kind::String) return encoding_named(value.text);
  if (value.kind != JsonValue::Kind::Object) return std::unexpected(invalid_type(value, "string or map"));
  if (value.members.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
  const auto& [key, unit] = value.members.front();
  auto encoding = encoding_named(key);
  // An unknown name returns encoding_named's message as it is.
  if (!encoding) return encoding;
  const bool empty_object = unit.kind == JsonValue::Kind::Object && unit.members.empty();
  if (!unit.is_null() && !(context == EncodingContext::ModelLeaf && empty_object)) {
    return std::unexpected(invalid_type(unit, "unit"));
  }
  return encoding;
}

// A bare string becomes a one-element list. In an array, repeats are dropped keeping the first
// position, so ["rot6d", "quat_xyzw", "rot6d"] gives [rot6d, quat_xyzw]. Names are not checked
// against known encodings here.
ReadResult<std::vector<std::string>> read_preference_names(const JsonValue& value) {
  std::vector<std::string> names;
  if (value.kind == JsonValue::Kind::String) {
    names.push_back(value.text);
    return names;
  }
  if (value.kind != JsonValue::Kind::Array) {
    return std::unexpected(invalid_type(value, "an encoding name or a non-empty list of encoding names"));
  }
  for (const auto& item : value.items) {
    if (item.kind != JsonValue::Kind::String) return std::unexpected(invalid_type(item, "a string"));
    if (std::find(names.begin(), names.end(), item.text) == names.end()) names.push_back(item.text);
  }
  // Only an empty array reaches this, since a non-empty array yields at least one name.
  if (names.empty()) return std::unexpected("an encoding preference list must name at least one encoding");
  return names;
}

// Unknown names are kept with an empty encoding and the name stored, so they can be written back
// as given.
ReadResult<EncodingPreference> read_encoding_preference(const JsonValue& value) {
  auto names = read_preference_names(value);
  if (!names) return std::unexpected(std::move(names.error()));
  EncodingPreference preference;
  preference.reserve(names->size());
  for (auto& name : *names) {
    // Brace initialisation evaluates left to right, so the lookup reads `name` before it is moved
    // into the entry.
    preference.push_back(EncodingRef{rotation_encoding_from_name(name), std::move(name)});
  }
  return preference;
}

ReadResult<std::optional<EncodingPreference>> read_optional_encoding_preference(const JsonValue& value) {
  if (value.is_null()) return std::optional<EncodingPreference>{};
  return read_encoding_preference(value);
}

// Members are read in document order. `mark` sets a seen flag and reports whether this is the
// key's first appearance, so any repeated key is refused. Only "base" is required; the whole
// record then goes through check_custom_encoding. `context` is passed on to the base's reader.
ReadResult<CustomEncoding> read_custom_encoding(const JsonValue& value, EncodingContext context) {
  CustomEncoding custom;
  bool seen_base = false, seen_name = false, seen_from = false, seen_to = false;
  for (const auto& [key, member] : value.members) {
    auto mark = [&](bool& seen) -> bool {
      if (seen) return false;
      seen = true;
      return true;
    };
    if (key == "base") {
      if (!mark(seen_base)) return std::unexpected(duplicate_field(key));
      auto base = read_rotation_encoding(member, context);
      if (!base) return std::unexpected(std::move(base.error()));
      custom.base = *base;
    } else if (key == "name") {
      if (!mark(seen_name)) return std::unexpected(duplicate_field(key));
      auto name = read_string(member);
      if (!name) return std::unexpected(std::move(name.error()));
      custom.name = std::move(*name);
    } else if (key == "from_base" || key == "to_base") {
      // One branch serves both keys, picking the target field and seen flag by key; either may be
      // null, which leaves it empty.
      auto& target = key == "from_base" ? custom.from_base : custom.to_base;
      if (!mark(key == "from_base" ? seen_from : seen_to)) return std::unexpected(duplicate_field(key));
      auto text = read_optional_string(member);
      if (!text) return std::unexpected(std::move(text.error()));
      target = std::move(*text);
    } else {
      return std::unexpected(unknown_field(key, {"base", "name", "from_base", "to_base"}));
    }
  }
  if (!seen_base) return std::unexpected(missing_field("base"));
  if (auto failure = check_custom_encoding(custom)) return std::unexpected(std::move(*failure));
  return custom;
}

// Strings and arrays become a preference; an object becomes a custom encoding read in the
// ModelLeaf context, so its base may use an {} unit.
ReadResult<std::optional<EncodingSpec>> read_optional_encoding_spec(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      return std::optional<EncodingSpec>{};
    case JsonValue::Kind::String:
    case JsonValue::Kind::Array: {
      auto preference = read_encoding_preference(value);
      if (!preference) return std::unexpected(std::move(preference.error()));
      return std::optional<EncodingSpec>{std::move(*preference)};
    }
    case JsonValue::Kind::Object: {
      auto custom = read_custom_encoding(value, EncodingContext::ModelLeaf);
      if (!custom) return std::unexpected(std::move(custom.error()));
      return std::optional<EncodingSpec>{std::move(*custom)};
    }
    default:
      return std::unexpected(
          invalid_type(value, "an encoding name, a list of encoding names, or a custom-encoding object"));
  }
}

// An actuator takes a single name or a custom encoding; its custom base is read outside the
// ModelLeaf context, so a map-form base needs a null unit. Arrays are refused with their own
// message.
ReadResult<std::optional<ActuatorEncoding>> read_optional_actuator_encoding(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      return std::optional<ActuatorEncoding>{};
    case JsonValue::Kind::String: {
      auto encoding = encoding_named(value.text);
      if (!encoding) return std::unexpected(std::move(encoding.error()));
      return std::optional<ActuatorEncoding>{*encoding};
    }
    case JsonValue::Kind::Object: {
      auto custom = read_custom_encoding(value, EncodingContext::Elsewhere);
      if (!custom) return std::unexpected(std::move(custom.error()));
      return std::optional<ActuatorEncoding>{std::move(*custom)};
    }
    case JsonValue::Kind::Array:
      return std::unexpected("invalid type: sequence, expected enum RotationEncoding");
    default:
      return std::unexpected(
          invalid_type(value, "an encoding name, a list of encoding names, or a custom-encoding object"));
  }
}

namespace {

// Each item must be a number; the count is not compared with rotation_value_count here.
ReadResult<std::vector<double>> read_literal_values(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<double> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto number = read_f64(item);
    if (!number) return std::unexpected(std::move(number.error()));
    out.push_back(*number);
  }
  return out;
}

}  // namespace

// Accepts {"encoding": ..., "value": [...]} with both keys required, each at most once and no
// others, or the two-element array [encoding, values].
ReadResult<RotationLiteralWire> read_rotation_literal(const JsonValue& value) {
  RotationLiteralWire literal;
  if (value.kind == JsonValue::Kind::Object) {
    bool seen_encoding = false, seen_value = false;
    for (const auto& [key, member] : value.members) {
      if (key == "encoding") {
        if (seen_encoding) return std::unexpected(duplicate_field(key));
        seen_encoding = true;
        auto encoding = read_rotation_encoding(member, EncodingContext::ModelLeaf);
        if (!encoding) return std::unexpected(std::move(encoding.error()));
        literal.encoding = *encoding;
      } else if (key == "value") {
        if (seen_value) return std::unexpected(duplicate_field(key));
        seen_value = true;
        auto values = read_literal_values(member);
        if (!values) return std::unexpected(std::move(values.error()));
        literal.value = std::move(*values);
      } else {
        return std::unexpected(unknown_field(key, {"encoding", "value"}));
      }
    }
    if (!seen_encoding) return std::unexpected(missing_field("encoding"));
    if (!seen_value) return std::unexpected(missing_field("value"));
    return literal;
  }
  if (value.kind == JsonValue::Kind::Array) {
    const auto& items = value.items;
    // The message for [] and for a one-element array; a one-element array is refused only after
    // its encoding reads.
    const auto short_message = "invalid length " + std::to_string(items.size()) +
                               ", expected struct RotationLiteralWire with 2 elements";
    if (items.empty()) return std::unexpected(short_message);
    auto encoding = read_rotation_encoding(items[0], EncodingContext::ModelLeaf);
    if (!encoding) return std::unexpected(std::move(encoding.error()));
    literal.encoding = *encoding;
    if (items.size() == 1) return std::unexpected(short_message);
    auto values = read_literal_values(items[1]);
    if (!values) return std::unexpected(std::move(values.error()));
    literal.value = std::move(*values);
    // Three or more items are refused only after both the encoding and the values have read.
    if (items.size() > 2) {
      return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected 2 elements in sequence");
    }
    return literal;
  }
  return std::unexpected(invalid_type(value, "struct RotationLiteralWire"));
}

// Returns the first entry the core knows, skipping unknown names: ["my_enc", "rot6d"] gives Rot6d;
// nullopt when no name is known or the list is empty.
std::optional<RotationEncoding> first_rotation_encoding(const EncodingPreference& preference) noexcept {
  for (const auto& entry : preference) {
    if (entry.encoding) return entry.encoding;
  }
  return std::nullopt;
}

// A single name is written as a bare string and any other count as a list; reading a bare string
// yields a one-element list, so both forms read back the same.
void append_preference_names(std::string& out, std::span<const std::string_view> names) {
  if (names.size() == 1) {
    append_json_string(out, names.front());
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, names[i]);
  }
  out.push_back(']');
}

void append_encoding_preference(std::string& out, const EncodingPreference& preference) {
  std::vector<std::string_view> names;
  names.reserve(preference.size());
  for (const auto& entry : preference) {
    // Known encodings are written by canonical name, unknown ones by the name stored at read time.
    names.push_back(entry.encoding ? rotation_encoding_name(*entry.encoding) : std::string_view(entry.name));
  }
  append_preference_names(out, names);
}

// Keys come in a fixed order; "name" is omitted when it equals default_custom_encoding_name, and
// from_base and to_base only appear when set.
void append_custom_encoding(std::string& out, const CustomEncoding& encoding) {
  out += "{\"base\":";
  append_json_string(out, rotation_encoding_name(encoding.base));
  if (encoding.name != default_custom_encoding_name) {
    out += ",\"name\":";
    append_json_string(out, encoding.name);
  }
  if (encoding.from_base) {
    out += ",\"from_base\":";
    append_json_string(out, *encoding.from_base);
  }
  if (encoding.to_base) {
    out += ",\"to_base\":";
    append_json_string(out, *encoding.to_base);
  }
  out.push_back('}');
}

void append_encoding_spec(std::string& out, const EncodingSpec& spec) {
  if (const auto* preference = std::get_if<EncodingPreference>(&spec)) {
    append_encoding_preference(out, *preference);
  } else {
    append_custom_encoding(out, std::get<CustomEncoding>(spec));
  }
}

void append_actuator_encoding(std::string& out, const ActuatorEncoding& encoding) {
  if (const auto* named = std::get_if<RotationEncoding>(&encoding)) {
    append_json_string(out, rotation_encoding_name(*named));
  } else {
    append_custom_encoding(out, std::get<CustomEncoding>(encoding));
  }
}

// Always written in object form, even when read from the array form.
void append_rotation_literal(std::string& out, const RotationLiteralWire& literal) {
  out += "{\"encoding\":";
  append_json_string(out, rotation_encoding_name(literal.encoding));
  out += ",\"value\":[";
  for (std::size_t i = 0; i < literal.value.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_number(out, literal.value[i]);
  }
  out += "]}";
}

// Each pair starts with a comma, so this must follow at least one member already written inside an
// open object, which the caller closes.
void append_extra(std::string& out, const ExtraMap& extra) {
  for (const auto& [key, value] : extra) {
    out.push_back(',');
    append_json_string(out, key);
    out.push_back(':');
    append_json_value(out, value);
  }
}

}  // namespace tovrel::adapters

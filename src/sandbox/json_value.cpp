#include "sandbox/json_value.hpp"

namespace tovrel::sandbox {

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
  // Numbers pass through as written, so a big integer or a float spelling reaches the
  // environment untouched; the failure texts are the ones sandbox callers have always seen.
  static constexpr json::ValueRules kwargs_rules{
      .max_levels = static_cast<int>(json_max_depth),
      .keep_out_of_range_floats = true,
      .number_ends_at_leading_zero = true,
      .refuse_trailing_comma = false,
      .eof_in_fraction_is_invalid = true,
  };
  auto value = json::parse_json_value(text, kwargs_rules);
  if (!value) return std::unexpected(value.error().to_string());
  return std::move(*value);
}

}  // namespace tovrel::sandbox

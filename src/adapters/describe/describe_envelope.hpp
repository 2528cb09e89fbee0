// The describe envelope: one environment's or one model's descriptive pieces (spec, tags,
// contracts, parameters, variants, runtime facts) checked for kind, timestamp shape and the
// env/model field rule, stamped with the schema version and written in one fixed key order,
// so the bytes are the same whichever language gathered the pieces. Reads no clock. Pure;
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/spec/json_value.hpp"

namespace tovrel::adapters {

inline constexpr std::string_view describe_metadata_key = "tovrel.describe.v1";
inline constexpr std::uint32_t describe_schema_version = 1;
inline constexpr std::size_t describe_pieces_limit = 4194304;

enum class EnvelopeKind : std::uint8_t { Env, Model };

// The ten piece names, in their fixed order.
inline constexpr std::array<std::string_view, 10> piece_names = {
    "target", "env_spec", "env_tags", "env_contracts", "model_spec",
    "corners", "native_chunk", "params", "variants", "runtime"};

// The pieces, each absent (missing or null) or any JSON value, by position in piece_names.
struct Pieces {
  std::array<std::optional<JsonValue>, piece_names.size()> values;
};

// Reads a JSON object of the ten optional pieces (or an array filling them in order).
// Unknown and repeated keys are refused; only whitespace may follow. The failure is the
// reader's, with its line and column.
std::expected<Pieces, JsonSyntaxError> read_pieces(std::string_view text);

struct DescribeEnvelopeError {
  enum class Kind : std::uint8_t {
    PiecesTooLarge,
    UnknownKind,
    FieldNotAllowed,
    BadGeneratedAt,
    PiecesUnreadable,
    EnvelopeUnwritable
  };
  Kind kind = Kind::PiecesUnreadable;
  std::string message;
};

// Shape only: YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or +HH:MM / -HH:MM; 20 to
// 64 bytes. Digit values are not range-checked.
bool is_rfc3339_timestamp(std::string_view text) noexcept;

std::expected<std::string, DescribeEnvelopeError> build_describe_envelope(
    std::string_view kind, std::string_view pieces, std::optional<std::string_view> generated_at);

}  // namespace tovrel::adapters

/*
 * Parses a pieces blob into a fixed set of named slots and wraps it, together with a kind and an
 * optional timestamp, into one describe JSON document. build_describe_envelope runs its checks in
 * order: blob size, kind, timestamp, then parsing through read_pieces. It then refuses the slots
 * that belong to the other kind and writes the fields in a fixed order. Slots 1 to 3 are for the
 * env kind only and 4 to 6 for the model kind only; the others are shared. is_rfc3339_timestamp
 * checks only the shape of the timestamp text.
 */
#include "adapters/describe/describe_envelope.hpp"

#include "base/unicode.hpp"

namespace tovrel::adapters {

namespace {

std::optional<std::size_t> piece_index(std::string_view name) {
  for (std::size_t i = 0; i < piece_names.size(); ++i) {
    if (piece_names[i] == name) return i;
  }
  return std::nullopt;
}

// Builds a message that lists every accepted name in slot order, wrapped in backticks.
std::string unknown_piece(std::string_view key) {
  std::string out = "unknown field `" + std::string(key) + "`, expected one of ";
  for (std::size_t i = 0; i < piece_names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += piece_names[i];
    out += '`';
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Accepts either an object keyed by slot name or an array filled positionally. An explicit null
// leaves a slot empty in both forms. Repeated keys, unknown keys and arrays longer than the slot
// list are errors. Any other top-level JSON value is read and then refused as the wrong type.
std::expected<Pieces, JsonSyntaxError> read_pieces(std::string_view text) {
  JsonReader reader(text);
  Pieces pieces;
  const char first = reader.peek();
  if (first == '{') {
    if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
    std::array<bool, piece_names.size()> seen{};
    std::string key;
    while (true) {
      auto more = reader.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const auto index = piece_index(key);
      if (!index) return std::unexpected(reader.error_here(unknown_piece(key)));
      if (seen[*index]) return std::unexpected(reader.error_here(duplicate_field(key)));
      seen[*index] = true;
      auto value = reader.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      if (!value->is_null()) pieces.values[*index] = std::move(*value);
    }
  } else if (first == '[') {
    if (auto begun = reader.begin_array(); !begun) return std::unexpected(std::move(begun.error()));
    for (std::size_t index = 0;; ++index) {
      auto more = reader.next_item();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (index >= piece_names.size()) return std::unexpected(reader.error_here("trailing characters"));
      auto value = reader.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      if (!value->is_null()) pieces.values[index] = std::move(*value);
    }
  } else {
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(reader.error_here(invalid_type(*value, "struct Pieces")));
  }
  // finish() runs only after the container closes, so text after it makes the whole blob fail.
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return pieces;
}

// Requires 19 characters in the form dddd-dd-ddTdd:dd:dd, then an optional fraction of one or more
// digits, then either `Z` or a six-character ±dd:dd offset. Digit values are not range-checked.
// The minimum length of 20 ensures that position 19 exists.
bool is_rfc3339_timestamp(std::string_view text) noexcept {
  if (text.size() < 20 || text.size() > 64) return false;
  static constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'd' ? !is_digit(text[i]) : text[i] != pattern[i]) return false;
  }
  std::size_t pos = pattern.size();
  if (text[pos] == '.') {
    const std::size_t digits_start = ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == digits_start) return false;
  }
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_digit(zone[1]) && is_digit(zone[2]) &&
         zone[3] == ':' && is_digit(zone[4]) && is_digit(zone[5]);
}

std::expected<std::string, DescribeEnvelopeError> build_describe_envelope(
    std::string_view kind_text, std::string_view pieces_text, std::optional<std::string_view> generated_at) {
  using ErrorKind = DescribeEnvelopeError::Kind;
  auto fail = [](ErrorKind kind, std::string message) {
    return std::unexpected(DescribeEnvelopeError{kind, std::move(message)});
  };
  // The size limit is checked before anything is parsed, so an oversized blob is never read.
  if (pieces_text.size() > describe_pieces_limit) {
    return fail(ErrorKind::PiecesTooLarge, "pieces blob is " + std::to_string(pieces_text.size()) +
                                               " bytes, over the " + std::to_string(describe_pieces_limit) +
                                               "-byte limit");
  }
  EnvelopeKind kind;
  if (kind_text == "env") {
    kind = EnvelopeKind::Env;
  } else if (kind_text == "model") {
    kind = EnvelopeKind::Model;
  } else {
    return fail(ErrorKind::UnknownKind,
                "unknown kind " + unicode::quoted(kind_text) + "; expected \"env\" or \"model\"");
  }
  if (generated_at && !is_rfc3339_timestamp(*generated_at)) {
    return fail(ErrorKind::BadGeneratedAt,
                "generated_at must be an RFC-3339 timestamp, got " + unicode::quoted(*generated_at));
  }
  auto pieces = read_pieces(pieces_text);
  if (!pieces) return fail(ErrorKind::PiecesUnreadable, "could not parse pieces: " + pieces.error().to_string());
  const auto& values = pieces->values;
  // Pieces of the other side, in their fixed order.
  const std::array<std::size_t, 3> env_only = {1, 2, 3};
  const std::array<std::size_t, 3> model_only = {4, 5, 6};
  // Checks the slots of the opposite kind and names the first one set in slot order.
  for (std::size_t index : kind == EnvelopeKind::Env ? model_only : env_only) {
    if (values[index]) {
      return fail(ErrorKind::FieldNotAllowed, std::string(piece_names[index]) + " is not allowed on a " +
                                                  (kind == EnvelopeKind::Env ? "Env" : "Model") + " envelope");
    }
  }
  std::string out = "{\"schema_version\":" + std::to_string(describe_schema_version) + ",\"kind\":";
  out += kind == EnvelopeKind::Env ? "\"env\"" : "\"model\"";
  if (generated_at) {
    out += ",\"generated_at\":";
    append_json_string(out, *generated_at);
  }
  // Writes one slot as a JSON member. Slots with `always` set appear as null when empty, and the
  // others are skipped when empty.
  auto piece = [&](std::size_t index, bool always) {
    if (!values[index] && !always) return;
    out += ",\"";
    out += piece_names[index];
    out += "\":";
    if (values[index]) {
      append_json_value(out, *values[index]);
    } else {
      out += "null";
    }
  };
  // The member order is fixed whatever the input order. Env always emits slots 1 and 2, and Model
  // always emits slot 4, even when they are null.
  piece(0, false);
  if (kind == EnvelopeKind::Env) {
    piece(1, true);
    piece(2, true);
    piece(3, false);
  } else {
    piece(4, true);
    piece(5, false);
    piece(6, false);
  }
  piece(7, false);
  piece(8, false);
  piece(9, false);
  out.push_back('}');
  return out;
}

}  // namespace tovrel::adapters

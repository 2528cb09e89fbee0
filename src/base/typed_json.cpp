/*
 * Decodes JSON text into DecodedRecord slots by walking a RecordSpec table with one JsonReader,
 * producing fixed messages for wrong types, bad numbers, duplicate or missing fields and short
 * arrays. decode_record and decode_record_map each build a Decoder; read_record sends an object to
 * read_members and an array to read_positions, both of which hand each value to read_field, which
 * recurses into read_record for nested records and into read_list for sequences. Errors travel
 * back as Failure values, and record-level ones carry no position until fix stamps them. Nesting
 * depth is passed through every call and checked against JsonReader::kMaxDepth before a bracket is
 * consumed.
 */
#include "base/typed_json.hpp"

#include <charconv>
#include <cstdlib>

#include "base/float_text.hpp"
#include "base/unicode.hpp"

namespace tovrel::json {
namespace {

// An error that may not know its position yet: messages raised about a whole record take
// the position where that record's closing bracket was (or would have been) read.
struct Failure {
  JsonError error;
  // False only for errors made by unpositioned; their line and column stay 0 until fix replaces
  // the error with one taken from the reader.
  bool positioned = true;
};

using Step = std::expected<void, Failure>;

Failure positioned(JsonError error) { return Failure{std::move(error), true}; }
Failure unpositioned(std::string message) { return Failure{JsonError{std::move(message), 0, 0}, false}; }

// The "expected ..." half of an invalid-type message. Nullable kinds read the same as their plain
// kind, because null has already been accepted before this is asked. record must be non-null for
// the record kinds.
std::string expected_description(FieldKind kind, const RecordSpec* record) {
  switch (kind) {
    case FieldKind::text:
    case FieldKind::text_or_null:
      return "a string";
    case FieldKind::u64:
    case FieldKind::u64_or_null:
      return "u64";
    case FieldKind::boolean:
      return "a boolean";
    case FieldKind::text_list:
    case FieldKind::record_list:
      return "a sequence";
    case FieldKind::record:
    case FieldKind::record_or_null:
      return "struct " + std::string(record->name);
  }
  return {};
}

// The "expected" text of a short array: a 3-field spec named Foo gives "struct Foo with 3
// elements", and a 1-field spec gives "element" in the singular.
std::string element_count_text(const RecordSpec& spec) {
  const auto count = spec.fields.size();
  return "struct " + std::string(spec.name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Names a number token for messages, and needs a non-empty token because front() is read. A token
// with no '.', 'e' or 'E' that parses fully as int64 (when negative) or uint64 gives "integer
// `-5`". Everything else is described as floating point and reformatted through strtod, including
// integers too large for 64 bits, so "18446744073709551616" is reported as floating point.
std::string describe_number(const std::string& token) {
  const bool is_float = token.find_first_of(".eE") != std::string::npos;
  if (!is_float) {
    if (token.front() == '-') {
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec == std::errc() && end == token.data() + token.size()) return "integer `" + token + "`";
    } else {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec == std::errc() && end == token.data() + token.size()) return "integer `" + token + "`";
    }
  }
  return "floating point `" + format_shortest_with_point(std::strtod(token.c_str(), nullptr)) + "`";
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : reader_(text) {}
  JsonReader& reader() { return reader_; }

  // Reads whatever value comes next and reports it as the wrong kind.
  Failure invalid_type(const std::string& expected) {
    // Error path only: the offending value is consumed so that the message names what was actually
    // found.
    auto next = reader_.peek_past_white_space();
    if (!next) return positioned(reader_.peek_error("EOF while parsing a value"));
    std::string found;
    switch (*next) {
      case 'n':
        reader_.advance();
        if (auto ok = reader_.read_ident("ull"); !ok) return positioned(ok.error());
        found = "null";
        break;
      case 't':
        reader_.advance();
        if (auto ok = reader_.read_ident("rue"); !ok) return positioned(ok.error());
        found = "boolean `true`";
        break;
      case 'f':
        reader_.advance();
        if (auto ok = reader_.read_ident("alse"); !ok) return positioned(ok.error());
        found = "boolean `false`";
        break;
      case '"': {
        auto text = reader_.read_string();
        if (!text) return positioned(text.error());
        found = "string " + unicode::quoted(*text);
        break;
      }
      // Brackets are named without being read past, while scalars are consumed first, so the
      // message's position differs between the two cases.
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        if (*next == '-' || (*next >= '0' && *next <= '9')) {
          auto token = reader_.read_number_token();
          if (!token) return positioned(token.error());
          found = describe_number(*token);
          break;
        }
        // A character that cannot start any JSON value is a syntax error, not a type error.
        return positioned(reader_.peek_error("expected value"));
    }
    return positioned(reader_.error("invalid type: " + found + ", expected " + expected));
  }

  // Reads one value into slot as kind demands. On success present becomes true, except for an
  // accepted null, which leaves it false. depth is the nesting level of the container holding this
  // value.
  Step read_field(FieldKind kind, const RecordSpec* record, DecodedRecord::Slot& slot, int depth) {
    auto next = reader_.peek_past_white_space();
    if (!next) return std::unexpected(positioned(reader_.peek_error("EOF while parsing a value")));
    const bool nullable =
        kind == FieldKind::text_or_null || kind == FieldKind::u64_or_null || kind == FieldKind::record_or_null;
    // Only the three _or_null kinds take null here. For the other kinds a leading 'n' reaches the
    // type checks below, giving "invalid type: null, expected ...".
    if (nullable && *next == 'n') {
      reader_.advance();
      if (auto ok = reader_.read_ident("ull"); !ok) return std::unexpected(positioned(ok.error()));
      slot.present = false;
      return {};
    }
    switch (kind) {
      case FieldKind::text:
      case FieldKind::text_or_null: {
        if (*next != '"') return std::unexpected(invalid_type(expected_description(kind, record)));
        auto text = reader_.read_string();
        if (!text) return std::unexpected(positioned(text.error()));
        slot.text = std::move(*text);
        break;
      }
      case FieldKind::u64:
      case FieldKind::u64_or_null: {
        if (*next != '-' && !(*next >= '0' && *next <= '9')) return std::unexpected(invalid_type("u64"));
        auto token = reader_.read_number_token();
        if (!token) return std::unexpected(positioned(token.error()));
        const auto description = describe_number(*token);
        // A fraction, an exponent, or an integer beyond 64 bits is a type error, e.g. "1.5" gives
        // "invalid type: floating point `1.5`, expected u64".
        if (description.starts_with("floating")) {
          return std::unexpected(positioned(reader_.error("invalid type: " + description + ", expected u64")));
        }
        // A negative integer is a value error rather than a type error, with one exception: "-0",
        // which is stored as 0.
        if (token->front() == '-') {
          if (*token == "-0") {
            slot.number = 0;
            break;
          }
          return std::unexpected(positioned(reader_.error("invalid value: " + description + ", expected u64")));
        }
        // describe_number already proved that the whole token parses as uint64, so the result is
        // not checked again.
        std::from_chars(token->data(), token->data() + token->size(), slot.number);
        break;
      }
      case FieldKind::boolean: {
        if (*next != 't' && *next != 'f') return std::unexpected(invalid_type("a boolean"));
        reader_.advance();
        const bool value = *next == 't';
        if (auto ok = reader_.read_ident(value ? "rue" : "alse"); !ok) return std::unexpected(positioned(ok.error()));
        slot.flag = value;
        break;
      }
      // read_record makes its own type and depth checks on the value, so none are repeated here.
      case FieldKind::record:
      case FieldKind::record_or_null: {
        auto decoded = read_record(*record, depth + 1);
        if (!decoded) return std::unexpected(decoded.error());
        slot.record = std::make_shared<DecodedRecord>(std::move(*decoded));
        break;
      }
      case FieldKind::text_list:
      case FieldKind::record_list: {
        if (*next != '[') return std::unexpected(invalid_type("a sequence"));
        // The limit is checked before '[' is consumed, matching read_record's check for '{'.
        if (depth + 1 >= JsonReader::kMaxDepth) {
          return std::unexpected(positioned(reader_.peek_error("recursion limit exceeded")));
        }
        reader_.advance();
        Step items = read_list(kind, record, slot, depth + 1);
        // The closing bracket is read before the items' result is examined. An item's error
        // therefore takes precedence over a bracket error, and fix positions any unpositioned
        // message after the bracket.
        auto end = reader_.end_array();
        if (!items) return fix(std::move(items));
        if (!end) return std::unexpected(positioned(end.error()));
        break;
      }
    }
    slot.present = true;
    return {};
  }

  // first is true only on the first pass and is handed to next_element. Elements are read with the
  // non-nullable kinds, so a null inside a list fails as an invalid type.
  Step read_list(FieldKind kind, const RecordSpec* record, DecodedRecord::Slot& slot, int depth) {
    for (bool first = true;; first = false) {
      auto more = reader_.next_element(first);
      if (!more) return std::unexpected(positioned(more.error()));
      if (!*more) return {};
      DecodedRecord::Slot element;
      const auto element_kind = kind == FieldKind::text_list ? FieldKind::text : FieldKind::record;
      if (auto ok = read_field(element_kind, record, element, depth); !ok) return ok;
      if (kind == FieldKind::text_list) {
        slot.texts.push_back(std::move(element.text));
      } else {
        // The record pointer is set whenever read_field succeeds for the record kind, so this
        // dereference follows from the success check above.
        slot.records.push_back(std::move(*element.record));
      }
    }
  }

  // The position of a record-level message is where reading stands after the closing bracket.
  Step fix(Step step) {
    // Errors that already carry a position pass through unchanged.
    if (!step && !step.error().positioned) {
      step.error().error = reader_.error(std::move(step.error().error.message));
      step.error().positioned = true;
    }
    return step;
  }

  std::expected<DecodedRecord, Failure> read_record(const RecordSpec& spec, int depth) {
    auto next = reader_.peek_past_white_space();
    if (!next) return std::unexpected(positioned(reader_.peek_error("EOF while parsing a value")));
    if (*next != '{' && *next != '[') return std::unexpected(invalid_type("struct " + std::string(spec.name)));
    // Depth 0 at the top gives the record itself level 1.
    if (depth + 1 >= JsonReader::kMaxDepth) return std::unexpected(positioned(reader_.peek_error("recursion limit exceeded")));
    reader_.advance();
    // Every slot starts absent; only fields that are read successfully become present.
    DecodedRecord out(spec.fields.size());
    Step members = *next == '{' ? read_members(spec, out, depth) : read_positions(spec, out, depth);
    auto end = *next == '{' ? reader_.end_object() : reader_.end_array();
    if (!members) return std::unexpected(fix(std::move(members)).error());
    if (!end) return std::unexpected(positioned(end.error()));
    return out;
  }

  // Keys are matched by a linear scan over the spec. Only known keys are tracked for duplicates;
  // unknown keys may repeat and are skipped with skip_value one level deeper.
  Step read_members(const RecordSpec& spec, DecodedRecord& out, int depth) {
    std::vector<bool> seen(spec.fields.size(), false);
    for (bool first = true;; first = false) {
      auto key = reader_.next_key(first);
      if (!key) return std::unexpected(positioned(key.error()));
      if (!*key) break;
      std::size_t field = spec.fields.size();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].key == **key) field = i;
      }
      // This check runs before the colon is read. The error is unpositioned, so fix assigns its
      // position later.
      if (field < spec.fields.size() && seen[field]) {
        return std::unexpected(unpositioned("duplicate field `" + **key + "`"));
      }
      if (auto colon = reader_.read_colon(); !colon) return std::unexpected(positioned(colon.error()));
      if (field == spec.fields.size()) {
        if (auto skipped = reader_.skip_value(depth + 1); !skipped) return std::unexpected(positioned(skipped.error()));
        continue;
      }
      seen[field] = true;
      const auto& field_spec = spec.fields[field];
      if (auto ok = read_field(field_spec.kind, field_spec.record, out.slot(field), depth); !ok) return ok;
    }
    // Runs only after the whole object is read, and reports the first missing required field in
    // spec order.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (!seen[i] && spec.fields[i].required) {
        return std::unexpected(unpositioned("missing field `" + std::string(spec.fields[i].key) + "`"));
      }
    }
    return {};
  }

  // Fills slots in spec order. Once the array ends, ended stops further next_element calls, and
  // later fields are allowed only if they are optional. For a 3-field spec Foo whose third field
  // is required, [1,2] gives "invalid length 2, expected struct Foo with 3 elements". Elements
  // beyond the spec's fields are not read here; they are left to read_record's end_array.
  Step read_positions(const RecordSpec& spec, DecodedRecord& out, int depth) {
    bool ended = false;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (!ended) {
        auto more = reader_.next_element(i == 0);
        if (!more) return std::unexpected(positioned(more.error()));
        ended = !*more;
      }
      if (ended) {
        if (spec.fields[i].required) {
          return std::unexpected(
              unpositioned("invalid length " + std::to_string(i) + ", expected " + element_count_text(spec)));
        }
        continue;
      }
      const auto& field_spec = spec.fields[i];
      if (auto ok = read_field(field_spec.kind, field_spec.record, out.slot(i), depth); !ok) return ok;
    }
    return {};
  }

 private:
  JsonReader reader_;
};

}  // namespace

// Each error out of read_record has already been positioned by fix, so only the JsonError is kept.
// finish then refuses anything after the record.
std::expected<DecodedRecord, JsonError> decode_record(std::string_view text, const RecordSpec& spec) {
  Decoder decoder(text);
  auto record = decoder.read_record(spec, 0);
  if (!record) return std::unexpected(std::move(record.error().error));
  if (auto ok = decoder.reader().finish(); !ok) return std::unexpected(ok.error());
  return std::move(*record);
}

// The map itself counts as one nesting level, so each record is read at depth 1. A non-object is
// reported through invalid_type as "expected a map", and insert_or_assign lets a later equal name
// replace the earlier record.
std::expected<std::map<std::string, DecodedRecord>, JsonError> decode_record_map(std::string_view text,
                                                                                 const RecordSpec& spec) {
  Decoder decoder(text);
  auto& reader = decoder.reader();
  auto next = reader.peek_past_white_space();
  if (!next) return std::unexpected(reader.peek_error("EOF while parsing a value"));
  if (*next != '{') return std::unexpected(decoder.invalid_type("a map").error);
  reader.advance();
  std::map<std::string, DecodedRecord> out;
  for (bool first = true;; first = false) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (auto colon = reader.read_colon(); !colon) return std::unexpected(std::move(colon.error()));
    auto record = decoder.read_record(spec, 1);
    if (!record) return std::unexpected(std::move(record.error().error));
    out.insert_or_assign(std::move(**key), std::move(*record));
  }
  if (auto end = reader.end_object(); !end) return std::unexpected(end.error());
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace tovrel::json

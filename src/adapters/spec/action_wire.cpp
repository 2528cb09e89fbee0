/*
 * Reads and writes the action declaration of an adapter document. read_action_wire accepts either
 * an object with "components" and an optional "clip", or an array holding those two in order, then
 * runs check_action_layout on the result. Each actuator is read key by key through the
 * DocumentReader: a repeated known key is refused, unknown keys are kept in extra, and "dim" is
 * required. PathStep scopes keep the reader's path current, so each error names where it arose.
 * append_action_wire writes one normal form with a fixed key order.
 */
#include "adapters/spec/action_wire.hpp"

#include <set>
#include <string_view>

#include "adapters/spec/record_checks.hpp"
#include "adapters/spec/record_reader.hpp"

namespace tovrel::adapters {

namespace {

// Maps each known actuator key to a reader that stores into its member. find_record_field looks
// keys up here, and the seen set holds views of these table keys.
constexpr RecordField<Actuator> actuator_fields[] = {
    {"role", read_into<&Actuator::role, read_optional_string>},
    {"dim", read_into<&Actuator::dim, read_spec_uint>},
    {"encoding", read_into<&Actuator::encoding, read_optional_actuator_encoding>},
    {"range", read_into<&Actuator::range, read_optional_range>},
    {"binary", read_into<&Actuator::binary, read_bool>},
    {"scale", read_into<&Actuator::scale, read_optional_number>},
    {"invert", read_into<&Actuator::invert, read_bool>},
    {"threshold", read_into<&Actuator::threshold, read_optional_number>},
    {"clip", read_into<&Actuator::clip, read_bool>},
    {"fill", [](Actuator& actuator, const JsonValue& value) {
       // assign_read stores the value only when reading succeeds, and returns the failure
       // otherwise.
       auto failure = assign_read(read_spec_number(value), actuator.fill);
       if (!failure && actuator.fill == 0.0) actuator.fill = 0.0;  // a negative zero fill is a zero fill
       return failure;
     }},
    {"optional", read_into<&Actuator::optional, read_bool>},
    {"frame", read_into<&Actuator::frame, read_optional_string>},
    {"reference", read_into<&Actuator::reference, read_optional_string>},
};

// A non-object value is read whole so the error can name its actual type.
DocumentResult<Actuator> read_actuator(DocumentReader& reader) {
  if (reader.json().peek() != '{') {
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    return reader.fail(invalid_type(*value, "struct Actuator"));
  }
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  Actuator actuator;
  // Actuators are read in document order, so a repeated known key is seen here, not by a
  // gathering that would keep its last value.
  std::set<std::string_view> seen;
  std::string key;
  while (true) {
    auto more = reader.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const RecordField<Actuator>* field = find_record_field<Actuator>(actuator_fields, key);
    // The set stores the table's key, not the reused key buffer, so its views stay valid. The
    // duplicate is reported before PathStep is pushed, so the error path is the actuator's own.
    if (field != nullptr && !seen.insert(field->key).second) return reader.fail(duplicate_field(key));
    PathStep step(reader, key);
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    // Unknown keys bypass the duplicate check: a repeated unknown key overwrites the earlier one
    // in extra.
    if (field == nullptr) {
      actuator.extra[key] = std::move(*value);
      continue;
    }
    if (auto failure = field->read(actuator, *value)) return reader.fail(std::move(*failure));
  }
  // dim is the only required key; every other member keeps its default when absent.
  if (!seen.contains("dim")) return reader.fail(missing_field("dim"));
  return actuator;
}

// Components must be a JSON array. Each actuator is read under its index path step, so an error
// reads like "components[2].dim".
DocumentResult<std::vector<Actuator>> read_components(DocumentReader& reader) {
  if (reader.json().peek() != '[') {
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    return reader.fail(invalid_type(*value, "a sequence"));
  }
  if (auto begun = reader.begin_array(); !begun) return std::unexpected(std::move(begun.error()));
  std::vector<Actuator> components;
  for (std::size_t index = 0;; ++index) {
    auto more = reader.next_item();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    PathStep step(reader, index);
    auto actuator = read_actuator(reader);
    if (!actuator) return std::unexpected(std::move(actuator.error()));
    components.push_back(std::move(*actuator));
  }
  return components;
}

// Reads the clip value whole, then interprets it as an optional range; a range error is reported
// at the clip's path.
DocumentResult<std::optional<SpecRange>> read_clip(DocumentReader& reader) {
  auto value = reader.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  auto clip = read_optional_range(*value);
  if (!clip) return reader.fail(std::move(clip.error()));
  return *clip;
}

DocumentResult<ActionWire> read_action_fields(DocumentReader& reader) {
  ActionWire action;
  const char first = reader.json().peek();
  if (first == '{') {
    if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
    // Unlike an actuator, this object refuses unknown keys outright, and the two flags refuse a
    // key given twice.
    bool seen_components = false, seen_clip = false;
    std::string key;
    while (true) {
      auto more = reader.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key == "components") {
        if (seen_components) return reader.fail(duplicate_field(key));
        seen_components = true;
        PathStep step(reader, key);
        auto components = read_components(reader);
        if (!components) return std::unexpected(std::move(components.error()));
        action.components = std::move(*components);
      } else if (key == "clip") {
        if (seen_clip) return reader.fail(duplicate_field(key));
        seen_clip = true;
        PathStep step(reader, key);
        auto clip = read_clip(reader);
        if (!clip) return std::unexpected(std::move(clip.error()));
        action.clip = *clip;
      } else {
        return reader.fail(unknown_field(key, {"components", "clip"}));
      }
    }
    if (!seen_components) return reader.fail(missing_field("components"));
    return action;
  }
  // The array form is positional: index 0 holds components and index 1 an optional clip. An empty
  // array is refused, and a third item fails as trailing characters.
  if (first == '[') {
    if (auto begun = reader.begin_array(); !begun) return std::unexpected(std::move(begun.error()));
    auto more = reader.next_item();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return reader.fail("invalid length 0, expected struct ActionWire with 2 elements");
    {
      PathStep step(reader, std::size_t{0});
      auto components = read_components(reader);
      if (!components) return std::unexpected(std::move(components.error()));
      action.components = std::move(*components);
    }
    more = reader.next_item();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return action;
    {
      PathStep step(reader, std::size_t{1});
      auto clip = read_clip(reader);
      if (!clip) return std::unexpected(std::move(clip.error()));
      action.clip = *clip;
    }
    more = reader.next_item();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return reader.fail("trailing characters");
    return action;
  }
  // Any other JSON value is read whole and reported by its type.
  auto value = reader.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return reader.fail(invalid_type(*value, "struct ActionWire"));
}

// Writes a leading comma, so the caller must already have written a member. An absent text writes
// nothing.
void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  out += ",\"";
  out += key;
  out += "\":";
  append_json_string(out, *text);
}

// Fixed key order. role appears only when present, with its own comma because dim always follows.
// encoding (null when absent), range and binary are always written. scale, invert, threshold,
// clip, fill, optional, frame and reference appear only when set, and extras come last.
void append_actuator(std::string& out, const Actuator& actuator) {
  out.push_back('{');
  if (actuator.role) {
    out += "\"role\":";
    append_json_string(out, *actuator.role);
    out.push_back(',');
  }
  out += "\"dim\":" + std::to_string(actuator.dim);
  out += ",\"encoding\":";
  if (actuator.encoding) {
    append_actuator_encoding(out, *actuator.encoding);
  } else {
    out += "null";
  }
  out += ",\"range\":";
  append_optional_range(out, actuator.range);
  out += actuator.binary ? ",\"binary\":true" : ",\"binary\":false";
  if (actuator.scale) {
    out += ",\"scale\":";
    append_json_number(out, *actuator.scale);
  }
  if (actuator.invert) out += ",\"invert\":true";
  if (actuator.threshold) {
    out += ",\"threshold\":";
    append_json_number(out, *actuator.threshold);
  }
  if (actuator.clip) out += ",\"clip\":true";
  // A zero fill is omitted; reading it back yields the 0.0 default, so the value survives a round
  // trip.
  if (actuator.fill != 0.0) {
    out += ",\"fill\":";
    append_json_number(out, actuator.fill);
  }
  if (actuator.optional) out += ",\"optional\":true";
  append_optional_text(out, "frame", actuator.frame);
  append_optional_text(out, "reference", actuator.reference);
  append_extra(out, actuator.extra);
  out.push_back('}');
}

}  // namespace

// The layout check runs only after a successful parse, and its failure is reported at the reader's
// position after the whole value.
DocumentResult<ActionWire> read_action_wire(DocumentReader& reader) {
  auto action = read_action_fields(reader);
  if (!action) return action;
  if (auto failure = check_action_layout(*action)) return reader.fail(std::move(*failure));
  return action;
}

void append_action_wire(std::string& out, const ActionWire& action) {
  out += "{\"components\":[";
  for (std::size_t i = 0; i < action.components.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_actuator(out, action.components[i]);
  }
  out += "],\"clip\":";
  append_optional_range(out, action.clip);
  out.push_back('}');
}

}  // namespace tovrel::adapters

// Reading a document record by key name. A record type lists its known keys once, each beside
// the reader that fills its field (a `RecordField` table), so a key can only ever reach its
// own field. Users: the leaf records of the environment tags (env_tags.cpp) and of the model
// spec (model_spec.cpp), the objects nested in them (a split layout's fields, a state part),
// and the actuators, read member by member in document order (action_wire.cpp).
// Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "adapters/spec/spec_values.hpp"

namespace tovrel::adapters {

// One known key of `Record`: its reader stores the value and gives the message that ends
// the record's read when the value is refused.
template <typename Record>
struct RecordField {
  std::string_view key;
  FieldFailure (*read)(Record& record, const JsonValue& value);
};

template <typename Record>
using RecordFields = std::span<const RecordField<Record>>;

// The reader of a field that one value reader fills as it is: `read_into<&Image::role,
// read_string>` stores what read_string gives in `role`.
template <auto Member, auto Reader, typename Record>
FieldFailure read_into(Record& record, const JsonValue& value) {
  return assign_read(Reader(value), record.*Member);
}

// The entry of `key`, or null for a key the record does not know.
template <typename Record>
const RecordField<Record>* find_record_field(RecordFields<Record> fields, std::string_view key) noexcept {
  for (const RecordField<Record>& field : fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

namespace detail {

// The gathered members in key order: known keys through their readers, any other kept in
// `record.extra`, "type" skipped when `skip_type`. The first failure ends the read; then
// `required` (when not empty) must have been present.
template <typename Record>
ReadResult<Record> read_gathered_record(const GatheredObject& members, RecordFields<Record> fields,
                                        std::string_view required, bool skip_type) {
  Record record;
  bool has_required = required.empty();
  for (const auto& [key, value] : members) {
    if (skip_type && key == "type") continue;
    if (const RecordField<Record>* field = find_record_field(fields, key)) {
      if (FieldFailure failure = field->read(record, *value)) return std::unexpected(std::move(*failure));
    } else {
      record.extra.emplace(key, *value);
    }
    has_required = has_required || key == required;
  }
  if (!has_required) return std::unexpected(missing_field(required));
  return record;
}

}  // namespace detail

// A leaf record of a tagged tree node from its gathered members ("type", the tag, is not a
// field; a repeated key has already kept its last value).
template <typename Record>
ReadResult<Record> read_leaf_record(const GatheredObject& members, std::string_view required,
                                    RecordFields<Record> fields) {
  return detail::read_gathered_record(members, fields, required, true);
}

// An object nested in a leaf record: a key given twice is refused rather than silently
// resolved. The caller has checked that `object` is an object. An empty `required` requires
// nothing.
template <typename Record>
ReadResult<Record> read_nested_record(const JsonValue& object, std::string_view required,
                                      RecordFields<Record> fields) {
  if (const std::string* repeated = first_repeated_key(object)) return std::unexpected(duplicate_field(*repeated));
  return detail::read_gathered_record(gather_members(object), fields, required, false);
}

}  // namespace tovrel::adapters

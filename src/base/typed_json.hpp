// Typed JSON records decoded from a table of their fields, with the fixed messages of every
// typed document the system reads: "missing field `auth` at line 1 column 2",
// "invalid type: null, expected struct AuthConfig at line 1 column 13". A record is read from
// an object (keys in any order, unknown keys skipped, a known key twice refused) or from an
// array holding the values by position. Decoding is all or nothing and shares no state.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tovrel::json {

enum class FieldKind { text, text_or_null, u64, u64_or_null, boolean, record, record_or_null, text_list, record_list };

struct RecordSpec;

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  bool required = false;
  const RecordSpec* record = nullptr;  // for the record kinds
};

struct RecordSpec {
  std::string_view name;  // "PlatformInfo": messages say "struct PlatformInfo"
  std::span<const FieldSpec> fields;
};

// One decoded record: a slot per field of its spec, in declaration order. Absent optional
// fields and nulls read as empty values; the typed accessors below say which.
class DecodedRecord {
 public:
  struct Slot {
    bool present = false;  // given and not null
    std::string text;
    std::uint64_t number = 0;
    bool flag = false;
    std::shared_ptr<DecodedRecord> record;
    std::vector<std::string> texts;
    std::vector<DecodedRecord> records;
  };

  explicit DecodedRecord(std::size_t field_count) : slots_(field_count) {}

  const std::string& text(std::size_t field) const { return slots_.at(field).text; }
  std::optional<std::string> optional_text(std::size_t field) const {
    return slots_.at(field).present ? std::optional<std::string>(slots_[field].text) : std::nullopt;
  }
  std::uint64_t u64(std::size_t field) const { return slots_.at(field).number; }
  std::optional<std::uint64_t> optional_u64(std::size_t field) const {
    return slots_.at(field).present ? std::optional<std::uint64_t>(slots_[field].number) : std::nullopt;
  }
  bool boolean(std::size_t field) const { return slots_.at(field).flag; }
  const DecodedRecord* record(std::size_t field) const { return slots_.at(field).record.get(); }
  const std::vector<std::string>& texts(std::size_t field) const { return slots_.at(field).texts; }
  const std::vector<DecodedRecord>& records(std::size_t field) const { return slots_.at(field).records; }
  bool present(std::size_t field) const { return slots_.at(field).present; }

  Slot& slot(std::size_t field) { return slots_.at(field); }

 private:
  std::vector<Slot> slots_;
};

// The whole text must be the record; only white space may follow it.
std::expected<DecodedRecord, JsonError> decode_record(std::string_view text, const RecordSpec& spec);
// The whole text must be an object mapping names to records (of two equal names, the later wins).
std::expected<std::map<std::string, DecodedRecord>, JsonError> decode_record_map(std::string_view text,
                                                                                 const RecordSpec& spec);

}  // namespace tovrel::json

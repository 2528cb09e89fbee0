// Small builders for the diagnostic (log) rendering of wire messages: "Name { field: value }",
// Some(..)/None for optional fields, lists and byte strings cut to their size when long; texts
// from a peer go through the system's quoted form (unicode::quoted). Also the rendering of the spaces values that replies embed. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc/wire/messages/spaces_v1.hpp"

namespace tovrel::wire::debug_text {

// Byte strings longer than this show only their size: a frame or an image leaf would
// otherwise flood the log line.
inline constexpr std::size_t kBytesShownInFull = 32;

// Builds "Name { field: value, ... }", or just "Name" when there are no fields.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : text_(name) {}

  DebugStruct& field(std::string_view name, std::string_view value) {
    text_ += first_ ? " { " : ", ";
    first_ = false;
    text_ += name;
    text_ += ": ";
    text_ += value;
    return *this;
  }

  [[nodiscard]] std::string finish() {
    if (!first_) text_ += " }";
    return std::move(text_);
  }

 private:
  std::string text_;
  bool first_ = true;
};

// "[0, 1, 255]", or "<4096 bytes>" past kBytesShownInFull.
[[nodiscard]] std::string bytes_text(const std::uint8_t* data, std::size_t size);
[[nodiscard]] inline std::string bytes_text(const ByteVector& bytes) {
  return bytes_text(bytes.data(), bytes.size());
}

[[nodiscard]] inline std::string bool_text(bool value) { return value ? "true" : "false"; }

template <typename T, typename Render>
[[nodiscard]] std::string list_text(const std::vector<T>& items, Render render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += render(items[i]);
  }
  out.push_back(']');
  return out;
}

template <typename T, typename Render>
[[nodiscard]] std::string optional_text(const std::optional<T>& value, Render render) {
  return value ? "Some(" + render(*value) + ")" : std::string("None");
}

// An open enumeration: its printed name when it has one, else the bare number.
template <typename Enum>
[[nodiscard]] std::string enum_text(Enum value, std::string_view name) {
  return name.empty() ? std::to_string(static_cast<std::int32_t>(value)) : std::string(name);
}

// "SpaceValue { leaves: [<12288 bytes>, [1, 0]] }".
[[nodiscard]] std::string space_value_text(const pb::spaces_v1::SpaceValue& value);
// "MetaValue { kind: Integer(3) }", "MetaValue { kind: None }"; arms Integer, Number, Text,
// Bool, Bytes, List, Map.
[[nodiscard]] std::string meta_value_text(const pb::spaces_v1::MetaValue& value);
// "MetaMap { entries: {\"key\": MetaValue { ... }} }".
[[nodiscard]] std::string meta_map_text(const pb::spaces_v1::MetaMap& map);

}  // namespace tovrel::wire::debug_text

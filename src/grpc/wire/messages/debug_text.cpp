/*
 * Renders byte strings and the spaces values (SpaceValue, MetaValue, MetaMap) as log text, using
 * the DebugStruct builder and the list helpers from the header. meta_value_text and meta_map_text
 * call each other, so nested lists and maps recurse as deep as the message goes. space_value_text
 * renders each leaf through bytes_text, which cuts long leaves down to their size.
 */
#include "grpc/wire/messages/debug_text.hpp"

#include <variant>

#include "base/float_text.hpp"
#include "base/unicode.hpp"

namespace tovrel::wire::debug_text {

std::string bytes_text(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Past the cutoff only the size shows, so 4096 bytes give "<4096 bytes>". Exactly 32 bytes still
  // print in full, and an empty string gives "[]".
  if (size > kBytesShownInFull) {
    out.push_back('<');
    out += std::to_string(size);
    out += " bytes>";
    return out;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) out += ", ";
    // Each byte prints as its decimal value, so the bytes 1 and 0 give "[1, 0]".
    out += std::to_string(data[i]);
  }
  out.push_back(']');
  return out;
}

std::string space_value_text(const pb::spaces_v1::SpaceValue& value) {
  return DebugStruct("SpaceValue")
      .field("leaves", list_text(value.leaves,
                                 [](const SharedBytes& leaf) {
                                   return bytes_text(leaf.data(), leaf.size());
                                 }))
      .finish();
}

std::string meta_value_text(const pb::spaces_v1::MetaValue& value) {
  // Every alternative of kind must be callable on this visitor, or the std::visit below does not
  // compile, so a new arm in MetaValue needs a matching overload here.
  struct ArmText {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(std::int64_t v) const { return "Integer(" + std::to_string(v) + ")"; }
    std::string operator()(double v) const {
      return "Number(" + format_shortest_with_point(v) + ")";
    }
    std::string operator()(const std::string& v) const { return "Text(" + unicode::quoted(v) + ")"; }
    std::string operator()(bool v) const { return "Bool(" + bool_text(v) + ")"; }
    std::string operator()(const ByteVector& v) const { return "Bytes(" + bytes_text(v) + ")"; }
    std::string operator()(const pb::spaces_v1::MetaList& v) const {
      // List items recurse through meta_value_text, so a nested list prints a full "MetaValue {
      // kind: ... }" for each item inside the outer one.
      return "List(" +
             DebugStruct("MetaList").field("items", list_text(v.items, meta_value_text)).finish() +
             ")";
    }
    std::string operator()(const pb::spaces_v1::MetaMap& v) const {
      return "Map(" + meta_map_text(v) + ")";
    }
  };
  return DebugStruct("MetaValue").field("kind", std::visit(ArmText{}, value.kind)).finish();
}

std::string meta_map_text(const pb::spaces_v1::MetaMap& map) {
  // Entries print in the container's iteration order, e.g. {"a": MetaValue { kind: Bool(true) }}.
  // The first flag keeps the ", " off the first entry, and an empty map gives {}.
  std::string entries = "{";
  bool first = true;
  for (const auto& [key, value] : map.entries) {
    if (!first) entries += ", ";
    first = false;
    entries += unicode::quoted(key) + ": " + meta_value_text(value);
  }
  entries.push_back('}');
  return DebugStruct("MetaMap").field("entries", entries).finish();
}

}  // namespace tovrel::wire::debug_text

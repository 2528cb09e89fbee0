/*
 * Converts metadata trees in both directions, one value at a time. Each value visitor maps its
 * variant arm to the matching arm on the other side. List and Map arms recurse through the value
 * and map converters, so a nested tree converts node by node.
 */
#include "grpc/wire/convert/metadata_convert.hpp"

#include <utility>

namespace tovrel::wire {

namespace pb = tovrel::pb::spaces_v1;

namespace {

// Builds a wire value whose kind is set to the arm of type Arm. Callers name Arm explicitly, so
// the variant picks the arm by type rather than by implicit conversion.
template <typename Arm>
pb::MetaValue meta_value_of(Arm arm) {
  pb::MetaValue out;
  out.kind.emplace<Arm>(std::move(arm));
  return out;
}

}  // namespace

pb::MetaMap meta_map_to_proto(const Metadata& metadata) {
  pb::MetaMap out;
  // Metadata is walked in key order, so each entry is hinted at the end of the result.
  for (const auto& [key, value] : metadata) out.entries.emplace_hint(out.entries.end(), key, meta_value_to_proto(value));
  return out;
}

Metadata meta_map_from_proto(const pb::MetaMap& message) {
  Metadata out;
  // A key already present keeps its first value, because emplace does not overwrite.
  for (const auto& [key, value] : message.entries) out.emplace(key, meta_value_from_proto(value));
  return out;
}

pb::MetaValue meta_value_to_proto(const MetadataValue& value) {
  struct Visitor {
    // Null becomes a value with no kind set, which meta_value_from_proto reads back as null.
    pb::MetaValue operator()(std::monostate) const { return {}; }
    pb::MetaValue operator()(bool v) const { return meta_value_of<bool>(v); }
    pb::MetaValue operator()(std::int64_t v) const { return meta_value_of<std::int64_t>(v); }
    pb::MetaValue operator()(double v) const { return meta_value_of<double>(v); }
    pb::MetaValue operator()(const std::string& v) const { return meta_value_of<std::string>(v); }
    pb::MetaValue operator()(const MetadataValue::Bytes& v) const { return meta_value_of<pb::ByteVector>(v); }
    pb::MetaValue operator()(const MetadataValue::List& v) const {
      pb::MetaList list;
      list.items.reserve(v.size());
      for (const MetadataValue& item : v) list.items.push_back(meta_value_to_proto(item));
      return meta_value_of<pb::MetaList>(std::move(list));
    }
    pb::MetaValue operator()(const Metadata& v) const { return meta_value_of<pb::MetaMap>(meta_map_to_proto(v)); }
  };
  return std::visit(Visitor{}, value.value);
}

MetadataValue meta_value_from_proto(const pb::MetaValue& message) {
  struct Visitor {
    MetadataValue operator()(std::monostate) const { return MetadataValue::null(); }
    MetadataValue operator()(std::int64_t v) const { return MetadataValue::integer(v); }
    MetadataValue operator()(double v) const { return MetadataValue::number(v); }
    MetadataValue operator()(const std::string& v) const { return MetadataValue::text(v); }
    MetadataValue operator()(bool v) const { return MetadataValue::boolean(v); }
    MetadataValue operator()(const pb::ByteVector& v) const { return MetadataValue::bytes(v); }
    MetadataValue operator()(const pb::MetaList& v) const {
      MetadataValue::List list;
      list.reserve(v.items.size());
      // Each item converts on its own, and list order is kept.
      for (const pb::MetaValue& item : v.items) list.push_back(meta_value_from_proto(item));
      return MetadataValue::list(std::move(list));
    }
    MetadataValue operator()(const pb::MetaMap& v) const {
      return MetadataValue::map(meta_map_from_proto(v));
    }
  };
  return std::visit(Visitor{}, message.kind);
}

}  // namespace tovrel::wire

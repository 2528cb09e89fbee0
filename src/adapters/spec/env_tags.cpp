/*
 * Reads and writes the env-tags document: an "observation" tree of image, state, split and text
 * leaves, plus the action declaration shared with action_wire. A leaf is chosen by its "type"
 * member and read from its gathered members. A split layout's fields are each checked, then the
 * list as a whole. A leaf of unknown type is kept raw as UnrecognizedLeaf, with its role when that
 * is a string, and is written back as read. The writer emits one normal form with a fixed key
 * order and extras last.
 */
#include "adapters/spec/env_tags.hpp"

#include "adapters/spec/record_checks.hpp"
#include "adapters/spec/record_reader.hpp"
#include "adapters/spec/tree_nodes.hpp"

namespace tovrel::adapters {

std::string_view image_layout_name(ImageLayout layout) noexcept { return layout == ImageLayout::Chw ? "chw" : "hwc"; }

// Accepts a variant either as "name" or as a one-key map whose value is null or {}. Returns the
// name's position in names; for example, with names {hwc, chw}, {"chw": null} gives 1.
ReadResult<std::size_t> read_unit_variant(const JsonValue& value, std::initializer_list<std::string_view> names) {
  auto find = [&](std::string_view name) -> ReadResult<std::size_t> {
    std::size_t index = 0;
    for (auto candidate : names) {
      if (candidate == name) return index;
      ++index;
    }
    return std::unexpected(unknown_variant(name, names));
  };
  if (value.kind == JsonValue::Kind::String) return find(value.text);
  if (value.kind != JsonValue::Kind::Object) return std::unexpected(invalid_type(value, "string or map"));
  if (value.members.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
  const auto& [key, unit] = value.members.front();
  auto index = find(key);
  if (!index) return index;
  const bool empty_object = unit.kind == JsonValue::Kind::Object && unit.members.empty();
  // Any unit payload other than null or an empty object is refused.
  if (!unit.is_null() && !empty_object) return std::unexpected(invalid_type(unit, "unit"));
  return index;
}

ReadResult<ImageLayout> read_image_layout(const JsonValue& value) {
  auto index = read_unit_variant(value, {"hwc", "chw"});
  if (!index) return std::unexpected(std::move(index.error()));
  // The index follows the order of the list above: 0 is hwc and 1 is chw.
  return *index == 0 ? ImageLayout::Hwc : ImageLayout::Chw;
}

ObsNode::ObsNode() = default;
ObsNode::~ObsNode() = default;
ObsNode::ObsNode(const ObsNode&) = default;
ObsNode::ObsNode(ObsNode&&) noexcept = default;
ObsNode& ObsNode::operator=(const ObsNode&) = default;
ObsNode& ObsNode::operator=(ObsNode&&) noexcept = default;

// Equality compares only the held value.
bool operator==(const ObsNode& a, const ObsNode& b) { return a.value == b.value; }

namespace {

constexpr RecordField<ImageTag> image_tag_fields[] = {
    {"role", read_into<&ImageTag::role, read_string>},
    {"layout", read_into<&ImageTag::layout, read_image_layout>},
    {"upside_down", read_into<&ImageTag::upside_down, read_bool>},
};

constexpr RecordField<StateTag> state_tag_fields[] = {
    {"role", read_into<&StateTag::role, read_string>},
    {"encoding", read_into<&StateTag::encoding, read_optional_encoding_preference>},
    {"range", read_into<&StateTag::range, read_optional_range>},
    {"frame", read_into<&StateTag::frame, read_optional_string>},
};

constexpr RecordField<TextTag> text_tag_fields[] = {
    {"role", read_into<&TextTag::role, read_string>},
};

constexpr RecordField<FieldWire> field_wire_fields[] = {
    {"role", read_into<&FieldWire::role, read_optional_string>},
    {"dim", read_into<&FieldWire::dim, read_spec_uint>},
    {"encoding", read_into<&FieldWire::encoding, read_optional_encoding_preference>},
    {"range", read_into<&FieldWire::range, read_optional_range>},
    {"frame", read_into<&FieldWire::frame, read_optional_string>},
};

// A field must be an object. After reading, check_state_field validates it as a whole before it
// joins the split.
ReadResult<FieldWire> read_field_wire(const JsonValue& object) {
  if (object.kind != JsonValue::Kind::Object) return std::unexpected(invalid_type(object, "struct FieldWire"));
  auto field = read_nested_record<FieldWire>(object, "dim", field_wire_fields);
  if (!field) return field;
  if (auto failure = check_state_field(*field)) return std::unexpected(std::move(*failure));
  return field;
}

// "type" is skipped because it already chose this reader; any key besides "fields" is refused. An
// empty fields array still counts as given and is left to check_split_layout.
ReadResult<SplitLayoutWire> read_split_layout(const GatheredObject& members) {
  SplitLayoutWire split;
  bool has_fields = false;
  for (const auto& [key, value] : members) {
    if (key == "type") continue;
    if (key != "fields") return std::unexpected(unknown_field(key, {"fields"}));
    has_fields = true;
    if (value->kind != JsonValue::Kind::Array) return std::unexpected(invalid_type(*value, "a sequence"));
    split.fields.reserve(value->items.size());
    for (const auto& item : value->items) {
      auto field = read_field_wire(item);
      if (!field) return std::unexpected(std::move(field.error()));
      split.fields.push_back(std::move(*field));
    }
  }
  if (!has_fields) return std::unexpected(missing_field("fields"));
  if (auto failure = check_split_layout(split.fields)) return std::unexpected(std::move(*failure));
  return split;
}

ReadResult<ObsLeaf> read_obs_leaf(const JsonValue& object, const GatheredObject& members) {
  // at throws if "type" is missing, so the gathered members must already hold it.
  const std::string& type = members.at("type")->text;
  auto wrap = [](auto result) -> ReadResult<ObsLeaf> {
    if (!result) return std::unexpected(std::move(result.error()));
    return ObsLeaf{std::move(*result)};
  };
  if (type == "image") return wrap(read_leaf_record<ImageTag>(members, "role", image_tag_fields));
  if (type == "state") return wrap(read_leaf_record<StateTag>(members, "role", state_tag_fields));
  if (type == "split") return wrap(read_split_layout(members));
  if (type == "text") return wrap(read_leaf_record<TextTag>(members, "role", text_tag_fields));
  // An unknown type is not an error: the whole object is kept, and its role is taken only when it
  // is a string.
  UnrecognizedLeaf leaf;
  leaf.kind_name = type;
  if (auto role = members.find("role"); role != members.end() && role->second->kind == JsonValue::Kind::String) {
    leaf.role = role->second->text;
  }
  leaf.raw = object;
  return ObsLeaf{std::move(leaf)};
}

DocumentResult<ObsNode> read_observation(const JsonValue& value, DocumentReader& reader) {
  return detail::read_tree_node<ObsNode, ObsLeaf>(value, reader, true, "observation", read_obs_leaf);
}

void append_optional_preference(std::string& out, const std::optional<EncodingPreference>& encoding) {
  if (encoding) {
    append_encoding_preference(out, *encoding);
  } else {
    out += "null";
  }
}

void append_frame(std::string& out, const std::optional<std::string>& frame) {
  if (!frame) return;
  out += ",\"frame\":";
  append_json_string(out, *frame);
}

// Image leaves always write upside_down; state leaves always write encoding and range, with frame
// only when set. Split fields write a null role when absent.
void append_obs_leaf(std::string& out, const ObsLeaf& leaf) {
  if (const auto* image = std::get_if<ImageTag>(&leaf)) {
    out += "{\"type\":\"image\",\"role\":";
    append_json_string(out, image->role);
    out += ",\"layout\":";
    append_json_string(out, image_layout_name(image->layout));
    out += image->upside_down ? ",\"upside_down\":true" : ",\"upside_down\":false";
    append_extra(out, image->extra);
    out.push_back('}');
  } else if (const auto* state = std::get_if<StateTag>(&leaf)) {
    out += "{\"type\":\"state\",\"role\":";
    append_json_string(out, state->role);
    out += ",\"encoding\":";
    append_optional_preference(out, state->encoding);
    out += ",\"range\":";
    append_optional_range(out, state->range);
    append_frame(out, state->frame);
    append_extra(out, state->extra);
    out.push_back('}');
  } else if (const auto* split = std::get_if<SplitLayoutWire>(&leaf)) {
    out += "{\"type\":\"split\",\"fields\":[";
    for (std::size_t i = 0; i < split->fields.size(); ++i) {
      const FieldWire& field = split->fields[i];
      if (i > 0) out.push_back(',');
      out += "{\"role\":";
      if (field.role) {
        append_json_string(out, *field.role);
      } else {
        out += "null";
      }
      out += ",\"dim\":" + std::to_string(field.dim) + ",\"encoding\":";
      append_optional_preference(out, field.encoding);
      out += ",\"range\":";
      append_optional_range(out, field.range);
      append_frame(out, field.frame);
      append_extra(out, field.extra);
      out.push_back('}');
    }
    out += "]}";
  } else if (const auto* text = std::get_if<TextTag>(&leaf)) {
    out += "{\"type\":\"text\",\"role\":";
    append_json_string(out, text->role);
    append_extra(out, text->extra);
    out.push_back('}');
  } else {
    // Unrecognized leaves are written exactly as read, so unknown types and their keys survive a
    // round trip.
    append_json_value(out, std::get<UnrecognizedLeaf>(leaf).raw);
  }
}

}  // namespace

DocumentResult<EnvTags> read_env_tags(DocumentReader& reader) {
  // The first part is the observation tree and the second is the action declaration.
  auto parts = detail::read_document<ObsNode>(reader, {"EnvTags", "observation", "action"}, read_observation);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return EnvTags{std::move(parts->first), std::move(parts->second)};
}

std::string write_env_tags(const EnvTags& tags) {
  // Keys are written as observation, then action.
  std::string out = "{\"observation\":";
  detail::append_tree_node(out, tags.observation, append_obs_leaf);
  out += ",\"action\":";
  append_action_wire(out, tags.action);
  out.push_back('}');
  return out;
}

}  // namespace tovrel::adapters

/*
 * Reads and writes the model spec document: an input tree whose leaves are image, state, text,
 * custom or unrecognized objects, plus the output action. Reading runs read_model_spec →
 * detail::read_document → read_input → detail::read_tree_node, which hands each leaf object to
 * read_model_leaf. read_model_leaf chooses a RecordField table by the "type" text, and each table
 * entry pairs a member name with the reader for that member. Check functions then apply rules that
 * span several fields. Writing mirrors this path through write_model_spec, append_tree_node and
 * append_model_leaf. It leaves out many fields that hold their default value, so reading the text
 * back fills those defaults in again.
 */
#include "adapters/spec/model_spec.hpp"

#include <algorithm>

#include "adapters/spec/record_checks.hpp"
#include "adapters/spec/record_reader.hpp"
#include "adapters/spec/tree_nodes.hpp"
#include "base/float_text.hpp"

namespace tovrel::adapters {

// Only the three known names get their own mode, and every other name becomes Other. FitRef still
// keeps the written text, so an unknown name such as "letterbox" is written back unchanged.
FitMode fit_mode_from_name(std::string_view name) noexcept {
  if (name == "stretch") return FitMode::Stretch;
  if (name == "crop") return FitMode::Crop;
  if (name == "pad") return FitMode::Pad;
  return FitMode::Other;
}

InputNode::InputNode() = default;
InputNode::~InputNode() = default;
InputNode::InputNode(const InputNode&) = default;
InputNode::InputNode(InputNode&&) noexcept = default;
InputNode& InputNode::operator=(const InputNode&) = default;
InputNode& InputNode::operator=(InputNode&&) noexcept = default;

// Compares only the held variant. Dicts and tuples are vectors of InputNode, so comparing them
// recurses back into this operator for each child.
bool operator==(const InputNode& a, const InputNode& b) { return a.value == b.value; }

namespace {

// read_unit_variant gives the position of the matched name, and that position is cast straight to
// Enum. The names must therefore be listed in enumerator order: with {"first", "black"}, "black"
// gives 1, which is StackPad::Black. On failure `out` is left untouched and the error text is
// returned.
template <typename Enum>
std::optional<std::string> assign_variant(const JsonValue& value, std::initializer_list<std::string_view> names,
                                          Enum& out) {
  auto index = read_unit_variant(value, names);
  if (!index) return std::move(index.error());
  out = static_cast<Enum>(*index);
  return std::nullopt;
}

ReadResult<std::optional<double>> read_fraction_of_one(const JsonValue& value) {
  auto number = read_optional_number(value);
  // An error, or an absent or null value, passes through unchanged; only a present number is
  // range-checked.
  if (!number || !*number) return number;
  const double x = **number;
  // The negated test also rejects NaN. For example, 1.0 passes, while 0.0 and 1.5 fail.
  if (!(x > 0.0 && x <= 1.0)) return std::unexpected("must be a fraction in (0, 1], got " + format_shortest(x));
  return number;
}

// A bool turns normalization off or on, and an array is read as the target range. Any other kind
// fails, null included, so this field has no absent state.
ReadResult<NormalizeSpec> read_normalize(const JsonValue& value) {
  if (value.kind == JsonValue::Kind::Bool) return NormalizeSpec{value.boolean};
  if (value.kind == JsonValue::Kind::Array) {
    auto range = read_spec_range(value);
    if (!range) return std::unexpected(std::move(range.error()));
    return NormalizeSpec{*range};
  }
  return std::unexpected(invalid_type(value, "a bool or a normalize range [min, max]"));
}

ReadResult<std::optional<std::vector<FitRef>>> read_fit(const JsonValue& value) {
  // Null means no preference list, which is different from an empty list.
  if (value.is_null()) return std::optional<std::vector<FitRef>>{};
  auto names = read_preference_names(value);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<FitRef> fit;
  // Elements of a braced initializer are evaluated left to right, so fit_mode_from_name reads
  // `name` before it is moved into the FitRef.
  for (auto& name : *names) fit.push_back(FitRef{fit_mode_from_name(name), std::move(name)});
  return std::optional<std::vector<FitRef>>{std::move(fit)};
}

// Accepts only null or a non-negative integer up to 255. For example, 256 and -1 each fail with
// the value quoted, and 1.5 or a string fails as a type error.
ReadResult<std::optional<std::uint8_t>> read_pixel(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      return std::optional<std::uint8_t>{};
    case JsonValue::Kind::Unsigned:
      if (value.unsigned_value <= 255) return std::optional<std::uint8_t>{static_cast<std::uint8_t>(value.unsigned_value)};
      return std::unexpected("invalid value: integer `" + std::to_string(value.unsigned_value) + "`, expected u8");
    case JsonValue::Kind::Negative:
      return std::unexpected("invalid value: integer `" + std::to_string(value.negative_value) + "`, expected u8");
    default:
      return std::unexpected(invalid_type(value, "u8"));
  }
}

// Null gives no quality. A present value must lie in 1..100, so 0 and 101 both fail. The range
// check makes the narrowing cast to uint8 lossless.
ReadResult<std::optional<std::uint8_t>> read_jpeg_quality(const JsonValue& value) {
  auto quality = read_optional_spec_uint(value);
  if (!quality) return std::unexpected(std::move(quality.error()));
  if (!*quality) return std::optional<std::uint8_t>{};
  if (**quality < 1 || **quality > 100) {
    return std::unexpected("jpeg_quality must be between 1 and 100, got " + std::to_string(**quality));
  }
  return std::optional<std::uint8_t>{static_cast<std::uint8_t>(**quality)};
}

// An output side of 0 would make every frame an empty image; no side means the camera's.
ReadResult<std::optional<std::uint32_t>> read_output_side(const JsonValue& value, const char* side) {
  // A read error or an absent value is returned unchanged. Only a present 0 is refused.
  auto size = read_optional_spec_uint(value);
  if (size && *size && **size < 1) return std::unexpected(std::string(side) + " must be at least 1, got 0");
  return size;
}

ReadResult<std::optional<std::uint32_t>> read_output_height(const JsonValue& value) {
  return read_output_side(value, "height");
}

ReadResult<std::optional<std::uint32_t>> read_output_width(const JsonValue& value) {
  return read_output_side(value, "width");
}

// Unlike the optional fields, stack must be an integer and must lie in 1..64. For example, 0 and
// 65 both fail.
ReadResult<std::uint32_t> read_stack(const JsonValue& value) {
  auto stack = read_spec_uint(value);
  if (!stack) return stack;
  if (*stack < 1 || *stack > 64) return std::unexpected("stack must be between 1 and 64, got " + std::to_string(*stack));
  return stack;
}

// A single integer n means an n×n size, and an array must hold exactly two integers, [height,
// width]. Each side must lie in 1..4096, so 224 gives 224×224 and 5000 fails on height.
ReadResult<std::optional<ImageSize>> read_render(const JsonValue& value) {
  ImageSize size;
  if (value.is_null()) return std::optional<ImageSize>{};
  if (value.is_number()) {
    auto side = read_spec_uint(value);
    if (!side) return std::unexpected(std::move(side.error()));
    size = {*side, *side};
  } else if (value.kind == JsonValue::Kind::Array) {
    std::vector<std::uint32_t> sides;
    // Every element is read before the count is checked, so [224, "x", 3] reports the bad element
    // rather than the length.
    for (const auto& item : value.items) {
      auto side = read_spec_uint(item);
      if (!side) return std::unexpected(std::move(side.error()));
      sides.push_back(*side);
    }
    // For example, [224] fails with "got 1 element(s)".
    if (sides.size() != 2) {
      return std::unexpected("a size is an integer or a pair [height, width], got " + std::to_string(sides.size()) +
                             " element(s)");
    }
    size = {sides[0], sides[1]};
  } else {
    return std::unexpected(invalid_type(value, "a size, an integer or a pair [height, width]"));
  }
  if (size.height < 1 || size.height > 4096) {
    return std::unexpected("height must be between 1 and 4096, got " + std::to_string(size.height));
  }
  if (size.width < 1 || size.width > 4096) {
    return std::unexpected("width must be between 1 and 4096, got " + std::to_string(size.width));
  }
  return std::optional<ImageSize>{size};
}

ReadResult<std::optional<std::vector<std::int32_t>>> read_offsets(const JsonValue& value) {
  if (value.is_null()) return std::optional<std::vector<std::int32_t>>{};
  auto offsets = read_frame_offsets(value);
  if (!offsets) return std::unexpected(std::move(offsets.error()));
  return std::optional<std::vector<std::int32_t>>{std::move(*offsets)};
}

// Each dimension must be -1 (infer) or at least 0, with at most one -1. For example, [2, -1, 3]
// passes, [2, -2] fails on -2, and [-1, 4, -1] fails at the second -1.
ReadResult<std::optional<std::vector<std::int64_t>>> read_reshape(const JsonValue& value) {
  if (value.is_null()) return std::optional<std::vector<std::int64_t>>{};
  auto dims = read_spec_int_list(value);
  if (!dims) return std::unexpected(std::move(dims.error()));
  bool inferred = false;
  for (std::int64_t dim : *dims) {
    if (dim < -1) return std::unexpected("a reshape dimension is -1 (infer) or a non-negative size, got " + std::to_string(dim));
    if (dim == -1) {
      if (inferred) return std::unexpected("reshape allows at most one -1 (infer) dimension");
      inferred = true;
    }
  }
  return std::optional<std::vector<std::int64_t>>{std::move(*dims)};
}

// Each entry pairs a JSON member name with the reader that fills the matching Image member.
// stack_pad uses a lambda because its enum is read by name through assign_variant.
constexpr RecordField<Image> image_fields[] = {
    {"role", read_into<&Image::role, read_string>},
    {"height", read_into<&Image::height, read_output_height>},
    {"width", read_into<&Image::width, read_output_width>},
    {"layout", read_into<&Image::layout, read_image_layout>},
    {"channels", read_into<&Image::channels, read_optional_spec_uint>},
    {"dtype", read_into<&Image::dtype, read_string>},
    {"normalize", read_into<&Image::normalize, read_normalize>},
    {"lead_dims", read_into<&Image::lead_dims, read_spec_uint>},
    {"upside_down", read_into<&Image::upside_down, read_bool>},
    {"resample", read_into<&Image::resample, read_string>},
    {"allow_upscale", read_into<&Image::allow_upscale, read_bool>},
    {"fit", read_into<&Image::fit, read_fit>},
    {"optional", read_into<&Image::optional, read_bool>},
    {"fill", read_into<&Image::fill, read_pixel>},
    {"stack", read_into<&Image::stack, read_stack>},
    {"crop", read_into<&Image::crop, read_fraction_of_one>},
    {"crop_area", read_into<&Image::crop_area, read_fraction_of_one>},
    {"crop_mode", read_into<&Image::crop_mode, read_string>},
    {"jpeg_quality", read_into<&Image::jpeg_quality, read_jpeg_quality>},
    {"channel_order", read_into<&Image::channel_order, read_string>},
    {"render", read_into<&Image::render, read_render>},
    {"offsets", read_into<&Image::offsets, read_offsets>},
    {"stack_pad", [](Image& image, const JsonValue& value) {
       // "first" and "black" are at positions 0 and 1, matching StackPad::First and
       // StackPad::Black.
       return assign_variant(value, {"first", "black"}, image.stack_pad);
     }},
};

// Null leaves post_rotate unset. The literal is assigned only after check_post_rotate accepts it,
// so a part never holds a rejected rotation.
FieldFailure read_post_rotate(StatePart& part, const JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  auto literal = read_rotation_literal(value);
  if (!literal) return std::move(literal.error());
  if (auto check = check_post_rotate(*literal)) return check;
  part.post_rotate = std::move(*literal);
  return std::nullopt;
}

constexpr RecordField<StatePart> state_part_fields[] = {
    {"role", read_into<&StatePart::role, read_optional_string>},
    {"encoding", read_into<&StatePart::encoding, read_optional_encoding_spec>},
    {"dim", read_into<&StatePart::dim, read_optional_spec_uint>},
    {"index", read_into<&StatePart::index, read_optional_spec_uint>},
    {"range", read_into<&StatePart::range, read_optional_range>},
    {"optional", read_into<&StatePart::optional, read_bool>},
    {"fill", [](StatePart& part, const JsonValue& value) {
       // assign_read stores the number and returns the failure text if the value is not a number.
       auto failure = assign_read(read_spec_number(value), part.fill);
       if (!failure && part.fill == 0.0) part.fill = 0.0;  // a negative zero fill is a zero fill
       return failure;
     }},
    {"post_rotate", read_post_rotate},
    {"scale", read_into<&StatePart::scale, read_optional_number>},
    {"offset", read_into<&StatePart::offset, read_optional_number>},
    {"frame", read_into<&StatePart::frame, read_optional_string>},
};

// Reads the object form with an empty name prefix, then applies check_state_part, so a part that
// reads cleanly can still be refused for mixing incompatible fields.
ReadResult<StatePart> read_state_part_object(const JsonValue& object) {
  auto part = read_nested_record<StatePart>(object, "", state_part_fields);
  if (!part) return part;
  if (auto failure = check_state_part(*part)) return std::unexpected(std::move(*failure));
  return part;
}

// Components must be an array, and each item may be a role string or an object (see
// read_state_part). The first failing item's error ends the read.
FieldFailure read_state_components(StateWire& state, const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Array) return invalid_type(value, "a sequence");
  state.components.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto part = read_state_part(item);
    if (!part) return std::move(part.error());
    state.components.push_back(std::move(*part));
  }
  return std::nullopt;
}

constexpr RecordField<StateWire> state_wire_fields[] = {
    {"components", read_state_components},
    {"pad_to", read_into<&StateWire::pad_to, read_optional_spec_uint>},
    {"dtype", read_into<&StateWire::dtype, read_string>},
    {"reshape", read_into<&StateWire::reshape, read_reshape>},
    {"container", [](StateWire& state, const JsonValue& value) {
       // "array" and "list" are at positions 0 and 1, matching StateContainer::Array and
       // StateContainer::List.
       return assign_variant(value, {"array", "list"}, state.container);
     }},
};

ReadResult<StateWire> read_state_wire(const GatheredObject& members) {
  // After the fields are read, check_state_input requires at least one component and at least one
  // roled part among them.
  auto state = read_leaf_record<StateWire>(members, "components", state_wire_fields);
  if (!state) return state;
  if (auto failure = check_state_input(*state)) return std::unexpected(std::move(*failure));
  return state;
}

constexpr RecordField<Text> text_fields[] = {
    {"role", read_into<&Text::role, read_string>},
    {"container", [](Text& text, const JsonValue& value) {
       // "str" and "list" are at positions 0 and 1, matching TextContainer::Str and
       // TextContainer::List.
       return assign_variant(value, {"str", "list"}, text.container);
     }},
    {"fill", read_into<&Text::fill, read_optional_string>},
};

constexpr RecordField<Custom> custom_fields[] = {
    {"transform", read_into<&Custom::transform, read_string>},
};

ReadResult<ModelLeaf> read_model_leaf(const JsonValue& object, const GatheredObject& members) {
  // The "type" member is taken from the gathered members without a check here.
  const std::string& type = members.at("type")->text;
  // Converts one record's result into the ModelLeaf alternative and passes a failure's message
  // through unchanged.
  auto wrap = [](auto result) -> ReadResult<ModelLeaf> {
    if (!result) return std::unexpected(std::move(result.error()));
    return ModelLeaf{std::move(*result)};
  };
  if (type == "image") return wrap(read_leaf_record<Image>(members, "role", image_fields));
  if (type == "state") return wrap(read_state_wire(members));
  if (type == "text") return wrap(read_leaf_record<Text>(members, "role", text_fields));
  if (type == "custom") return wrap(read_leaf_record<Custom>(members, "transform", custom_fields));
  // An unknown type keeps the whole object as raw JSON, and append_model_leaf writes that object
  // back as it was read.
  return ModelLeaf{UnrecognizedInputLeaf{type, object}};
}

DocumentResult<InputNode> read_input(const JsonValue& value, DocumentReader& reader) {
  // Dict and tuple structure is handled by read_tree_node. Leaf objects go to read_model_leaf, and
  // "model input" labels this tree.
  return detail::read_tree_node<InputNode, ModelLeaf>(value, reader, true, "model input", read_model_leaf);
}

// ---- Writing ------------------------------------------------------------------------------

void append_key(std::string& out, std::string_view key) {
  // Each field is written with a leading comma. The caller must already have written a first
  // member, or must replace that comma, as append_state_part does.
  out += ",\"";
  out += key;
  out += "\":";
}

void append_uint_field(std::string& out, std::string_view key, std::uint32_t value) {
  append_key(out, key);
  out += std::to_string(value);
}

void append_text_field(std::string& out, std::string_view key, std::string_view text) {
  append_key(out, key);
  append_json_string(out, text);
}

// role, height, width, layout, dtype, normalize, lead_dims, upside_down and resample are always
// written. The remaining fields are written only when they are set or differ from their default,
// so reading back restores the omitted ones.
void append_image(std::string& out, const Image& image) {
  out += "{\"type\":\"image\",\"role\":";
  append_json_string(out, image.role);
  append_key(out, "height");
  // An absent side is written as null.
  out += image.height ? std::to_string(*image.height) : "null";
  append_key(out, "width");
  out += image.width ? std::to_string(*image.width) : "null";
  append_text_field(out, "layout", image_layout_name(image.layout));
  if (image.channels) append_uint_field(out, "channels", *image.channels);
  append_text_field(out, "dtype", image.dtype);
  append_key(out, "normalize");
  if (const auto* on = std::get_if<bool>(&image.normalize)) {
    out += *on ? "true" : "false";
  } else {
    append_range(out, std::get<SpecRange>(image.normalize));
  }
  append_uint_field(out, "lead_dims", image.lead_dims);
  append_key(out, "upside_down");
  out += image.upside_down ? "true" : "false";
  append_text_field(out, "resample", image.resample);
  if (image.allow_upscale) out += ",\"allow_upscale\":true";
  if (image.fit) {
    append_key(out, "fit");
    std::vector<std::string_view> names;
    for (const auto& fit : *image.fit) names.push_back(fit.name);
    append_preference_names(out, names);
  }
  if (image.optional) out += ",\"optional\":true";
  if (image.fill) append_uint_field(out, "fill", *image.fill);
  // The default stack is 1, so only other counts are written.
  if (image.stack != 1) append_uint_field(out, "stack", image.stack);
  if (image.crop) {
    append_key(out, "crop");
    append_json_number(out, *image.crop);
  }
  if (image.crop_area) {
    append_key(out, "crop_area");
    append_json_number(out, *image.crop_area);
  }
  if (image.crop_mode != default_crop_mode) append_text_field(out, "crop_mode", image.crop_mode);
  if (image.jpeg_quality) append_uint_field(out, "jpeg_quality", *image.jpeg_quality);
  if (image.channel_order != default_channel_order) append_text_field(out, "channel_order", image.channel_order);
  if (image.render) {
    append_key(out, "render");
    // Render is always written as a pair. A size read from 224 is written as [224,224], which
    // reads back to the same ImageSize.
    out += '[' + std::to_string(image.render->height) + ',' + std::to_string(image.render->width) + ']';
  }
  if (image.offsets) {
    append_key(out, "offsets");
    out.push_back('[');
    for (std::size_t i = 0; i < image.offsets->size(); ++i) {
      if (i > 0) out.push_back(',');
      out += std::to_string((*image.offsets)[i]);
    }
    out.push_back(']');
  }
  // First is the default, so only Black is written.
  if (image.stack_pad == StackPad::Black) out += ",\"stack_pad\":\"black\"";
  append_extra(out, image.extra);
  out.push_back('}');
}

// A part qualifies only when role is its one set field. Note that fill == 0.0 also holds for -0.0.
bool is_short_form(const StatePart& part) {
  return part.role && !part.encoding && !part.dim && !part.index && !part.range && !part.optional &&
         part.fill == 0.0 && !part.post_rotate && !part.scale && !part.offset && !part.frame && part.extra.empty();
}

void append_state_part(std::string& out, const StatePart& part) {
  // A bare role string reads back through read_state_part as a part with only that role, so the
  // short form round-trips to an equal part.
  if (is_short_form(part)) {
    append_json_string(out, *part.role);
    return;
  }
  // Fields are written with a leading comma; the first one drops it.
  const std::size_t start = out.size();
  if (part.role) append_text_field(out, "role", *part.role);
  if (part.encoding) {
    append_key(out, "encoding");
    append_encoding_spec(out, *part.encoding);
  }
  if (part.dim) append_uint_field(out, "dim", *part.dim);
  if (part.index) append_uint_field(out, "index", *part.index);
  if (part.range) {
    append_key(out, "range");
    append_range(out, *part.range);
  }
  if (part.optional) out += ",\"optional\":true";
  // Fill is written only when it is non-zero. The reader turns -0.0 into 0.0, so no signed zero is
  // carried through.
  if (part.fill != 0.0) {
    append_key(out, "fill");
    append_json_number(out, part.fill);
  }
  if (part.post_rotate) {
    append_key(out, "post_rotate");
    append_rotation_literal(out, *part.post_rotate);
  }
  if (part.scale) {
    append_key(out, "scale");
    append_json_number(out, *part.scale);
  }
  if (part.offset) {
    append_key(out, "offset");
    append_json_number(out, *part.offset);
  }
  if (part.frame) append_text_field(out, "frame", *part.frame);
  append_extra(out, part.extra);
  if (out.size() > start) {
    out[start] = '{';
  } else {
    out.push_back('{');
  }
  out.push_back('}');
}

void append_state(std::string& out, const StateWire& state) {
  out += "{\"type\":\"state\",\"components\":";
  // Components are written as a JSON array, with each part in its short or object form.
  append_state_parts(out, state.components);
  if (state.pad_to) append_uint_field(out, "pad_to", *state.pad_to);
  append_text_field(out, "dtype", state.dtype);
  if (state.reshape) {
    append_key(out, "reshape");
    out.push_back('[');
    for (std::size_t i = 0; i < state.reshape->size(); ++i) {
      if (i > 0) out.push_back(',');
      out += std::to_string((*state.reshape)[i]);
    }
    out.push_back(']');
  }
  // Array is the default container, so only List is written.
  if (state.container == StateContainer::List) out += ",\"container\":\"list\"";
  append_extra(out, state.extra);
  out.push_back('}');
}

void append_model_leaf(std::string& out, const ModelLeaf& leaf) {
  if (const auto* image = std::get_if<Image>(&leaf)) {
    append_image(out, *image);
  } else if (const auto* state = std::get_if<StateWire>(&leaf)) {
    append_state(out, *state);
  } else if (const auto* text = std::get_if<Text>(&leaf)) {
    out += "{\"type\":\"text\",\"role\":";
    append_json_string(out, text->role);
    // Text always writes both container and fill, writing fill as null when absent.
    out += text->container == TextContainer::List ? ",\"container\":\"list\"" : ",\"container\":\"str\"";
    append_key(out, "fill");
    if (text->fill) {
      append_json_string(out, *text->fill);
    } else {
      out += "null";
    }
    append_extra(out, text->extra);
    out.push_back('}');
  } else if (const auto* custom = std::get_if<Custom>(&leaf)) {
    out += "{\"type\":\"custom\",\"transform\":";
    append_json_string(out, custom->transform);
    append_extra(out, custom->extra);
    out.push_back('}');
  } else {
    // Only UnrecognizedInputLeaf is left at this point; its raw object already includes "type".
    append_json_value(out, std::get<UnrecognizedInputLeaf>(leaf).raw);
  }
}

}  // namespace

// A string becomes a part with only a role. It needs no check_state_part, because such a part
// passes every rule: no dim or index, a finite zero fill, and no post_rotate.
ReadResult<StatePart> read_state_part(const JsonValue& value) {
  if (value.kind == JsonValue::Kind::String) {
    StatePart part;
    part.role = value.text;
    return part;
  }
  if (value.kind == JsonValue::Kind::Object) return read_state_part_object(value);
  return std::unexpected(invalid_type(value, "a role name (string) or a state-part object"));
}

// Parts are separated by commas inside brackets, and an empty list is written as [].
void append_state_parts(std::string& out, const std::vector<StatePart>& parts) {
  out.push_back('[');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_state_part(out, parts[i]);
  }
  out.push_back(']');
}

DocumentResult<ModelSpec> read_model_spec(DocumentReader& reader) {
  auto parts = detail::read_document<InputNode>(reader, {"ModelSpec", "input", "output"}, read_input);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // The pair from read_document holds the input tree first and the output action second.
  return ModelSpec{std::move(parts->first), std::move(parts->second)};
}

std::string write_model_spec(const ModelSpec& spec) {
  // Output has the shape {"input":…,"output":…}, and append_tree_node writes leaves through
  // append_model_leaf.
  std::string out = "{\"input\":";
  detail::append_tree_node(out, spec.input, append_model_leaf);
  out += ",\"output\":";
  append_action_wire(out, spec.output);
  out.push_back('}');
  return out;
}

}  // namespace tovrel::adapters

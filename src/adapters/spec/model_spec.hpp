// The model spec document: the tree of inputs a model consumes (images, state vectors built
// from state parts, text, custom values) and the action it produces. Read from its JSON text
// with the position of any failure; written back in the normal form, which reads back to an
// equal document. Plain values owning their whole tree; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/spec/action_wire.hpp"
#include "adapters/spec/document_reader.hpp"
#include "adapters/spec/env_tags.hpp"
#include "adapters/spec/spec_values.hpp"

namespace tovrel::adapters {

enum class FitMode : std::uint8_t { Stretch, Crop, Pad, Other };
FitMode fit_mode_from_name(std::string_view name) noexcept;

struct FitRef {
  FitMode mode = FitMode::Other;
  std::string name;  // the text as written
  friend bool operator==(const FitRef&, const FitRef&) = default;
};

enum class StackPad : std::uint8_t { First, Black };
enum class TextContainer : std::uint8_t { Str, List };
enum class StateContainer : std::uint8_t { Array, List };

struct ImageSize {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Off (false), on (true), or a target range.
using NormalizeSpec = std::variant<bool, SpecRange>;

// The defaults the reader gives absent texts.
inline constexpr std::string_view default_image_dtype = "uint8";
inline constexpr std::string_view default_resample = "bilinear";
inline constexpr std::string_view default_crop_mode = "zoom";
inline constexpr std::string_view default_channel_order = "rgb";
inline constexpr std::string_view default_state_dtype = "float32";

// One image model input.
struct Image {
  std::string role;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> width;
  ImageLayout layout = ImageLayout::Hwc;
  std::optional<std::uint32_t> channels;
  std::string dtype{default_image_dtype};
  NormalizeSpec normalize = false;
  std::uint32_t lead_dims = 0;
  bool upside_down = false;
  std::string resample{default_resample};
  bool allow_upscale = false;
  std::optional<std::vector<FitRef>> fit;
  bool optional = false;
  std::optional<std::uint8_t> fill;
  std::uint32_t stack = 1;
  std::optional<double> crop;
  std::optional<double> crop_area;
  std::string crop_mode{default_crop_mode};
  std::optional<std::uint8_t> jpeg_quality;
  std::string channel_order{default_channel_order};
  std::optional<ImageSize> render;
  std::optional<std::vector<std::int32_t>> offsets;
  StackPad stack_pad = StackPad::First;
  ExtraMap extra;
  friend bool operator==(const Image&, const Image&) = default;
};

// One run of a state vector: from the environment feature with `role`, or constant.
struct StatePart {
  std::optional<std::string> role;
  std::optional<EncodingSpec> encoding;
  std::optional<std::uint32_t> dim;
  std::optional<std::uint32_t> index;
  std::optional<SpecRange> range;
  bool optional = false;
  double fill = 0.0;
  std::optional<RotationLiteralWire> post_rotate;
  std::optional<double> scale;
  std::optional<double> offset;
  std::optional<std::string> frame;
  ExtraMap extra;
  friend bool operator==(const StatePart&, const StatePart&) = default;
};

struct StateWire {
  std::vector<StatePart> components;
  std::optional<std::uint32_t> pad_to;
  std::string dtype{default_state_dtype};
  std::optional<std::vector<std::int64_t>> reshape;
  StateContainer container = StateContainer::Array;
  ExtraMap extra;
  friend bool operator==(const StateWire&, const StateWire&) = default;
};

struct Text {
  std::string role;
  TextContainer container = TextContainer::Str;
  std::optional<std::string> fill;
  ExtraMap extra;
  friend bool operator==(const Text&, const Text&) = default;
};

struct Custom {
  std::string transform;  // the entrypoint of the transform that produces the value
  ExtraMap extra;
  friend bool operator==(const Custom&, const Custom&) = default;
};

struct UnrecognizedInputLeaf {
  std::string kind_name;
  JsonValue raw;  // the whole object, "type" included
  friend bool operator==(const UnrecognizedInputLeaf&, const UnrecognizedInputLeaf&) = default;
};

using ModelLeaf = std::variant<Image, StateWire, Text, Custom, UnrecognizedInputLeaf>;

struct InputNode;
using InputDict = std::vector<std::pair<std::string, InputNode>>;  // byte-wise key order
using InputTuple = std::vector<InputNode>;

struct InputNode {
  // Defined where the member type is complete: the containers of the recursive member
  // types must not be instantiated while this class is still incomplete.
  InputNode();
  ~InputNode();
  InputNode(const InputNode&);
  InputNode(InputNode&&) noexcept;
  InputNode& operator=(const InputNode&);
  InputNode& operator=(InputNode&&) noexcept;
  template <typename Alternative>
    requires(!std::is_same_v<std::decay_t<Alternative>, InputNode>)
  explicit InputNode(Alternative alternative) : value(std::move(alternative)) {}

  std::variant<ModelLeaf, InputDict, InputTuple> value;

  const ModelLeaf* leaf() const noexcept { return std::get_if<ModelLeaf>(&value); }
  const InputDict* dict() const noexcept { return std::get_if<InputDict>(&value); }
  const InputTuple* tuple() const noexcept { return std::get_if<InputTuple>(&value); }
  friend bool operator==(const InputNode&, const InputNode&);
};

struct ModelSpec {
  InputNode input;
  ActionWire output;
  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// Reads the document at the reader's position (the caller refuses what follows it).
DocumentResult<ModelSpec> read_model_spec(DocumentReader& reader);
// One state part from its JSON value (a role string or an object), checks included.
ReadResult<StatePart> read_state_part(const JsonValue& value);
std::string write_model_spec(const ModelSpec& spec);
void append_state_parts(std::string& out, const std::vector<StatePart>& parts);

}  // namespace tovrel::adapters

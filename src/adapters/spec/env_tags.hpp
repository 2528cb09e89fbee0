// The environment tags document: what each observation feature (image, numeric state, a
// state split into named fields, text) and each action component of an environment is.
// Read from its JSON text with the position of any failure, written back in the normal form
// that reads back to itself. Plain values owning their whole tree; any thread.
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
#include "adapters/spec/spec_values.hpp"

namespace tovrel::adapters {

enum class ImageLayout : std::uint8_t { Hwc, Chw };
std::string_view image_layout_name(ImageLayout layout) noexcept;
ReadResult<ImageLayout> read_image_layout(const JsonValue& value);

// A unit variant named by a string, or by an object with that one key over null or {}.
// Gives the position of the name in `names`.
ReadResult<std::size_t> read_unit_variant(const JsonValue& value, std::initializer_list<std::string_view> names);

struct ImageTag {
  std::string role;
  ImageLayout layout = ImageLayout::Hwc;
  bool upside_down = false;
  ExtraMap extra;
  friend bool operator==(const ImageTag&, const ImageTag&) = default;
};

struct StateTag {
  std::string role;
  std::optional<EncodingPreference> encoding;
  std::optional<SpecRange> range;
  std::optional<std::string> frame;
  ExtraMap extra;
  friend bool operator==(const StateTag&, const StateTag&) = default;
};

// One field of a split state; a field without a role is a skip.
struct FieldWire {
  std::optional<std::string> role;
  std::uint32_t dim = 0;
  std::optional<EncodingPreference> encoding;
  std::optional<SpecRange> range;
  std::optional<std::string> frame;
  ExtraMap extra;
  friend bool operator==(const FieldWire&, const FieldWire&) = default;
};

struct SplitLayoutWire {
  std::vector<FieldWire> fields;  // at least one, checked
  friend bool operator==(const SplitLayoutWire&, const SplitLayoutWire&) = default;
};

struct TextTag {
  std::string role;
  ExtraMap extra;
  friend bool operator==(const TextTag&, const TextTag&) = default;
};

// A leaf whose "type" is none of the known kinds, kept whole.
struct UnrecognizedLeaf {
  std::string kind_name;
  std::optional<std::string> role;  // its "role" when that is a string
  JsonValue raw;                    // the whole object, "type" included
  friend bool operator==(const UnrecognizedLeaf&, const UnrecognizedLeaf&) = default;
};

using ObsLeaf = std::variant<ImageTag, StateTag, SplitLayoutWire, TextTag, UnrecognizedLeaf>;

struct ObsNode;
using ObsDict = std::vector<std::pair<std::string, ObsNode>>;  // byte-wise key order
using ObsTuple = std::vector<ObsNode>;

struct ObsNode {
  // Defined where the member type is complete: the containers of the recursive member
  // types must not be instantiated while this class is still incomplete.
  ObsNode();
  ~ObsNode();
  ObsNode(const ObsNode&);
  ObsNode(ObsNode&&) noexcept;
  ObsNode& operator=(const ObsNode&);
  ObsNode& operator=(ObsNode&&) noexcept;
  template <typename Alternative>
    requires(!std::is_same_v<std::decay_t<Alternative>, ObsNode>)
  explicit ObsNode(Alternative alternative) : value(std::move(alternative)) {}

  std::variant<ObsLeaf, ObsDict, ObsTuple> value;

  const ObsLeaf* leaf() const noexcept { return std::get_if<ObsLeaf>(&value); }
  const ObsDict* dict() const noexcept { return std::get_if<ObsDict>(&value); }
  const ObsTuple* tuple() const noexcept { return std::get_if<ObsTuple>(&value); }
  friend bool operator==(const ObsNode&, const ObsNode&);
};

struct EnvTags {
  ObsNode observation;
  ActionWire action;
  friend bool operator==(const EnvTags&, const EnvTags&) = default;
};

// Reads the document at the reader's position (the caller refuses what follows it).
DocumentResult<EnvTags> read_env_tags(DocumentReader& reader);
// The normal form: compact, fixed key order, maps in byte-wise key order.
std::string write_env_tags(const EnvTags& tags);

}  // namespace tovrel::adapters

/*
 * Cuts a space spec into leaf spaces and moves one lane's value between tree form and leaf order.
 * `collect_leaves`, `flatten_value` and `LeafCursor` walk a spec the same way: depth first, Tuple
 * children by index, and Dict children by position up to the shorter of keys and spaces. Because
 * of that, the order of `leaf_specs`, the order `flatten_value` appends values in, and the order
 * `assemble_value` consumes them in all agree. `leaf_stride` gives the fixed bytes of one lane for
 * the four fixed-size leaf kinds. Validation failures carry the label "$".
 */
#include "grpc/wire/leaves/leaf_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/checked.hpp"
#include "base/unicode.hpp"

namespace tovrel::wire {

namespace {

// A spec without kind, or of any kind other than Dict or Tuple, is pushed as a leaf itself.
void collect_leaves(const SpaceSpec& spec, std::vector<const SpaceSpec*>& out) {
  if (spec.kind) {
    if (const auto* dict = std::get_if<DictKind>(&*spec.kind)) {
      // Only keyed children are leaves, so an unvalidated spec with more spaces than keys
      // still flattens and assembles to the same count.
      const std::size_t count = std::min(dict->keys.size(), dict->spaces.size());
      for (std::size_t i = 0; i < count; ++i) collect_leaves(dict->spaces[i], out);
      return;
    }
    if (const auto* tuple = std::get_if<TupleKind>(&*spec.kind)) {
      for (const SpaceSpec& child : tuple->spaces) collect_leaves(child, out);
      return;
    }
  }
  out.push_back(&spec);
}

std::unexpected<ValidationError> flatten_failure(std::string message) {
  return std::unexpected(ValidationError::from_message("$", std::move(message)));
}

std::unexpected<ProtocolError> no_fixed_numel(const SpaceSpec& spec) {
  return std::unexpected(
      ProtocolError::decode_error(fmt::format("no fixed numel for {}", space_kind_name(spec))));
}

// Rebuilds a tree by handing out leaf values in order; `next_` is the index of the next unused
// value, so the walk must match `flatten_value`'s order.
class LeafCursor {
 public:
  explicit LeafCursor(std::span<ValueTree> values) : values_(values) {}

  std::expected<ValueTree, ValidationError> assemble(const SpaceSpec& spec) {
    if (spec.kind) {
      if (const auto* tuple = std::get_if<TupleKind>(&*spec.kind)) {
        std::vector<ValueTree> items;
        items.reserve(tuple->spaces.size());
        for (const SpaceSpec& child : tuple->spaces) {
          auto item = assemble(child);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        return ValueTree::tuple(std::move(items));
      }
      if (const auto* dict = std::get_if<DictKind>(&*spec.kind)) {
        DictValue value;
        const std::size_t count = std::min(dict->keys.size(), dict->spaces.size());
        for (std::size_t i = 0; i < count; ++i) {
          auto child = assemble(dict->spaces[i]);
          if (!child) return child;
          // When a key appears twice in `dict->keys`, both children consume leaves but the later
          // one replaces the earlier entry.
          value.entries.insert_or_assign(dict->keys[i], std::move(*child));
        }
        return ValueTree(std::move(value));
      }
    }
    // Running out mid-walk fails here; leftover values are detected afterwards through
    // `exhausted()`.
    if (next_ == values_.size()) return flatten_failure("fewer leaves than spec expects");
    return std::move(values_[next_++]);
  }

  bool exhausted() const noexcept { return next_ == values_.size(); }

 private:
  std::span<ValueTree> values_;
  std::size_t next_ = 0;
};

}  // namespace

std::string_view space_kind_name(const SpaceSpec& spec) noexcept {
  if (!spec.kind) return "Unspecified";
  static constexpr std::string_view names[] = {"Box",  "Discrete", "MultiBinary", "MultiDiscrete",
                                               "Text", "Dict",     "Tuple"};
  // Indexes by the kind variant's alternative index, the same numbering that `leaf_stride`'s
  // switch uses.
  return names[spec.kind->index()];
}

bool is_text_leaf(const SpaceSpec& spec) noexcept {
  return spec.kind && std::holds_alternative<TextKind>(*spec.kind);
}

std::vector<const SpaceSpec*> leaf_specs(const SpaceSpec& spec) {
  std::vector<const SpaceSpec*> out;
  collect_leaves(spec, out);
  return out;
}

// An empty shape gives one element. For example, Box shape {2,3} with an item size of 4 gives 6 ×
// 4 = 24 bytes. MultiBinary counts one byte per element whatever the dtype, so shape {8} gives 8.
// MultiDiscrete uses nvec's length times the item size, so 3 entries of size 8 give 24.
std::expected<std::size_t, ProtocolError> leaf_stride(const SpaceSpec& spec) {
  if (!spec.kind) return no_fixed_numel(spec);
  const std::size_t item = spec.dtype.item_size();
  const auto scaled = [](std::size_t count, std::size_t item_size) -> std::expected<std::size_t, ProtocolError> {
    const auto stride = checked_mul(count, item_size);
    if (!stride) return std::unexpected(ProtocolError::decode_error("leaf stride overflow"));
    return *stride;
  };
  const auto numel = [&]() -> std::optional<std::size_t> {
    std::size_t count = 1;
    for (std::int64_t dim : spec.shape) {
      // A negative (unbounded) dimension or a product overflowing size_t means the Box or
      // MultiBinary leaf has no fixed stride.
      if (dim < 0) return std::nullopt;
      const auto product = checked_mul(count, static_cast<std::size_t>(dim));
      if (!product) return std::nullopt;
      count = *product;
    }
    return count;
  };
  switch (spec.kind->index()) {
    case 0: {  // Box
      const auto count = numel();
      if (!count) return no_fixed_numel(spec);
      return scaled(*count, item);
    }
    case 1:  // Discrete
      return item;
    case 2: {  // MultiBinary
      const auto count = numel();
      if (!count) return no_fixed_numel(spec);
      return *count;
    }
    case 3:  // MultiDiscrete
      return scaled(std::get<MultiDiscreteKind>(*spec.kind).nvec.size(), item);
    default:  // Text, Dict, Tuple
      return no_fixed_numel(spec);
  }
}

// Pointers appended to `out` borrow from `value`, which must outlive them. On failure `out` keeps
// whatever leaves were appended before the error.
std::expected<void, ValidationError> flatten_value(const ValueTree& value, const SpaceSpec& spec,
                                                   std::vector<const ValueTree*>& out) {
  if (spec.kind) {
    if (const auto* tuple_spec = std::get_if<TupleKind>(&*spec.kind)) {
      const auto* tuple = value.get_if<TupleValue>();
      if (tuple == nullptr) {
        return flatten_failure("composite spec but value is not the matching composite");
      }
      // Tuple arity must match exactly, while for Dict only the spec's keys are looked up and
      // extra value entries are ignored.
      if (tuple->items.size() != tuple_spec->spaces.size()) {
        return flatten_failure(fmt::format("tuple arity {} != spec {}", tuple->items.size(),
                                           tuple_spec->spaces.size()));
      }
      for (std::size_t i = 0; i < tuple->items.size(); ++i) {
        if (auto flat = flatten_value(tuple->items[i], tuple_spec->spaces[i], out); !flat) return flat;
      }
      return {};
    }
    if (const auto* dict_spec = std::get_if<DictKind>(&*spec.kind)) {
      const auto* dict = value.get_if<DictValue>();
      if (dict == nullptr) {
        return flatten_failure("composite spec but value is not the matching composite");
      }
      const std::size_t count = std::min(dict_spec->keys.size(), dict_spec->spaces.size());
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& key = dict_spec->keys[i];
        const auto found = dict->entries.find(key);
        if (found == dict->entries.end()) {
          return flatten_failure(fmt::format("dict missing key {}", unicode::quoted(key)));
        }
        if (auto flat = flatten_value(found->second, dict_spec->spaces[i], out); !flat) return flat;
      }
      return {};
    }
  }
  out.push_back(&value);
  return {};
}

std::expected<ValueTree, ValidationError> assemble_value(const SpaceSpec& spec,
                                                         std::span<ValueTree> leaf_values) {
  LeafCursor cursor(leaf_values);
  auto value = cursor.assemble(spec);
  // The surplus check only runs when assembly succeeded, so a shortage error is reported in
  // preference.
  if (value && !cursor.exhausted()) return flatten_failure("more leaves than spec expects");
  return value;
}

}  // namespace tovrel::wire

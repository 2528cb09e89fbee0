// Dispatch of the value check over the kinds, the checks of every kind but Box, and the
// policy verdict.
#include "spaces/value_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/checked.hpp"
#include "base/unicode.hpp"
#include "spaces/value_checks.hpp"

namespace tovrel {
namespace value_checks {
namespace {

// The range test runs in unsigned arithmetic: offset is v − start modulo 2^64, and the v >= start
// test keeps a wrapped difference from passing. For example, start = −5 and n = 10 accept v = 3
// (offset 8), reject v = −6 by the first test, and n <= 0 accepts nothing. A failure is Invalid,
// not OutOfBounds.
ValueCheck check_discrete_value(const DiscreteKind& kind, const ValueTree& value,
                                const LabelPath& label) {
  const DiscreteValue* discrete = value.get_if<DiscreteValue>();
  if (discrete == nullptr) return invalid(label, "expected Discrete value");
  const std::int64_t v = discrete->value;
  const std::uint64_t offset =
      static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(kind.start);
  if (v >= kind.start && kind.n > 0 && offset < static_cast<std::uint64_t>(kind.n))
    return ValueCheck::valid();
  // start + n, exact: a valid spec reaches at most one past the largest signed 64-bit integer.
  const __int128 end = static_cast<__int128>(kind.start) + kind.n;
  std::string end_text;
  // For example, start = i64::MAX with n = 1 gives an end that no int64 can hold, so it is spelled
  // out as text.
  if (end > std::numeric_limits<std::int64_t>::max()) {
    end_text = "i64::MAX+1";
  } else if (end < std::numeric_limits<std::int64_t>::min()) {
    // Reached only when start plus a negative n falls below the signed minimum, and the minus sign
    // is written by hand.
    end_text = fmt::format("-{}", static_cast<std::uint64_t>(-(end + 1)) + 1);  // invalid spec
  } else {
    end_text = fmt::format("{}", static_cast<std::int64_t>(end));
  }
  return invalid(label, fmt::format("value {} not in range [{}, {})", v, kind.start, end_text));
}

ValueCheck check_multi_binary_value(const SpaceSpec& spec, const ValueTree& value,
                                    const LabelPath& label) {
  const MultiBinaryValue* bits = value.get_if<MultiBinaryValue>();
  if (bits == nullptr) return invalid(label, "expected MultiBinary value");
  // The required bit count is the product of spec.shape, starting at 1 so an empty shape needs
  // exactly one bit. Shape [2, 3] needs 6 bits. A zero dimension needs 0, and a negative dimension
  // or a product past 2^64 − 1 is Invalid.
  std::uint64_t count = 1;
  for (std::int64_t dim : spec.shape) {
    const auto product =
        dim < 0 ? std::nullopt : checked_mul<std::uint64_t>(count, static_cast<std::uint64_t>(dim));
    if (!product) return invalid(label, "MultiBinary shape has an invalid or too-large dimension");
    count = *product;
  }
  if (bits->values.size() != count) {
    return invalid(label, fmt::format("MultiBinary size mismatch: expected {}, got {}", count,
                                      bits->values.size()));
  }
  return ValueCheck::valid();
}

ValueCheck check_multi_discrete_value(const MultiDiscreteKind& kind, const ValueTree& value,
                                      const LabelPath& label) {
  const MultiDiscreteValue* entries = value.get_if<MultiDiscreteValue>();
  if (entries == nullptr) return invalid(label, "expected MultiDiscrete value");
  const std::vector<std::int64_t>& values = entries->values;
  // Lengths are compared first so that the loop below can index nvec with every i.
  if (values.size() != kind.nvec.size()) {
    return invalid(label, fmt::format("MultiDiscrete size mismatch: expected {}, got {}",
                                      kind.nvec.size(), values.size()));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each entry i must lie in [0, nvec[i]), and only the first failing index is reported. A
    // nonpositive nvec[i] rejects every value at that position.
    if (values[i] < 0 || values[i] >= kind.nvec[i]) {
      return invalid(
          label, fmt::format("value[{}] = {} not in range [0, {})", i, values[i], kind.nvec[i]));
    }
  }
  return ValueCheck::valid();
}

// Membership in a charset: a linear scan for the short charsets spaces usually carry, a
// sorted list of its characters otherwise.
class Charset {
 public:
  // A charset above 32 bytes is decoded once into sorted code points for binary search. A shorter
  // one is kept only as a view and rescanned on every lookup, so the charset string must outlive
  // this object.
  explicit Charset(std::string_view text) : text_(text) {
    if (text.size() > 32) {
      for (std::size_t i = 0; i < text.size();) {
        const auto decoded = unicode::decode_utf8(text, i);
        sorted_.push_back(decoded.code_point);
        i += decoded.length;
      }
      std::ranges::sort(sorted_);
    }
  }

  // An empty sorted_ selects the linear scan over the UTF-8 text.
  bool contains(char32_t c) const {
    if (!sorted_.empty()) return std::ranges::binary_search(sorted_, c);
    for (std::size_t i = 0; i < text_.size();) {
      const auto decoded = unicode::decode_utf8(text_, i);
      if (decoded.code_point == c) return true;
      i += decoded.length;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::vector<char32_t> sorted_;
};

ValueCheck check_text_value(const TextKind& kind, const ValueTree& value, const LabelPath& label) {
  const TextValue* text = value.get_if<TextValue>();
  if (text == nullptr) return invalid(label, "expected Text value");
  const std::string_view s = text->text;
  // Lengths count code points, not bytes: "héllo" is 5 characters from 6 bytes.
  const std::size_t count = unicode::count_code_points(s);
  // The lengths compare as signed 64-bit numbers; a character count always fits one.
  const auto signed_count = static_cast<std::int64_t>(count);
  // Length and charset violations are OutOfBounds, so a policy can downgrade them, unlike a wrong
  // kind, which is Invalid.
  if (signed_count < kind.min_length) {
    return out_of_bounds(label,
                         fmt::format("text length {} below minimum {}", count, kind.min_length));
  }
  if (signed_count > kind.max_length) {
    return out_of_bounds(label,
                         fmt::format("text length {} exceeds maximum {}", count, kind.max_length));
  }
  // An empty charset allows every character, and empty text has nothing to scan (its length was
  // already checked).
  if (kind.charset.empty() || s.empty()) return ValueCheck::valid();
  // The charset is rebuilt for every value, which includes the sort for long charsets.
  const Charset charset(kind.charset);
  for (std::size_t i = 0; i < s.size();) {
    const auto decoded = unicode::decode_utf8(s, i);
    // Only the first character outside the charset is reported, re-encoded as UTF-8 inside the
    // quotes.
    if (!charset.contains(decoded.code_point)) {
      std::string message = "character '";
      unicode::append_utf8(message, decoded.code_point);
      message.append("' not in charset");
      return out_of_bounds(label, std::move(message));
    }
    i += decoded.length;
  }
  return ValueCheck::valid();
}

ValueCheck check_dict_value(const DictKind& kind, const ValueTree& value, const LabelPath& label) {
  const DictValue* dict = value.get_if<DictValue>();
  if (dict == nullptr) return invalid(label, "expected Dict value");
  // An Invalid child ends the check at once. The first OutOfBounds child is kept and returned only
  // if nothing later is Invalid, so Invalid always outranks OutOfBounds.
  std::optional<ValueCheck> remembered;
  // The min keeps a spec whose key and space lists differ in length from indexing past the shorter
  // list; the extra entries are ignored.
  const std::size_t count = std::min(kind.keys.size(), kind.spaces.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& key = kind.keys[i];
    const auto found = dict->entries.find(key);
    if (found == dict->entries.end()) return invalid(label, fmt::format("missing key '{}'", key));
    // A child of "$" under key "obs" is labelled "$.obs".
    ValueCheck child = check_value(kind.spaces[i], found->second, label.key(key));
    if (child.kind == ValueCheck::Kind::Invalid) return child;
    if (child.kind == ValueCheck::Kind::OutOfBounds && !remembered) remembered = std::move(child);
  }
  // Every spec key is present, and the map's keys are unique: with unique spec keys (a valid
  // spec) an extra key can exist only when the map is larger.
  if (dict->entries.size() != kind.keys.size()) {
    // The map iterates in ascending key order, so the smallest extra key is reported. Missing keys
    // are always reported before extra ones.
    for (const auto& [key, child] : dict->entries) {
      if (std::ranges::find(kind.keys, key) == kind.keys.end()) {
        return invalid(label, fmt::format("unexpected key '{}'", key));
      }
    }
  }
  return remembered ? std::move(*remembered) : ValueCheck::valid();
}

ValueCheck check_tuple_value(const TupleKind& kind, const ValueTree& value,
                             const LabelPath& label) {
  const TupleValue* tuple = value.get_if<TupleValue>();
  if (tuple == nullptr) return invalid(label, "expected Tuple value");
  // The lengths must match before any child is checked, so the items can be indexed by the spec's
  // positions.
  if (tuple->items.size() != kind.spaces.size()) {
    return invalid(label, fmt::format("tuple length mismatch: expected {}, got {}",
                                      kind.spaces.size(), tuple->items.size()));
  }
  std::optional<ValueCheck> remembered;
  for (std::size_t i = 0; i < kind.spaces.size(); ++i) {
    // Children are labelled by position, such as "$[2]", and are graded as in check_dict_value.
    ValueCheck child = check_value(kind.spaces[i], tuple->items[i], label.index(i));
    if (child.kind == ValueCheck::Kind::Invalid) return child;
    if (child.kind == ValueCheck::Kind::OutOfBounds && !remembered) remembered = std::move(child);
  }
  return remembered ? std::move(*remembered) : ValueCheck::valid();
}

}  // namespace

// A spec with no kind is Invalid; otherwise std::visit runs the check for the kind it holds. Box
// and MultiBinary also receive the whole spec, and MultiBinary reads its dimensions from
// spec.shape.
ValueCheck check_value(const SpaceSpec& spec, const ValueTree& value, const LabelPath& label) {
  if (!spec.kind) return invalid(label, "space type not specified");
  return std::visit(
      [&](const auto& kind) -> ValueCheck {
        using Arm = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Arm, BoxKind>)
          return check_box_value(spec, kind, value, label);
        if constexpr (std::is_same_v<Arm, DiscreteKind>)
          return check_discrete_value(kind, value, label);
        if constexpr (std::is_same_v<Arm, MultiBinaryKind>)
          return check_multi_binary_value(spec, value, label);
        if constexpr (std::is_same_v<Arm, MultiDiscreteKind>)
          return check_multi_discrete_value(kind, value, label);
        if constexpr (std::is_same_v<Arm, TextKind>) return check_text_value(kind, value, label);
        if constexpr (std::is_same_v<Arm, DictKind>) return check_dict_value(kind, value, label);
        if constexpr (std::is_same_v<Arm, TupleKind>) return check_tuple_value(kind, value, label);
      },
      *spec.kind);
}

}  // namespace value_checks

// The root LabelPath holds the caller's label, and every Dict or Tuple level extends it for its
// children.
ValueCheck check_value_at(const SpaceSpec& spec, const ValueTree& value, std::string_view label) {
  return value_checks::check_value(spec, value, LabelPath(label));
}

ValueCheck check_value(const SpaceSpec& spec, const ValueTree& value) {
  return check_value_at(spec, value, "$");
}

// The grade is dropped here: an OutOfBounds value yields an error even though a policy could
// accept it.
std::optional<ValidationError> find_value_error(const SpaceSpec& spec, const ValueTree& value) {
  return check_value(spec, value).error;
}

PolicyVerdict check_value_with_policy(ValidationPolicy policy, const SpaceSpec& spec,
                                      const ValueTree& value) {
  // The full check runs first, so a Valid value yields an Accept verdict with no error under any
  // policy.
  ValueCheck check = check_value(spec, value);
  switch (check.kind) {
    case ValueCheck::Kind::Valid: return {};
    case ValueCheck::Kind::Invalid: return {PolicyVerdict::Kind::Reject, std::move(check.error)};
    case ValueCheck::Kind::OutOfBounds:
      switch (policy) {
        case ValidationPolicy::Warn: return {PolicyVerdict::Kind::Warn, std::move(check.error)};
        case ValidationPolicy::Strict: return {PolicyVerdict::Kind::Reject, std::move(check.error)};
        case ValidationPolicy::Off: return {};
      }
  }
  // Reached only if check.kind or policy holds a value outside its enumerators, which is then
  // accepted.
  return {};
}

}  // namespace tovrel

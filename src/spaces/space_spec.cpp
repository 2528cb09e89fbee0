// Dispatch of validation over the kinds, the checks of every kind but Box, and the
// validating constructors.
#include "spaces/space_spec.hpp"

#include <fmt/format.h>

#include <set>

#include "base/checked.hpp"
#include "spaces/space_checks.hpp"

namespace tovrel {

// Indexed by the variant's alternative index, so the order of names must match the order of the
// BoxBounds alternatives; index 3 gives "typed_uniform".
std::string_view box_bounds_arm_name(const BoxBounds& bounds) noexcept {
  static constexpr std::string_view names[] = {"unbounded", "uniform", "elementwise",
                                               "typed_uniform", "typed_elementwise"};
  return names[bounds.index()];
}

// Defined out of line because comparing std::vector<SpaceSpec> needs SpaceSpec complete. Order
// counts: the same keys in another order compare unequal.
bool operator==(const DictKind& a, const DictKind& b) {
  return a.keys == b.keys && a.spaces == b.spaces;
}

bool operator==(const TupleKind& a, const TupleKind& b) { return a.spaces == b.spaces; }

MultiBinaryArgs MultiBinaryArgs::with_len(std::int64_t n) { return {{n}, DType::Uint8}; }

std::vector<SpaceSpec> clone_space_specs(const std::vector<SpaceSpec>& specs) { return specs; }

namespace space_checks {

// A missing kind is refused before the visit, which dereferences it. Each kind goes to its own
// check; Dict and Tuple call back into this function for their children, so the first failure
// found depth-first is the one returned.
CheckResult check_spec(const SpaceSpec& spec, const LabelPath& label) {
  if (!spec.kind) return failure(label, "spec must be set");
  return std::visit(
      [&](const auto& kind) -> CheckResult {
        using Arm = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Arm, BoxKind>) return check_box(spec, kind, label);
        if constexpr (std::is_same_v<Arm, DiscreteKind>) return check_discrete(spec, kind, label);
        if constexpr (std::is_same_v<Arm, MultiBinaryKind>) return check_multi_binary(spec, label);
        if constexpr (std::is_same_v<Arm, MultiDiscreteKind>) {
          return check_multi_discrete(spec, kind, label);
        }
        if constexpr (std::is_same_v<Arm, TextKind>) return check_text(spec, kind, label);
        if constexpr (std::is_same_v<Arm, DictKind>) return check_dict(spec, kind, label);
        if constexpr (std::is_same_v<Arm, TupleKind>) return check_tuple(spec, kind, label);
      },
      *spec.kind);
}

// Checks run in order and the first failure wins; only uint8, int32 and int64 are accepted. The
// values form the run start..start+n-1, so checking both ends covers them all: n = 256, start = 0
// under uint8 ends at 255 and passes, n = 257 ends at 256 and fails.
CheckResult check_discrete(const SpaceSpec& spec, const DiscreteKind& kind,
                           const LabelPath& label) {
  if (!spec.shape.empty()) return failure(label, "[Discrete] shape must be empty");
  if (!spec.dtype.is_specified()) return failure(label, "[Discrete] dtype must be set");
  if (spec.dtype != DType::Uint8 && spec.dtype != DType::Int32 && spec.dtype != DType::Int64) {
    return failure(label, fmt::format("[Discrete] Discrete.dtype must be an integer type; got {}",
                                      spec.dtype.debug_name()));
  }
  if (kind.n < 1) return failure(label, "[Discrete] n must be > 0");
  // Computed with overflow checking: start = INT64_MAX with n = 2 has no last value and is refused
  // here instead of wrapping.
  const std::optional<std::int64_t> last = checked_add<std::int64_t>(kind.start, kind.n - 1);
  if (!last) return failure(label, "[Discrete] start + (n-1) overflowed i64");
  for (std::int64_t value : {kind.start, *last}) {
    if (!check_signed_integer_range(value, spec.dtype)) {
      return failure(label, fmt::format("[Discrete] value {} does not fit dtype {}", value,
                                        spec.dtype.name()));
    }
  }
  return {};
}

CheckResult check_multi_binary(const SpaceSpec& spec, const LabelPath& label) {
  if (spec.shape.empty()) return failure(label, "[MultiBinary] shape must be set (rank >= 1)");
  // The item size is tested only for a set dtype; an unset one falls through to the next check, so
  // it gets the "must be set" message instead.
  if (spec.dtype.is_specified() && spec.dtype.item_size() != 1) {
    return failure(
        label,
        fmt::format("[MultiBinary] dtype must be a single-byte type (bool/uint8/int8), got {}",
                    spec.dtype.name()));
  }
  if (!spec.dtype.is_specified()) return failure(label, "[MultiBinary] dtype must be set");
  for (std::size_t i = 0; i < spec.shape.size(); ++i) {
    if (spec.shape[i] < 1) {
      return failure(label, fmt::format("[MultiBinary] shape[{}] must be > 0", i));
    }
  }
  return {};
}

CheckResult check_multi_discrete(const SpaceSpec& spec, const MultiDiscreteKind& kind,
                                 const LabelPath& label) {
  if (spec.shape.empty()) return failure(label, "[MultiDiscrete] shape must be set (rank >= 1)");
  if (!spec.dtype.is_specified()) return failure(label, "[MultiDiscrete] dtype must be set");
  if (!spec.dtype.is_integer()) {
    return failure(label, fmt::format("[MultiDiscrete] dtype must be an integer type, got {}",
                                      spec.dtype.name()));
  }
  // numel is the product of the dimensions, each at least 1, with every step overflow-checked;
  // shape [2, 3] gives 6.
  std::int64_t numel = 1;
  for (std::size_t i = 0; i < spec.shape.size(); ++i) {
    if (spec.shape[i] < 1) {
      return failure(label, fmt::format("[MultiDiscrete] MultiDiscrete.shape[{}] must be > 0", i));
    }
    const std::optional<std::int64_t> product = checked_mul<std::int64_t>(numel, spec.shape[i]);
    if (!product) return failure(label, "MultiDiscrete.shape product overflowed");
    numel = *product;
  }
  if (kind.nvec.empty()) return failure(label, "[MultiDiscrete] nvec must be non-empty");
  // Each entry's largest value, nvec[j] - 1, must fit the dtype: nvec[j] = 256 under uint8 gives
  // 255.
  for (std::size_t j = 0; j < kind.nvec.size(); ++j) {
    if (kind.nvec[j] < 1)
      return failure(label, fmt::format("[MultiDiscrete] nvec[{}] must be > 0", j));
    const std::int64_t largest = kind.nvec[j] - 1;
    if (!check_signed_integer_range(largest, spec.dtype)) {
      return failure(label, fmt::format("[MultiDiscrete] nvec[{}] - 1 = {} does not fit dtype {}",
                                        j, largest, spec.dtype.name()));
    }
  }
  // One nvec entry per element: shape [2, 3] needs six entries. numel is at least 1 here, so the
  // cast to unsigned keeps its value.
  if (static_cast<std::uint64_t>(numel) != kind.nvec.size()) {
    return failure(label, "[MultiDiscrete] shape mismatch: expected len(nvec) == numel(shape)");
  }
  return {};
}

CheckResult check_text(const SpaceSpec& spec, const TextKind& kind, const LabelPath& label) {
  if (!spec.shape.empty()) return failure(label, "[Text] shape must be empty");
  if (spec.dtype != DType::Uint8) return failure(label, "[Text] dtype must be uint8");
  // Both lengths must be at least 1 and ordered; min_length = 1 with max_length = 0 fails at the
  // max_length check, before the order check.
  if (kind.min_length < 1) return failure(label, "[Text] min_length must be > 0");
  if (kind.max_length < 1) return failure(label, "[Text] max_length must be > 0");
  if (kind.min_length > kind.max_length)
    return failure(label, "[Text] min_length must be <= max_length");
  return {};
}

CheckResult check_dict(const SpaceSpec& spec, const DictKind& kind, const LabelPath& label) {
  if (!spec.shape.empty()) return failure(label, "[Dict] shape must be empty");
  if (spec.dtype.is_specified()) return failure(label, "[Dict] dtype must be 'UNSPECIFIED'");
  // Equal lengths are checked first because the loop below indexes spaces by each key's position.
  if (kind.keys.size() != kind.spaces.size())
    return failure(label, "[Dict] keys/spaces length mismatch");
  // Holds views into kind.keys, which outlive the loop; the first repeated key in stored order is
  // the one reported.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kind.keys.size(); ++i) {
    const std::string& key = kind.keys[i];
    if (key.empty()) return failure(label, "[Dict] keys must be non-empty");
    if (!seen.insert(key).second) {
      return failure(label, fmt::format("[Dict] keys must be unique; duplicate: {}", key));
    }
    // A key is checked for emptiness and uniqueness before its child, and the child is checked
    // under label.key(key); the first failing child stops the loop, so later entries go unchecked.
    if (auto ok = check_spec(kind.spaces[i], label.key(key)); !ok) return ok;
  }
  return {};
}

CheckResult check_tuple(const SpaceSpec& spec, const TupleKind& kind, const LabelPath& label) {
  if (!spec.shape.empty()) return failure(label, "[Tuple] shape must be empty");
  if (spec.dtype.is_specified()) return failure(label, "[Tuple] dtype must be 'UNSPECIFIED'");
  // An empty tuple passes; each child is checked under label.index(i), and the first failure is
  // returned.
  for (std::size_t i = 0; i < kind.spaces.size(); ++i) {
    if (auto ok = check_spec(kind.spaces[i], label.index(i)); !ok) return ok;
  }
  return {};
}

}  // namespace space_checks

std::expected<void, ValidationError> SpaceSpec::validate() const { return validate_at("$"); }

std::expected<void, ValidationError> SpaceSpec::validate_at(std::string_view label) const {
  return space_checks::check_spec(*this, LabelPath(label));
}

namespace {

// Takes the spec by value and hands it back on success, so the constructors pay no copy; on
// failure the spec is dropped.
std::expected<SpaceSpec, ValidationError> validated(SpaceSpec spec) {
  if (auto ok = spec.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return spec;
}

}  // namespace

std::expected<SpaceSpec, ValidationError> SpaceSpec::discrete(std::int64_t n, std::int64_t start,
                                                              DType dtype) {
  // Discrete gets an empty shape; the given dtype is checked, not replaced.
  return validated(SpaceSpec{{}, DiscreteKind{n, start}, dtype});
}

std::expected<SpaceSpec, ValidationError> SpaceSpec::multi_binary(MultiBinaryArgs args) {
  return validated(SpaceSpec{std::move(args.shape), MultiBinaryKind{}, args.dtype});
}

std::expected<SpaceSpec, ValidationError> SpaceSpec::multi_discrete(MultiDiscreteArgs args) {
  // An error recorded while gathering the arguments is returned as it is, before any validation
  // runs.
  if (args.error) return std::unexpected(std::move(*args.error));
  return validated(
      SpaceSpec{std::move(args.shape), MultiDiscreteKind{std::move(args.nvec)}, args.dtype});
}

std::expected<SpaceSpec, ValidationError> SpaceSpec::text(std::string charset,
                                                          std::int64_t min_length,
                                                          std::int64_t max_length) {
  // The dtype is always uint8 here, the only one check_text accepts.
  return validated(
      SpaceSpec{{}, TextKind{std::move(charset), min_length, max_length}, DType::Uint8});
}

std::expected<SpaceSpec, ValidationError> SpaceSpec::dict(
    std::map<std::string, SpaceSpec> entries) {
  // The map yields keys in ascending byte order and without duplicates, so only an empty key or a
  // child can fail. Keys are copied because map keys are const; spaces are moved out.
  DictKind kind;
  kind.keys.reserve(entries.size());
  kind.spaces.reserve(entries.size());
  for (auto& [key, space] : entries) {
    kind.keys.push_back(key);
    kind.spaces.push_back(std::move(space));
  }
  return validated(SpaceSpec{{}, std::move(kind), DType::Unspecified});
}

std::expected<SpaceSpec, ValidationError> SpaceSpec::tuple(std::vector<SpaceSpec> spaces) {
  // Children keep the given order; the tuple itself gets no shape and no dtype, as check_tuple
  // requires.
  return validated(SpaceSpec{{}, TupleKind{std::move(spaces)}, DType::Unspecified});
}

}  // namespace tovrel

/*
 * Turns a model action value into the flat float32 env action by walking the plan's components in
 * order and appending each one's floats to one output vector. A component either emits `dim`
 * copies of its fill value, or takes a slice of the flattened model action and runs it through the
 * component's encoding and range steps. The slice then goes through the model stage and the env
 * stage, optional sign binarisation and a per-component clamp. A plan-wide clamp runs over the
 * whole vector before it is copied into a one-dimensional tensor.
 */
#include "adapters/apply/action_application.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "adapters/apply/value_casts.hpp"

namespace tovrel::adapters {
namespace {

// Each stage runs in a fixed order: multiply by scale, negate, then subtract the threshold. For
// example, 0.5 with scale 2, invert and threshold 0.25 gives 1, then -1, then -1.25.
void apply_stage(std::vector<float>& s, const std::optional<double>& scale, bool invert,
                 const std::optional<double>& threshold) {
  if (scale) {
    const auto k = static_cast<float>(*scale);
    for (float& x : s) x *= k;
  }
  if (invert) {
    // XOR on bit 31 negates each value by its sign bit alone, so 0.0 becomes -0.0 and a NaN stays
    // a NaN.
    for (float& x : s) x = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u);
  }
  if (threshold) {
    const auto t = static_cast<float>(*threshold);
    for (float& x : s) x -= t;
  }
}

void clamp_all(std::vector<float>& s, const ValueRange& range) {
  const auto low = static_cast<float>(range.first);
  const auto high = static_cast<float>(range.second);
  for (float& x : s) {
    if (x != x) continue;  // NaN stays NaN
    // Without the skip above, std::max(low, NaN) would return low, turning a NaN into the lower
    // bound.
    x = std::min(high, std::max(low, x));
  }
}

}  // namespace

std::expected<Tensor, std::string> apply_action_plan(const ActionPlan& plan, const PayloadValue& action) {
  auto flat = payload_to_f32s(action);
  if (!flat) return std::unexpected(flat.error());
  const std::vector<float>& v = *flat;
  // The flattened action must match model_dims exactly. For example, a 7-dim plan given 6 floats
  // is refused with shape (6,).
  if (v.size() != plan.model_dims) {
    return std::unexpected(fmt::format("expected {}-dim model action, got shape ({},)", plan.model_dims, v.size()));
  }
  std::vector<float> out;
  for (const ActionComponentPlan& c : plan.components) {
    if (c.fill_source) {
      // Fill components read nothing from the model action, and only the plan-wide clip below can
      // change their values.
      out.insert(out.end(), c.dim, static_cast<float>(c.fill));
      continue;
    }
    // Resolution keeps slices inside the model vector; a plan that broke that is refused.
    if (c.model_start > c.model_end || c.model_end > v.size()) {
      return std::unexpected(fmt::format("action component slice [{}, {}) lies outside the {}-dim model action",
                                         c.model_start, c.model_end, v.size()));
    }
    std::vector<float> s(v.begin() + c.model_start, v.begin() + c.model_end);
    // Rotation is converted only when both encodings are known and differ; a failed conversion
    // ends the whole call.
    if (c.model_encoding && c.env_encoding && *c.model_encoding != *c.env_encoding) {
      auto turned = convert_rotation(s, *c.model_encoding, *c.env_encoding);
      if (!turned) return std::unexpected(turned.error());
      s = std::move(*turned);
    }
    if (c.model_range && c.env_range) {
      if (auto mapped = remap_range(s, *c.model_range, *c.env_range); !mapped) return std::unexpected(mapped.error());
    }
    // The model stage runs before the env stage. With model scale 2 and env threshold 1, a value
    // of 0.5 becomes 1, then 0.
    apply_stage(s, c.model_scale, c.model_invert, c.model_threshold);
    apply_stage(s, c.env_scale, c.env_invert, c.env_threshold);
    if (c.binary) {
      // After an env threshold shift, a value exactly at the threshold (now 0) maps to 1. Without
      // one, an exact 0 is kept and only non-zero values take their sign. In both branches a NaN
      // maps to -1.
      if (c.env_threshold) {
        for (float& x : s) x = x >= 0.0f ? 1.0f : -1.0f;
      } else {
        for (float& x : s) {
          if (x != 0.0f) x = x > 0.0f ? 1.0f : -1.0f;
        }
      }
    }
    if (c.clip && !s.empty()) clamp_all(s, *c.clip);
    out.insert(out.end(), s.begin(), s.end());
  }
  if (plan.clip && !out.empty()) clamp_all(out, *plan.clip);
  // Four bytes per float. The memcpy is skipped for an empty vector, whose data pointer may be
  // null.
  return make_tensor(DType::Float32, {static_cast<std::int64_t>(out.size())}, out.size() * 4,
                     [&](std::span<std::uint8_t> bytes) {
                       if (!out.empty()) std::memcpy(bytes.data(), out.data(), bytes.size());
                     });
}

}  // namespace tovrel::adapters

// An env observation to the model payload, following a plan: every input computed and
// placed at its path, user hooks applied, and each stacked image input replaced by its
// frame window from the `FrameHistory` (which the caller holds exclusively for the call).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/apply/frame_history.hpp"
#include "adapters/payload/payload_value.hpp"
#include "adapters/plan/adapter_plan.hpp"

namespace tovrel::adapters {

// User transforms of custom inputs, keyed by the input's path text (an entrypoint text from
// a received spec is never imported).
class CustomTransformRegistry {
 public:
  virtual ~CustomTransformRegistry() = default;
  // The value to place, nothing to leave the input out, or a message.
  virtual std::expected<std::optional<PayloadValue>, std::string> apply(std::string_view path_text,
                                                                       std::string_view transform,
                                                                       const ObservationMap& observation) = 0;
};

// A registry that yields no value for any input.
class NoCustomTransforms final : public CustomTransformRegistry {
 public:
  std::expected<std::optional<PayloadValue>, std::string> apply(std::string_view, std::string_view,
                                                               const ObservationMap&) override {
    return std::nullopt;
  }
};

// Called once with each assembled payload; may replace it.
class PayloadHook {
 public:
  virtual ~PayloadHook() = default;
  virtual std::expected<void, std::string> apply(PayloadValue& payload) = 0;
};

class NoPayloadHook final : public PayloadHook {
 public:
  std::expected<void, std::string> apply(PayloadValue&) override { return {}; }
};

std::expected<std::optional<PayloadValue>, std::string> text_input_value(const TextInputPlan& plan,
                                                                         const ObservationMap& observation);
std::expected<Tensor, std::string> image_input_value(const ImageInputPlan& plan, const ObservationMap& observation);
std::expected<PayloadValue, std::string> assemble_payload(const std::vector<ObservationInputPlan>& inputs,
                                                          const ObservationMap& observation,
                                                          CustomTransformRegistry& registry);
std::expected<Tensor, std::string> capture_window_frame(const HistoryWindow& window,
                                                        const std::vector<ObservationInputPlan>& inputs,
                                                        const ObservationMap& observation);

// Nothing, or a message naming the first camera frame whose shape or element type differs
// from what the plan's camera declared when it was resolved. Frames given as encoded bytes
// are not checked (they are decoded in their own layout). The pipeline itself takes any
// array; a caller that feeds observations by hand checks them here first, since a frame of
// another layout or size would otherwise be resized into a payload of plausible garbage.
std::optional<std::string> check_camera_frames(const AdapterPlan& plan, const ObservationMap& observation);

std::expected<PayloadValue, std::string> transform_obs(const AdapterPlan& plan, const ObservationMap& observation,
                                                       std::string_view episode, FrameHistory& history,
                                                       CustomTransformRegistry& registry, PayloadHook& hook);
std::expected<void, std::string> transform_history(const AdapterPlan& plan, const ObservationMap& observation,
                                                   std::string_view episode, FrameHistory& history);

}  // namespace tovrel::adapters

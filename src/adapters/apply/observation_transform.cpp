/*
 * Turns one env observation into the model payload by walking the plan's inputs in order. Each
 * input is computed (image through the image pipeline, state, text, or a registered custom
 * transform) and placed at its path in a payload tree that starts empty. transform_obs then runs
 * the hook on the finished tree. For each history window it walks the window's path to the frame
 * there and swaps it for the stacked window from the episode's history. transform_history advances
 * the same windows from freshly computed frames without building a payload, and
 * check_camera_frames is a separate pre-check of array frames against what the plan was resolved
 * for.
 */
#include "adapters/apply/observation_transform.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "adapters/apply/image_pipeline.hpp"
#include "adapters/apply/state_assembly.hpp"

namespace tovrel::adapters {
namespace {

// Precondition: window_is_image holds for this window. std::get throws std::bad_variant_access
// when the input is not an image, and the index is not range-checked here.
const ImageInputPlan& window_image(const HistoryWindow& window, const std::vector<ObservationInputPlan>& inputs) {
  return std::get<ImageInputPlan>(inputs[window.input_index]);
}

// The index is checked before the variant, so a window pointing past the inputs reads as not an
// image instead of indexing out of range.
bool window_is_image(const HistoryWindow& window, const std::vector<ObservationInputPlan>& inputs) {
  return window.input_index < inputs.size() && std::holds_alternative<ImageInputPlan>(inputs[window.input_index]);
}

// The debug form of a value named in an error, cut short: a frame or encoded image fed to
// the wrong input would otherwise put megabytes of text into the message of every failing step.
std::string brief_debug_form(const PayloadValue& value) {
  constexpr std::size_t limit = 160;
  std::string text = value.to_debug_string();
  if (text.size() <= limit) return text;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. Stepping back until text[cut] starts
  // one makes resize drop that character whole: with a two-byte character at bytes 159 and 160,
  // cut moves from 160 to 159 and 159 bytes are kept.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
  text.resize(cut);
  return text + "...";
}

}  // namespace

// Yields the text at env_path when the observation has it, else plan.fill, else nothing, so that
// the caller leaves the input out. A failed lookup at env_path is not an error here; it falls back
// to fill. Only a value that is present but not a string is refused.
std::expected<std::optional<PayloadValue>, std::string> text_input_value(const TextInputPlan& plan,
                                                                         const ObservationMap& observation) {
  std::optional<std::string> text;
  if (plan.env_path) {
    auto found = lookup_obs_value(observation, *plan.env_path);
    if (found) {
      const auto* value = std::get_if<std::string>(&(*found)->value);
      if (value == nullptr) {
        return std::unexpected(fmt::format("text input '{}' resolved to '{}', but {} is not a string",
                                           plan.path.to_string(), plan.env_path->to_string(),
                                           brief_debug_form(**found)));
      }
      text = *value;
    }
  }
  if (!text) text = plan.fill;
  if (!text) return std::nullopt;
  // as_list wraps the text in a one-element list, so "pick" becomes ["pick"].
  if (plan.as_list) return PayloadValue{PayloadList{PayloadValue{std::move(*text)}}};
  return PayloadValue{std::move(*text)};
}

std::expected<Tensor, std::string> image_input_value(const ImageInputPlan& plan, const ObservationMap& observation) {
  // With zero_source set the camera path is never looked up, so a missing camera is no error for
  // such an input.
  if (plan.zero_source) return apply_image_input(plan, std::monostate{});
  auto found = lookup_obs_value(observation, plan.camera_path);
  // Unlike a text input, an image input whose camera is missing fails the whole payload.
  if (!found) return std::unexpected(found.error());
  const PayloadValue& value = **found;
  if (const auto* tensor = std::get_if<Tensor>(&value.value)) return apply_image_input(plan, *tensor);
  if (const auto* bytes = std::get_if<PayloadValue::Bytes>(&value.value)) {
    return apply_image_input(plan, std::span<const std::uint8_t>(*bytes));
  }
  // Any other kind of value, such as a string or a map, goes to the pipeline as monostate, leaving
  // the refusal and its message to it.
  return apply_image_input(plan, std::monostate{});
}

// Inputs are handled in plan order, and the first failing input aborts the payload with its
// message; later inputs are not computed. An image input always yields a value. Text and custom
// inputs may yield nothing, and such an input is skipped.
std::expected<PayloadValue, std::string> assemble_payload(const std::vector<ObservationInputPlan>& inputs,
                                                          const ObservationMap& observation,
                                                          CustomTransformRegistry& registry) {
  std::optional<PayloadValue> root;
  for (const ObservationInputPlan& input : inputs) {
    std::optional<PayloadValue> value;
    const NodePath* path = nullptr;
    if (const auto* image = std::get_if<ImageInputPlan>(&input)) {
      auto tensor = image_input_value(*image, observation);
      if (!tensor) return std::unexpected(tensor.error());
      value = PayloadValue{std::move(*tensor)};
      path = &image->path;
    } else if (const auto* state = std::get_if<StateInputPlan>(&input)) {
      auto assembled = assemble_state(*state, observation);
      if (!assembled) return std::unexpected(assembled.error());
      value = std::move(*assembled);
      path = &state->path;
    } else if (const auto* text = std::get_if<TextInputPlan>(&input)) {
      auto made = text_input_value(*text, observation);
      if (!made) return std::unexpected(made.error());
      value = std::move(*made);
      path = &text->path;
    } else {
      // Every alternative other than image, state and text is taken to be a custom input; std::get
      // throws if the variant holds anything else.
      const auto& custom = std::get<CustomInputPlan>(input);
      auto made = registry.apply(custom.path_text, custom.transform, observation);
      if (!made) return std::unexpected(made.error());
      value = std::move(*made);
      path = &custom.path;
    }
    // root stays empty until the first placed value; place_payload_value builds it, and its
    // failure aborts the payload.
    if (!value) continue;
    if (auto placed = place_payload_value(root, *path, std::move(*value)); !placed) {
      return std::unexpected(placed.error());
    }
  }
  // With nothing placed (no inputs, or every input yielded nothing) the payload is an empty map.
  if (!root) return PayloadValue{PayloadMap{}};
  return std::move(*root);
}

// Computes only the frame a history window stacks, through the same image path the payload uses,
// for steps that advance history without assembling a payload.
std::expected<Tensor, std::string> capture_window_frame(const HistoryWindow& window,
                                                        const std::vector<ObservationInputPlan>& inputs,
                                                        const ObservationMap& observation) {
  if (!window_is_image(window, inputs)) {
    return std::unexpected(fmt::format("frame-stacked input '{}' is not an image", window.key));
  }
  return image_input_value(window_image(window, inputs), observation);
}

std::optional<std::string> check_camera_frames(const AdapterPlan& plan, const ObservationMap& observation) {
  // Shapes print as tuples: one axis as (3,), several as (224, 224, 3), none as ().
  auto shape_text = [](std::span<const std::int64_t> shape) {
    return shape.size() == 1 ? fmt::format("({},)", shape[0]) : fmt::format("({})", fmt::join(shape, ", "));
  };
  for (const ObservationInputPlan& input : plan.inputs) {
    const auto* image = std::get_if<ImageInputPlan>(&input);
    // Only image inputs that read a camera and recorded a camera dtype are checked.
    if (image == nullptr || image->zero_source || image->camera_dtype.empty()) continue;
    auto found = lookup_obs_value(observation, image->camera_path);
    if (!found) continue;  // the transform names a missing camera itself
    const auto* tensor = std::get_if<Tensor>(&(*found)->value);
    // Encoded bytes and non-array values are skipped here.
    if (tensor == nullptr) continue;
    const std::string_view dtype = tensor->dtype().name();
    // A space of no known element type ("unspecified") constrains the shape only.
    const bool dtype_known = DType::from_name(image->camera_dtype).has_value();
    // The shape must match exactly. The dtype is compared by name only when the recorded name is a
    // known dtype. The first mismatching input is reported and the rest are not examined.
    if (std::ranges::equal(tensor->shape(), image->camera_shape) && (!dtype_known || dtype == image->camera_dtype)) {
      continue;
    }
    return fmt::format(
        "image input '{}' was resolved for camera frames of shape {} and dtype {} at '{}', got shape {} and dtype {}",
        image->path.to_string(), shape_text(image->camera_shape), image->camera_dtype,
        image->camera_path.to_string(), shape_text(tensor->shape()), dtype);
  }
  return std::nullopt;
}

// The hook sees the payload before any window is stacked, and the window paths are then walked in
// the hooked payload. A hook that moves or removes a stacked frame therefore makes that window
// fail with a path error. The episode's history is fetched only when the plan has windows.
std::expected<PayloadValue, std::string> transform_obs(const AdapterPlan& plan, const ObservationMap& observation,
                                                       std::string_view episode, FrameHistory& history,
                                                       CustomTransformRegistry& registry, PayloadHook& hook) {
  auto payload = assemble_payload(plan.inputs, observation, registry);
  if (!payload) return payload;
  if (auto hooked = hook.apply(*payload); !hooked) return std::unexpected(hooked.error());
  if (plan.history_windows.empty()) return payload;
  EpisodeHistory& entry = history.episode(episode);
  for (const HistoryWindow& window : plan.history_windows) {
    const std::string path_text = window.path.to_string();
    // node points into the payload, whose containers are not changed during the walk, so the
    // pointer stays valid until the frame at the end is replaced.
    PayloadValue* node = &*payload;
    for (const NodeStep& step : window.path.steps()) {
      if (step.kind == NodeStep::Kind::Key) {
        auto* map = std::get_if<PayloadMap>(&node->value);
        if (map == nullptr) {
          return std::unexpected(fmt::format("payload path '{}' expected {} at '{}', got {}", path_text, "a Dict",
                                             step.key, node->kind_name()));
        }
        auto found = map->find(step.key);
        if (found == map->end()) {
          return std::unexpected(fmt::format("payload path '{}' is missing key '{}'", path_text, step.key));
        }
        node = &found->second;
      } else {
        auto* list = std::get_if<PayloadList>(&node->value);
        if (list == nullptr) {
          return std::unexpected(fmt::format("payload path '{}' expected {} at [{}], got {}", path_text, "a Tuple",
                                             step.index, node->kind_name()));
        }
        if (step.index >= list->size()) {
          return std::unexpected(fmt::format("payload path '{}' index [{}] is out of range (len {})", path_text,
                                             step.index, list->size()));
        }
        node = &(*list)[static_cast<std::size_t>(step.index)];
      }
    }
    // The value at the path is checked to be a tensor before the window is checked to be an image,
    // so a non-tensor reports first.
    const auto* frame = std::get_if<Tensor>(&node->value);
    if (frame == nullptr) return std::unexpected(fmt::format("frame-stacked input '{}' must be a tensor", window.key));
    if (!window_is_image(window, plan.inputs)) {
      return std::unexpected(fmt::format("frame-stacked input '{}' is not an image", window.key));
    }
    // advance_window gets the episode's history, the window, its image plan and the current frame;
    // its stacked result replaces the frame in place at the window's path.
    auto stacked = advance_window(entry, window, window_image(window, plan.inputs), *frame);
    if (!stacked) return std::unexpected(stacked.error());
    node->value = std::move(*stacked);
  }
  return payload;
}

std::expected<void, std::string> transform_history(const AdapterPlan& plan, const ObservationMap& observation,
                                                   std::string_view episode, FrameHistory& history) {
  if (plan.history_windows.empty()) return {};
  // Every window's frame is computed before the episode's history is fetched or pushed, so a
  // failing image leaves history as it was. The pushes then run in window order.
  std::vector<Tensor> frames;
  for (const HistoryWindow& window : plan.history_windows) {
    auto frame = capture_window_frame(window, plan.inputs, observation);
    if (!frame) return std::unexpected(frame.error());
    frames.push_back(std::move(*frame));
  }
  EpisodeHistory& entry = history.episode(episode);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const HistoryWindow& window = plan.history_windows[i];
    if (auto pushed = push_window_frame(entry, window, window_image(window, plan.inputs), frames[i]); !pushed) {
      return pushed;
    }
  }
  return {};
}

}  // namespace tovrel::adapters

// `AdapterPlan`: the resolved pairing of one model spec with one environment. Per model
// input, where its value comes from and how it is made (image, state, text, custom); per
// env actuator, which model output feeds it; the frame windows of stacked images; the notes
// made on the way. Built once by `resolve`, then only read (from any thread); the state that
// changes per step lives beside it in a `FrameHistory`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/plan/action_plan.hpp"
#include "adapters/plan/image_input_plan.hpp"
#include "adapters/plan/state_input_plan.hpp"
#include "adapters/spec/advisory.hpp"
#include "adapters/spec/node_path.hpp"

namespace tovrel::adapters {

struct TextInputPlan {
  NodePath path;
  std::optional<NodePath> env_path;
  std::optional<std::string> fill;
  bool as_list = false;
};

// Made by a user transform registered under `path_text` (never by importing `transform`).
struct CustomInputPlan {
  NodePath path;
  std::string path_text;
  std::string transform;
};

using ObservationInputPlan = std::variant<ImageInputPlan, StateInputPlan, TextInputPlan, CustomInputPlan>;

// One stacked image input. `span` is the number of consecutive frames kept: 1 minus the
// first offset when offsets are given, else `stack`.
struct HistoryWindow {
  NodePath path;
  std::string key;
  std::optional<std::vector<std::int32_t>> offsets;
  std::size_t input_index = 0;
  std::uint64_t frame_bytes = 0;
  std::uint32_t stack = 1;
  std::uint32_t span = 1;
  StackPad stack_pad = StackPad::First;
};

struct AdapterPlan {
  ActionPlan action;
  std::vector<ObservationInputPlan> inputs;
  std::vector<HistoryWindow> history_windows;
  std::vector<Advisory> dropped;
  std::vector<Advisory> notes;
};

// The window of an image input that stacks more than one frame, else nothing.
std::optional<HistoryWindow> frame_window_of(const ImageInputPlan& plan, std::size_t input_index);

}  // namespace tovrel::adapters

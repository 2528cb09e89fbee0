/*
 * Builds child paths by copying the path and appending one step. Renders a path as text with
 * dotted keys and bracketed indices.
 */
#include "adapters/spec/node_path.hpp"

namespace tovrel::adapters {

NodePath NodePath::child(NodeStep step) const {
  NodePath out = *this;
  out.steps_.push_back(std::move(step));
  return out;
}

std::string NodePath::to_string() const {
  if (steps_.empty()) return "<root>";
  std::string out;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const NodeStep& step = steps_[i];
    if (step.kind == NodeStep::Kind::Key) {
      // Keys get a dot only after a step, so [cams, 1, rgb] renders as cams[1].rgb and [0, x]
      // renders as [0].x.
      if (i > 0) out.push_back('.');
      out += step.key;
    } else {
      out += '[' + std::to_string(step.index) + ']';
    }
  }
  return out;
}

}  // namespace tovrel::adapters

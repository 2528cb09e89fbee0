/*
 * Builds paths by copying and appending steps, and renders them as text for messages.
 */
#include "adapters/payload/node_path.hpp"

namespace tovrel::adapters {

NodePath NodePath::child(NodeStep step) const {
  NodePath out = *this;
  out.steps_.push_back(std::move(step));
  return out;
}

std::string steps_text(const NodeStep* begin, const NodeStep* end) {
  if (begin == end) return "<root>";
  std::string out;
  for (const NodeStep* it = begin; it != end; ++it) {
    if (it->is_key()) {
      // A dot separates a key from whatever precedes it, so an index followed by a key renders as
      // "[1].rgb"; index steps attach directly, as in "cams[1]".
      if (it != begin) out += '.';
      out += it->key_text();
    } else {
      out += '[';
      out += std::to_string(it->index_value());
      out += ']';
    }
  }
  return out;
}

std::string NodePath::to_string() const {
  return steps_text(steps_.data(), steps_.data() + steps_.size());
}

}  // namespace tovrel::adapters

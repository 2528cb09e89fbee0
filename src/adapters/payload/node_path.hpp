// `NodePath`: the steps from the root of a model's input tree (or an observation, or a
// payload) to one node: dict keys and tuple positions. Its text form names inputs in
// messages ("<root>", "obs.image", "cams[1].rgb"). A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tovrel::adapters {

struct NodeStep {
  std::variant<std::string, std::uint64_t> step;  // Key, or Index

  static NodeStep key(std::string text) { return NodeStep{std::move(text)}; }
  static NodeStep index(std::uint64_t position) { return NodeStep{position}; }
  bool is_key() const noexcept { return step.index() == 0; }
  const std::string& key_text() const { return std::get<0>(step); }
  std::uint64_t index_value() const { return std::get<1>(step); }
  friend bool operator==(const NodeStep&, const NodeStep&) = default;
};

class NodePath {
 public:
  NodePath() = default;
  explicit NodePath(std::vector<NodeStep> steps) : steps_(std::move(steps)) {}

  // A copy with one more step; this path is unchanged.
  NodePath child(NodeStep step) const;
  const std::vector<NodeStep>& steps() const noexcept { return steps_; }
  bool empty() const noexcept { return steps_.empty(); }
  // "<root>" for the empty path; keys unquoted, joined by "."; indices as "[i]".
  std::string to_string() const;
  friend bool operator==(const NodePath&, const NodePath&) = default;

 private:
  std::vector<NodeStep> steps_;
};

// The text form of a run of steps (the rest of a path below some entry).
std::string steps_text(const NodeStep* begin, const NodeStep* end);

}  // namespace tovrel::adapters

// The path from the root of a value tree (a model's input tree, an observation, a payload)
// to one node: Dict keys and Tuple indices. Its text form names inputs in messages
// ("<root>", "obs.image", "cams[1].rgb"). A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::adapters {

struct NodeStep {
  enum class Kind : std::uint8_t { Key, Index };
  Kind kind = Kind::Key;
  std::string key;          // Key
  std::uint64_t index = 0;  // Index

  static NodeStep key_step(std::string_view key) { return {Kind::Key, std::string(key), 0}; }
  static NodeStep index_step(std::uint64_t index) { return {Kind::Index, {}, index}; }
  friend bool operator==(const NodeStep&, const NodeStep&) = default;
};

class NodePath {
 public:
  NodePath() = default;
  explicit NodePath(std::vector<NodeStep> steps) : steps_(std::move(steps)) {}

  const std::vector<NodeStep>& steps() const noexcept { return steps_; }
  bool is_root() const noexcept { return steps_.empty(); }

  // Copies with one step appended; this path is left as it is.
  NodePath child(NodeStep step) const;
  NodePath child_key(std::string_view key) const { return child(NodeStep::key_step(key)); }
  NodePath child_index(std::uint64_t index) const { return child(NodeStep::index_step(index)); }

  // "<root>"; otherwise keys joined by "." (none before the first step), indices as "[i]".
  // Keys are written as they are.
  std::string to_string() const;

  friend bool operator==(const NodePath&, const NodePath&) = default;

 private:
  std::vector<NodeStep> steps_;
};

}  // namespace tovrel::adapters

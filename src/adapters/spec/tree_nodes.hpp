// What the two documents share in reading and writing: the top level (a tree under one key, the action
// declaration under the other; object or two-element array form) and the tree nodes (an
// object with a string "type" is a leaf, any other object a dict read whole with its last
// value per key, an array a tuple). Errors inside an object node carry the node's path.
// Private to the adapter documents.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "adapters/spec/action_wire.hpp"
#include "adapters/spec/document_reader.hpp"
#include "adapters/spec/json_value.hpp"

namespace tovrel::adapters::detail {

// `read_leaf(const JsonValue& object, const GatheredObject&)` -> ReadResult<Leaf>.
// `streamed`: the node was reached from the text through arrays only, so array items add
// their index to the path.
template <typename Node, typename Leaf, typename ReadLeaf>
DocumentResult<Node> read_tree_node(const JsonValue& value, DocumentReader& reader, bool streamed,
                                    std::string_view tree_name, const ReadLeaf& read_leaf) {
  if (value.kind == JsonValue::Kind::Object) {
    const GatheredObject gathered = gather_members(value);
    if (auto type = gathered.find("type"); type != gathered.end()) {
      if (type->second->kind != JsonValue::Kind::String) {
        return reader.fail("the reserved key \"type\" may not name a dict child (" + std::string(tree_name) +
                           " tree)");
      }
      ReadResult<Leaf> leaf = read_leaf(value, gathered);
      if (!leaf) return reader.fail(std::move(leaf.error()));
      return Node{std::move(*leaf)};
    }
    using Dict = std::vector<std::pair<std::string, Node>>;
    Dict entries;
    entries.reserve(gathered.size());
    for (const auto& [key, child] : gathered) {
      auto node = read_tree_node<Node, Leaf>(*child, reader, false, tree_name, read_leaf);
      if (!node) return std::unexpected(std::move(node.error()));
      entries.emplace_back(std::string(key), std::move(*node));
    }
    return Node{std::move(entries)};
  }
  if (value.kind == JsonValue::Kind::Array) {
    std::vector<Node> items;
    items.reserve(value.items.size());
    for (std::size_t index = 0; index < value.items.size(); ++index) {
      if (streamed) reader.push_index(index);
      auto node = read_tree_node<Node, Leaf>(value.items[index], reader, streamed, tree_name, read_leaf);
      if (streamed) reader.pop();
      if (!node) return std::unexpected(std::move(node.error()));
      items.push_back(std::move(*node));
    }
    return Node{std::move(items)};
  }
  return reader.fail(invalid_type(value, "a " + std::string(tree_name) +
                                             " leaf, a dict of nodes, or a tuple (array) of nodes"));
}

// The names of one document's top level.
struct DocumentShape {
  std::string_view struct_name;  // "EnvTags"
  std::string_view tree_key;     // "observation"
  std::string_view action_key;   // "action"
};

// `read_tree(const JsonValue&, DocumentReader&)` -> DocumentResult<Node>, called with the
// reader's path at the tree's key.
template <typename Node, typename ReadTree>
DocumentResult<std::pair<Node, ActionWire>> read_document(DocumentReader& reader, const DocumentShape& shape,
                                                          const ReadTree& read_tree) {
  std::optional<Node> tree;
  std::optional<ActionWire> action;
  auto read_tree_value = [&]() -> DocumentResult<void> {
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    auto node = read_tree(*value, reader);
    if (!node) return std::unexpected(std::move(node.error()));
    tree = std::move(*node);
    return {};
  };
  auto read_action = [&]() -> DocumentResult<void> {
    auto wire = read_action_wire(reader);
    if (!wire) return std::unexpected(std::move(wire.error()));
    action = std::move(*wire);
    return {};
  };
  const char first = reader.json().peek();
  if (first == '{') {
    if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
    std::string key;
    while (true) {
      auto more = reader.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const bool is_tree = key == shape.tree_key;
      if (!is_tree && key != shape.action_key) {
        return reader.fail(unknown_field(key, {shape.tree_key, shape.action_key}));
      }
      if (is_tree ? tree.has_value() : action.has_value()) return reader.fail(duplicate_field(key));
      PathStep step(reader, key);
      auto done = is_tree ? read_tree_value() : read_action();
      if (!done) return std::unexpected(std::move(done.error()));
    }
    if (!tree) return reader.fail(missing_field(shape.tree_key));
    if (!action) return reader.fail(missing_field(shape.action_key));
    return std::pair<Node, ActionWire>{std::move(*tree), std::move(*action)};
  }
  if (first == '[') {
    if (auto begun = reader.begin_array(); !begun) return std::unexpected(std::move(begun.error()));
    const std::string short_text = "expected struct " + std::string(shape.struct_name) + " with 2 elements";
    for (std::size_t index = 0; index < 2; ++index) {
      auto more = reader.next_item();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return reader.fail("invalid length " + std::to_string(index) + ", " + short_text);
      PathStep step(reader, index);
      auto done = index == 0 ? read_tree_value() : read_action();
      if (!done) return std::unexpected(std::move(done.error()));
    }
    auto more = reader.next_item();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return reader.fail(reader.json().error_here("trailing characters"));
    return std::pair<Node, ActionWire>{std::move(*tree), std::move(*action)};
  }
  auto value = reader.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return reader.fail(invalid_type(*value, "struct " + std::string(shape.struct_name)));
}

// Writes a tree node: dicts as objects in their (byte-wise) key order, tuples as arrays,
// leaves by `append_leaf(out, leaf)`.
template <typename Node, typename AppendLeaf>
void append_tree_node(std::string& out, const Node& node, const AppendLeaf& append_leaf) {
  if (const auto* leaf = node.leaf()) {
    append_leaf(out, *leaf);
  } else if (const auto* dict = node.dict()) {
    out.push_back('{');
    for (std::size_t i = 0; i < dict->size(); ++i) {
      if (i > 0) out.push_back(',');
      append_json_string(out, (*dict)[i].first);
      out.push_back(':');
      append_tree_node(out, (*dict)[i].second, append_leaf);
    }
    out.push_back('}');
  } else {
    out.push_back('[');
    const auto& tuple = *node.tuple();
    for (std::size_t i = 0; i < tuple.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_tree_node(out, tuple[i], append_leaf);
    }
    out.push_back(']');
  }
}

}  // namespace tovrel::adapters::detail

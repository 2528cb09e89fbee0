// The registry of the 26 blessed roles: the names by which environment tags and model specs
// say what a value means, each with its conventional width and whether it must state a
// coordinate frame or a reference. Every other role is ad hoc and matches only the same
// string; "x/" marks an ad-hoc role as intentionally non-standard. Read-only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/spec/advisory.hpp"

namespace tovrel::adapters {

struct RoleShape {
  enum class Kind : std::uint8_t { Fixed, Rotation, Free };
  Kind kind = Kind::Free;
  std::uint32_t width = 0;  // Fixed only
};

struct BlessedRole {
  std::string_view name;
  RoleShape shape;
  std::string_view description;
  bool frame_bearing = false;
  bool reference_bearing = false;
  std::string_view constant_name;  // the module constant that publishes the name
};

// The 26 entries in registry order.
std::span<const BlessedRole> blessed_roles() noexcept;
// Exact, byte-wise match; no case folding, trimming or prefix stripping.
const BlessedRole* lookup_blessed_role(std::string_view role) noexcept;
// At least two bytes, beginning "x/".
bool is_escaped_role(std::string_view role) noexcept;

// An info advisory for each role (visited in byte-wise order) that is neither escaped nor
// blessed: the roles a model declares and the environment does not.
void advise_ad_hoc_roles(const std::set<std::string>& roles, std::vector<Advisory>& advisories);

}  // namespace tovrel::adapters

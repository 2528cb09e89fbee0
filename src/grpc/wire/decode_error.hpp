// The one error a failed message decode yields: the enclosing fields, innermost first,
// and the reason. Its display text is what peers see in an INTERNAL status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrel::wire {

// One level of the path: the message's simple name and the field (a oneof's name for an
// arm, the map's name for a map entry). Both point at static description text.
struct DecodePathElement {
  std::string_view message;
  std::string_view field;

  bool operator==(const DecodePathElement&) const = default;
};

struct DecodeError {
  std::vector<DecodePathElement> path;  // innermost first
  std::string reason;

  // "failed to decode Protobuf message: " + "{message}.{field}: " per level + reason.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string to_debug_string() const;

  bool operator==(const DecodeError&) const = default;
};

}  // namespace tovrel::wire

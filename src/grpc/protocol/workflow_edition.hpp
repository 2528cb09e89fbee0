// The wire protocol identifier and the workflow editions this build implements: how an
// edition splits into base and suffix, how editions order, and how one is chosen from a
// peer's offer. Texts from a peer are trimmed of Unicode white space, then compared byte for
// byte. Pure functions; safe from any thread.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::grpc_layer {

inline constexpr std::string_view wire_protocol_id = "tovrel-wire-v1";
inline constexpr std::string_view package_version = "0.1.0-rc.10";  // also the build cohort
inline constexpr std::string_view workflow_base = "2026.06";
inline constexpr std::string_view workflow_edition = "2026.06-0.1.0-rc.10";

// A received protocol identifier or edition, without leading and trailing white space.
std::string_view trim_peer_text(std::string_view text) noexcept;

// An edition split at its first '-': a base and, when there was a '-', a suffix (possibly
// empty, and possibly holding further hyphens). Views into the text it was split from.
struct WorkflowEditionParts {
  std::string_view base;
  std::optional<std::string_view> suffix;

  static WorkflowEditionParts split(std::string_view edition) noexcept;
};

// Plain byte order, not semantic-version precedence: bases first, then no suffix before any
// suffix, then suffixes. "2026.06" < "2026.06-0.1.0-rc.10", "2026.06" < "2026.6".
std::strong_ordering compare_workflow_editions(std::string_view left, std::string_view right) noexcept;

// The editions this build implements, in preference-free list order (exactly one today).
std::vector<std::string> supported_workflow_editions();

bool is_wire_protocol_id(std::string_view received) noexcept;
// "protocol generation {received, untrimmed} not compatible with server tovrel-wire-v1".
std::string protocol_mismatch_message(std::string_view received);

bool is_supported_workflow_edition(std::string_view received) noexcept;

// This build's own text of the greatest supported edition that the offer names, if any.
std::optional<std::string> select_workflow_edition(std::span<const std::string> offered);

// The greatest edition (trimmed) of the first list that every other list also holds, if
// any. With a single list, its greatest non-empty trimmed text.
std::optional<std::string> common_workflow_edition(std::span<const std::vector<std::string>> lists);

}  // namespace tovrel::grpc_layer

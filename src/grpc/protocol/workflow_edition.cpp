/*
 * Handles edition texts: peer texts are trimmed, and editions are split at the first hyphen and
 * ordered byte-wise by base, then by suffix. That ordering picks the greatest edition among
 * candidates. select_workflow_edition chooses from this build's editions by what a peer offers,
 * while common_workflow_edition intersects several lists, taking its candidates from the first.
 */
#include "grpc/protocol/workflow_edition.hpp"

#include <set>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tovrel::grpc_layer {

std::string_view trim_peer_text(std::string_view text) noexcept { return unicode::trim_white_space(text); }

WorkflowEditionParts WorkflowEditionParts::split(std::string_view edition) noexcept {
  const std::size_t hyphen = edition.find('-');
  if (hyphen == std::string_view::npos) return {edition, std::nullopt};
  return {edition.substr(0, hyphen), edition.substr(hyphen + 1)};
}

std::strong_ordering compare_workflow_editions(std::string_view left, std::string_view right) noexcept {
  // string_view comparison goes through char_traits<char>::compare, which orders bytes as
  // unsigned values, shorter prefix first.
  const WorkflowEditionParts a = WorkflowEditionParts::split(left);
  const WorkflowEditionParts b = WorkflowEditionParts::split(right);
  if (const auto order = a.base <=> b.base; order != 0) return order;
  // Reached when at least one side lacks a suffix. Since false orders before true, "2026.06" sorts
  // before "2026.06-0.1.0-rc.10", and two suffix-less editions with equal bases compare equal.
  if (!a.suffix || !b.suffix) return a.suffix.has_value() <=> b.suffix.has_value();
  return *a.suffix <=> *b.suffix;
}

std::vector<std::string> supported_workflow_editions() { return {std::string(workflow_edition)}; }

bool is_wire_protocol_id(std::string_view received) noexcept { return trim_peer_text(received) == wire_protocol_id; }

std::string protocol_mismatch_message(std::string_view received) {
  return fmt::format("protocol generation {} not compatible with server {}", received, wire_protocol_id);
}

bool is_supported_workflow_edition(std::string_view received) noexcept {
  // Compared against the constant rather than a fresh list: this runs on every pinned request.
  return trim_peer_text(received) == workflow_edition;
}

std::optional<std::string> select_workflow_edition(std::span<const std::string> offered) {
  std::optional<std::string> best;
  for (const std::string& candidate : supported_workflow_editions()) {
    bool is_offered = false;
    for (const std::string& text : offered) {
      // The peer's text is trimmed, but the returned value is this build's own candidate, so peer
      // white space never reaches the result.
      if (trim_peer_text(text) == candidate) {
        is_offered = true;
        break;
      }
    }
    if (is_offered && (!best || compare_workflow_editions(candidate, *best) > 0)) best = candidate;
  }
  return best;
}

std::optional<std::string> common_workflow_edition(std::span<const std::vector<std::string>> lists) {
  if (lists.empty()) return std::nullopt;
  // Lists come from peers and may be long: look candidates up in sorted sets, not by scanning.
  std::vector<std::set<std::string_view>> others;
  // The first list is left out: it only supplies candidates, and the other lists are only looked
  // up. The sets hold views into the caller's strings, valid for this call.
  others.reserve(lists.size() - 1);
  for (const auto& list : lists.subspan(1)) {
    std::set<std::string_view>& trimmed = others.emplace_back();
    for (const std::string& text : list) trimmed.insert(trim_peer_text(text));
  }
  std::optional<std::string_view> best;
  for (const std::string& text : lists.front()) {
    const std::string_view candidate = trim_peer_text(text);
    // A text that trims to nothing is never chosen, even with a single list.
    if (candidate.empty()) continue;
    bool everywhere = true;
    for (const auto& other : others) {
      if (!other.contains(candidate)) {
        everywhere = false;
        break;
      }
    }
    // Example: lists [[" 2026.06 ", "2026.07"], ["2026.06"]] give the candidate "2026.06" (found
    // in the second set) and "2026.07" (not found), so the result is "2026.06".
    if (everywhere && (!best || compare_workflow_editions(candidate, *best) > 0)) best = candidate;
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

}  // namespace tovrel::grpc_layer

/*
 * Renders the env_v1 replies for logs: each to_debug_string fills a DebugStruct with the fields in
 * field-number order and hands nested parts to the debug_text helpers or to another overload. The
 * JoinResponseKind overload renders a whole reply: it selects the set arm with std::visit and
 * wraps that arm's text in a label. EpisodeMetadata text is reused by the three replies that carry
 * episode lists. printed_name supplies enumeration names, and enum_text replaces an empty name
 * with the bare number.
 */
#include "grpc/wire/messages/env_v1.hpp"

#include <string>

#include "base/float_text.hpp"
#include "base/unicode.hpp"
#include "grpc/wire/messages/debug_text.hpp"

namespace tovrel::pb::env_v1 {

namespace {

using namespace wire::debug_text;

// Shared by StepResponse, CloseEnvsResponse and EnvError, which each carry a list of ended
// episodes.
std::string episodes_text(const std::vector<EpisodeMetadata>& episodes) {
  return list_text(episodes, [](const EpisodeMetadata& e) { return to_debug_string(e); });
}

// This is an abbreviated function template, so it takes any integer type that std::to_string
// accepts; an env_index of 7 gives "7".
std::string number_text(auto value) { return std::to_string(value); }

}  // namespace

// The switch has no default case, so a number that is not an enumerator, such as 7, falls out of
// it to the empty return below.
std::string_view printed_name(EnvErrorCode code) noexcept {
  switch (code) {
    case EnvErrorCode::ENV_ERROR_CODE_UNSPECIFIED: return "Unspecified";
    case EnvErrorCode::ENV_ERROR_CODE_TIMEOUT: return "Timeout";
    case EnvErrorCode::ENV_ERROR_CODE_INVALID_ACTION: return "InvalidAction";
    case EnvErrorCode::ENV_ERROR_CODE_NOT_READY: return "NotReady";
    case EnvErrorCode::ENV_ERROR_CODE_BUSY: return "Busy";
    case EnvErrorCode::ENV_ERROR_CODE_UNSUPPORTED: return "Unsupported";
    case EnvErrorCode::ENV_ERROR_CODE_INTERNAL: return "Internal";
    case EnvErrorCode::ENV_ERROR_CODE_CRASHED: return "Crashed";
    case EnvErrorCode::ENV_ERROR_CODE_CANCELLED: return "Cancelled";
    case EnvErrorCode::ENV_ERROR_CODE_CLOSED: return "Closed";
  }
  // An empty name is the signal that makes enum_text print the bare number instead.
  return {};
}

std::string_view printed_name(RenderFormat format) noexcept {
  switch (format) {
    case RenderFormat::RENDER_FORMAT_UNSPECIFIED: return "Unspecified";
    case RenderFormat::RENDER_FORMAT_PNG: return "Png";
  }
  return {};
}

// A seed shows as Some(42) or None, and a set final_info renders through meta_map_text.
std::string to_debug_string(const EpisodeMetadata& message) {
  return DebugStruct("EpisodeMetadata")
      .field("episode_id", unicode::quoted(message.episode_id))
      .field("seed", optional_text(message.seed, [](std::int64_t v) { return number_text(v); }))
      .field("env_index", number_text(message.env_index))
      .field("step_count", number_text(message.step_count))
      .field("cumulative_reward", format_shortest_with_point(message.cumulative_reward))
      .field("terminated", bool_text(message.terminated))
      .field("truncated", bool_text(message.truncated))
      .field("start_timestamp_ns", number_text(message.start_timestamp_ns))
      .field("end_timestamp_ns", number_text(message.end_timestamp_ns))
      .field("final_info", optional_text(message.final_info, meta_map_text))
      .finish();
}

std::string to_debug_string(const ResetResponse& message) {
  return DebugStruct("ResetResponse")
      .field("observation", optional_text(message.observation, space_value_text))
      .field("infos", optional_text(message.infos, meta_map_text))
      .finish();
}

// The masks go through bytes_text, so with more than 32 lanes a mask prints only as its size, e.g.
// "<64 bytes>". Rewards always print every entry.
std::string to_debug_string(const StepResponse& message) {
  return DebugStruct("StepResponse")
      .field("observation", optional_text(message.observation, space_value_text))
      .field("rewards", list_text(message.rewards, format_shortest_with_point))
      .field("terminated_mask", bytes_text(message.terminated_mask))
      .field("truncated_mask", bytes_text(message.truncated_mask))
      .field("infos", optional_text(message.infos, meta_map_text))
      .field("completed_episodes", episodes_text(message.completed_episodes))
      .field("env_indices",
             list_text(message.env_indices, [](std::uint32_t v) { return number_text(v); }))
      .finish();
}

// A frame longer than 32 bytes prints as Some(<N bytes>). Format 1 prints Png, and an unknown
// number such as 5 prints 5.
std::string to_debug_string(const RenderResponse& message) {
  return DebugStruct("RenderResponse")
      .field("frame",
             optional_text(message.frame, [](const ByteVector& v) { return bytes_text(v); }))
      .field("format", enum_text(message.format, printed_name(message.format)))
      .finish();
}

std::string to_debug_string(const CloseEnvsResponse& message) {
  return DebugStruct("CloseEnvsResponse")
      .field("final_episodes", episodes_text(message.final_episodes))
      .finish();
}

// There are no fields, so finish yields the bare name with no braces.
std::string to_debug_string(const ConfigureEnvResponse&) {
  return DebugStruct("ConfigureEnvResponse").finish();
}

// message and debug_info both go through unicode::quoted. An empty debug_info still prints as that
// quoted form.
std::string to_debug_string(const EnvError& message) {
  return DebugStruct("EnvError")
      .field("code", enum_text(message.code, printed_name(message.code)))
      .field("message", unicode::quoted(message.message))
      .field("is_recoverable", bool_text(message.is_recoverable))
      .field("debug_info", unicode::quoted(message.debug_info))
      .field("interrupted_episodes", episodes_text(message.interrupted_episodes))
      .finish();
}

// Each arm is labelled by its oneof field name, so a CloseEnvsResponse prints as Close(...). The
// unset state prints None.
std::string to_debug_string(const JoinResponseKind& kind) {
  struct ArmText {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(const ResetResponse& v) const {
      return "Reset(" + to_debug_string(v) + ")";
    }
    std::string operator()(const StepResponse& v) const {
      return "Step(" + to_debug_string(v) + ")";
    }
    std::string operator()(const RenderResponse& v) const {
      return "Render(" + to_debug_string(v) + ")";
    }
    std::string operator()(const CloseEnvsResponse& v) const {
      return "Close(" + to_debug_string(v) + ")";
    }
    std::string operator()(const ConfigureEnvResponse& v) const {
      return "Configure(" + to_debug_string(v) + ")";
    }
    std::string operator()(const EnvError& v) const { return "Error(" + to_debug_string(v) + ")"; }
  };
  return std::visit(ArmText{}, kind);
}

}  // namespace tovrel::pb::env_v1

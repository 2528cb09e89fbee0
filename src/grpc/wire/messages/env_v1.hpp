// Wire messages of tovrel.env.v1: the handshake and shutdown envelopes, the Join stream's
// operations and replies, and the episode summary. Plain value types with deep copy and
// field-wise equality; any thread. Codec descriptions follow the structs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "grpc/wire/message_description.hpp"
#include "grpc/wire/messages/core_v1.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"

namespace tovrel::pb::env_v1 {

using wire::ByteVector;

// Open: any 32-bit number decodes and is kept; numbers 6 to 9 are not values.
enum class EnvErrorCode : std::int32_t {
  ENV_ERROR_CODE_UNSPECIFIED = 0,
  ENV_ERROR_CODE_TIMEOUT = 1,
  ENV_ERROR_CODE_INVALID_ACTION = 2,
  ENV_ERROR_CODE_NOT_READY = 3,
  ENV_ERROR_CODE_BUSY = 4,
  ENV_ERROR_CODE_UNSUPPORTED = 5,
  ENV_ERROR_CODE_INTERNAL = 10,
  ENV_ERROR_CODE_CRASHED = 11,
  ENV_ERROR_CODE_CANCELLED = 12,
  ENV_ERROR_CODE_CLOSED = 13,
};

// Open, like every wire enumeration. With RENDER_FORMAT_PNG the frame holds a PNG image.
enum class RenderFormat : std::int32_t {
  RENDER_FORMAT_UNSPECIFIED = 0,
  RENDER_FORMAT_PNG = 1,
};

// ---- Envelopes of the core session messages ----

struct HandshakeRequest {
  std::optional<core_v1::HandshakeRequest> base;
  bool operator==(const HandshakeRequest&) const = default;
};

struct HandshakeResponse {
  std::optional<core_v1::HandshakeResponse> base;
  // What the endpoint serves; absent when the handshake was refused.
  std::optional<core_v1::EnvContract> env_contract;
  bool operator==(const HandshakeResponse&) const = default;
};

struct ShutdownRequest {
  std::optional<core_v1::ShutdownRequest> base;
  bool operator==(const ShutdownRequest&) const = default;
};

struct ShutdownResponse {
  std::optional<core_v1::ShutdownResponse> base;
  bool operator==(const ShutdownResponse&) const = default;
};

// ---- Operations (arms of JoinRequest.kind) ----

// env_indices empty addresses every lane; seeds and episode_ids hold one entry per reset
// lane, in lane order, or none. timeout_ms 0 means no deadline.
struct ResetRequest {
  std::vector<std::int64_t> seeds;
  std::optional<spaces_v1::MetaMap> options;
  std::uint64_t timeout_ms = 0;
  std::vector<std::uint32_t> env_indices;
  std::vector<std::string> episode_ids;
  bool operator==(const ResetRequest&) const = default;
};

// One action per addressed lane, as leaves of the action space.
struct StepRequest {
  std::optional<spaces_v1::SpaceValue> action;
  std::uint64_t timeout_ms = 0;
  std::vector<std::uint32_t> env_indices;
  std::vector<std::string> episode_ids;
  bool operator==(const StepRequest&) const = default;
};

struct RenderRequest {
  std::vector<std::uint32_t> env_indices;
  std::uint64_t timeout_ms = 0;
  bool operator==(const RenderRequest&) const = default;
};

struct CloseEnvsRequest {
  std::string reason;
  bool operator==(const CloseEnvsRequest&) const = default;
};

struct ConfigureEnvRequest {
  std::string selected_workflow_edition;
  bool operator==(const ConfigureEnvRequest&) const = default;
};

// ---- Replies (arms of JoinResponse.kind) ----

// One ended episode. Timestamps are wall-clock nanoseconds since the Unix epoch.
struct EpisodeMetadata {
  std::string episode_id;
  std::optional<std::int64_t> seed;  // unset when the episode was not seeded
  std::uint32_t env_index = 0;
  std::int64_t step_count = 0;
  double cumulative_reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  std::int64_t start_timestamp_ns = 0;
  std::int64_t end_timestamp_ns = 0;
  std::optional<spaces_v1::MetaMap> final_info;
  bool operator==(const EpisodeMetadata&) const = default;
};

struct ResetResponse {
  std::optional<spaces_v1::SpaceValue> observation;
  std::optional<spaces_v1::MetaMap> infos;
  bool operator==(const ResetResponse&) const = default;
};

// rewards, the masks (one byte per lane, non-zero is true) and env_indices line up with
// the lanes of observation.
struct StepResponse {
  std::optional<spaces_v1::SpaceValue> observation;
  std::vector<double> rewards;
  ByteVector terminated_mask;
  ByteVector truncated_mask;
  std::optional<spaces_v1::MetaMap> infos;
  std::vector<EpisodeMetadata> completed_episodes;
  std::vector<std::uint32_t> env_indices;
  bool operator==(const StepResponse&) const = default;
};

struct RenderResponse {
  std::optional<ByteVector> frame;  // unset when the render produced no frame
  RenderFormat format = RenderFormat::RENDER_FORMAT_UNSPECIFIED;
  bool operator==(const RenderResponse&) const = default;
};

struct CloseEnvsResponse {
  std::vector<EpisodeMetadata> final_episodes;
  bool operator==(const CloseEnvsResponse&) const = default;
};

struct ConfigureEnvResponse {
  bool operator==(const ConfigureEnvResponse&) const = default;
};

// The failure of one request; debug_info is empty when there is no detail.
struct EnvError {
  EnvErrorCode code = EnvErrorCode::ENV_ERROR_CODE_UNSPECIFIED;
  std::string message;
  bool is_recoverable = false;
  std::string debug_info;
  std::vector<EpisodeMetadata> interrupted_episodes;
  bool operator==(const EnvError&) const = default;
};

// ---- The Join stream ----

struct JoinRequest {
  // Arms: reset (1), step (2), render (3), close (4), configure (6).
  std::variant<std::monostate, ResetRequest, StepRequest, RenderRequest, CloseEnvsRequest,
               ConfigureEnvRequest>
      kind;
  std::string request_id;
  bool operator==(const JoinRequest&) const = default;
};

// Timings are nanoseconds measured by the endpoint: unset when not measured, a set 0 is a
// measured zero. Over several lanes decode, user and encode are sums and queue the longest wait.
struct JoinResponse {
  // Arms: reset (1), step (2), render (3), close (4), configure (7), error (10).
  std::variant<std::monostate, ResetResponse, StepResponse, RenderResponse, CloseEnvsResponse,
               ConfigureEnvResponse, EnvError>
      kind;
  std::string request_id;
  std::optional<std::uint64_t> endpoint_total_ns;
  std::optional<std::uint64_t> decode_ns;
  std::optional<std::uint64_t> user_ns;
  std::optional<std::uint64_t> encode_ns;
  std::optional<std::uint64_t> lane_skew_ns;
  std::optional<std::uint64_t> queue_ns;
  bool operator==(const JoinResponse&) const = default;
};

using JoinResponseKind = decltype(JoinResponse::kind);

// ---- Diagnostic rendering for logs ----
// The message name, then each field with its value in field-number order; an optional field
// shows as Some(value) or None, an enumeration as its printed name ("InvalidAction", "Png")
// or, for a number outside the table, the bare number.

// "Timeout", "Crashed", ...; empty for a number that is not a value of the enumeration.
[[nodiscard]] std::string_view printed_name(EnvErrorCode code) noexcept;
// "Unspecified" or "Png"; empty for any other number.
[[nodiscard]] std::string_view printed_name(RenderFormat format) noexcept;

[[nodiscard]] std::string to_debug_string(const EpisodeMetadata& message);
[[nodiscard]] std::string to_debug_string(const ResetResponse& message);
[[nodiscard]] std::string to_debug_string(const StepResponse& message);
[[nodiscard]] std::string to_debug_string(const RenderResponse& message);
[[nodiscard]] std::string to_debug_string(const CloseEnvsResponse& message);
[[nodiscard]] std::string to_debug_string(const ConfigureEnvResponse& message);
[[nodiscard]] std::string to_debug_string(const EnvError& message);
// A set kind renders as "Reset(...)", "Step(...)", "Render(...)", "Close(...)",
// "Configure(...)" or "Error(...)" around the arm's value; an unset one as "None".
[[nodiscard]] std::string to_debug_string(const JoinResponseKind& kind);

}  // namespace tovrel::pb::env_v1

namespace tovrel::wire {

template <>
struct Description<pb::env_v1::HandshakeRequest> {
  using M = pb::env_v1::HandshakeRequest;
  static constexpr std::string_view name = "HandshakeRequest";
  static constexpr auto fields = std::tuple{field(1, "base", &M::base)};
};

template <>
struct Description<pb::env_v1::HandshakeResponse> {
  using M = pb::env_v1::HandshakeResponse;
  static constexpr std::string_view name = "HandshakeResponse";
  static constexpr auto fields =
      std::tuple{field(1, "base", &M::base), field(2, "env_contract", &M::env_contract)};
};

template <>
struct Description<pb::env_v1::ShutdownRequest> {
  using M = pb::env_v1::ShutdownRequest;
  static constexpr std::string_view name = "ShutdownRequest";
  static constexpr auto fields = std::tuple{field(1, "base", &M::base)};
};

template <>
struct Description<pb::env_v1::ShutdownResponse> {
  using M = pb::env_v1::ShutdownResponse;
  static constexpr std::string_view name = "ShutdownResponse";
  static constexpr auto fields = std::tuple{field(1, "base", &M::base)};
};

template <>
struct Description<pb::env_v1::ResetRequest> {
  using M = pb::env_v1::ResetRequest;
  static constexpr std::string_view name = "ResetRequest";
  static constexpr auto fields = std::tuple{
      field(1, "seeds", &M::seeds),
      field(2, "options", &M::options),
      field(3, "timeout_ms", &M::timeout_ms),
      field(4, "env_indices", &M::env_indices),
      field(5, "episode_ids", &M::episode_ids),
  };
};

template <>
struct Description<pb::env_v1::StepRequest> {
  using M = pb::env_v1::StepRequest;
  static constexpr std::string_view name = "StepRequest";
  static constexpr auto fields = std::tuple{
      field(1, "action", &M::action),
      field(2, "timeout_ms", &M::timeout_ms),
      field(3, "env_indices", &M::env_indices),
      field(4, "episode_ids", &M::episode_ids),
  };
};

template <>
struct Description<pb::env_v1::RenderRequest> {
  using M = pb::env_v1::RenderRequest;
  static constexpr std::string_view name = "RenderRequest";
  static constexpr auto fields =
      std::tuple{field(1, "env_indices", &M::env_indices), field(2, "timeout_ms", &M::timeout_ms)};
};

template <>
struct Description<pb::env_v1::CloseEnvsRequest> {
  using M = pb::env_v1::CloseEnvsRequest;
  static constexpr std::string_view name = "CloseEnvsRequest";
  static constexpr auto fields = std::tuple{field(1, "reason", &M::reason)};
};

template <>
struct Description<pb::env_v1::ConfigureEnvRequest> {
  using M = pb::env_v1::ConfigureEnvRequest;
  static constexpr std::string_view name = "ConfigureEnvRequest";
  static constexpr auto fields =
      std::tuple{field(1, "selected_workflow_edition", &M::selected_workflow_edition)};
};

template <>
struct Description<pb::env_v1::EpisodeMetadata> {
  using M = pb::env_v1::EpisodeMetadata;
  static constexpr std::string_view name = "EpisodeMetadata";
  static constexpr auto fields = std::tuple{
      field(1, "episode_id", &M::episode_id),
      field(2, "seed", &M::seed),
      field(3, "env_index", &M::env_index),
      field(4, "step_count", &M::step_count),
      field(5, "cumulative_reward", &M::cumulative_reward),
      field(6, "terminated", &M::terminated),
      field(7, "truncated", &M::truncated),
      field(8, "start_timestamp_ns", &M::start_timestamp_ns),
      field(9, "end_timestamp_ns", &M::end_timestamp_ns),
      field(10, "final_info", &M::final_info),
  };
};

template <>
struct Description<pb::env_v1::ResetResponse> {
  using M = pb::env_v1::ResetResponse;
  static constexpr std::string_view name = "ResetResponse";
  static constexpr auto fields =
      std::tuple{field(1, "observation", &M::observation), field(2, "infos", &M::infos)};
};

template <>
struct Description<pb::env_v1::StepResponse> {
  using M = pb::env_v1::StepResponse;
  static constexpr std::string_view name = "StepResponse";
  static constexpr auto fields = std::tuple{
      field(1, "observation", &M::observation),
      field(2, "rewards", &M::rewards),
      field(3, "terminated_mask", &M::terminated_mask),
      field(4, "truncated_mask", &M::truncated_mask),
      field(5, "infos", &M::infos),
      field(6, "completed_episodes", &M::completed_episodes),
      field(7, "env_indices", &M::env_indices),
  };
};

template <>
struct Description<pb::env_v1::RenderResponse> {
  using M = pb::env_v1::RenderResponse;
  static constexpr std::string_view name = "RenderResponse";
  static constexpr auto fields =
      std::tuple{field(1, "frame", &M::frame), field(2, "format", &M::format)};
};

template <>
struct Description<pb::env_v1::CloseEnvsResponse> {
  using M = pb::env_v1::CloseEnvsResponse;
  static constexpr std::string_view name = "CloseEnvsResponse";
  static constexpr auto fields = std::tuple{field(1, "final_episodes", &M::final_episodes)};
};

template <>
struct Description<pb::env_v1::ConfigureEnvResponse> {
  static constexpr std::string_view name = "ConfigureEnvResponse";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Description<pb::env_v1::EnvError> {
  using M = pb::env_v1::EnvError;
  static constexpr std::string_view name = "EnvError";
  static constexpr auto fields = std::tuple{
      field(1, "code", &M::code),
      field(2, "message", &M::message),
      field(3, "is_recoverable", &M::is_recoverable),
      field(4, "debug_info", &M::debug_info),
      field(5, "interrupted_episodes", &M::interrupted_episodes),
  };
};

// Both Join messages write the oneof first, at the place of its lowest arm, whichever arm is
// set: an error reply therefore begins with key 0x52, before the request id.
template <>
struct Description<pb::env_v1::JoinRequest> {
  using M = pb::env_v1::JoinRequest;
  static constexpr std::string_view name = "JoinRequest";
  static constexpr auto fields = std::tuple{
      oneof("kind", &M::kind,
            {{1, "reset"}, {2, "step"}, {3, "render"}, {4, "close"}, {6, "configure"}}),
      field(5, "request_id", &M::request_id),
  };
};

template <>
struct Description<pb::env_v1::JoinResponse> {
  using M = pb::env_v1::JoinResponse;
  static constexpr std::string_view name = "JoinResponse";
  static constexpr auto fields = std::tuple{
      oneof("kind", &M::kind,
            {{1, "reset"},
             {2, "step"},
             {3, "render"},
             {4, "close"},
             {7, "configure"},
             {10, "error"}}),
      field(5, "request_id", &M::request_id),
      field(6, "endpoint_total_ns", &M::endpoint_total_ns),
      field(11, "decode_ns", &M::decode_ns),
      field(12, "user_ns", &M::user_ns),
      field(13, "encode_ns", &M::encode_ns),
      field(14, "lane_skew_ns", &M::lane_skew_ns),
      field(15, "queue_ns", &M::queue_ns),
  };
};

}  // namespace tovrel::wire

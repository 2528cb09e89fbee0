// Wire messages of tovrel.model.v1: the handshake and shutdown envelopes and the Join
// stream's adapter, predict and close operations with their replies. Plain value types with
// deep copy and field-wise equality; any thread. Codec descriptions follow the structs.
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

namespace tovrel::pb::model_v1 {

// Open: any 32-bit number decodes and is kept; 1, 6 to 9 and 11 are not values.
enum class ModelErrorCode : std::int32_t {
  Unspecified = 0,
  InvalidRequest = 2,
  NotConfigured = 3,
  Busy = 4,
  Unsupported = 5,
  Internal = 10,
  Cancelled = 12,
  Closed = 13,
};

// ---- Envelopes of the core session messages ----

struct HandshakeRequest {
  std::optional<core_v1::HandshakeRequest> base;
  bool operator==(const HandshakeRequest&) const = default;
};

struct HandshakeResponse {
  std::optional<core_v1::HandshakeResponse> base;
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

// ---- Shared parts ----

// The session, environment and request an adapter operation belongs to.
struct AdapterContext {
  std::string session_id;
  std::string env_id;
  std::string request_id;
  bool operator==(const AdapterContext&) const = default;
};

struct EpisodeInfo {
  std::string episode_id;
  std::optional<std::int64_t> seed;
  bool operator==(const EpisodeInfo&) const = default;
};

// One earlier row of observations, with its own lanes' episodes; step is the producer's
// environment-step counter.
struct ObservationHistoryFrame {
  std::optional<spaces_v1::SpaceValue> observation;
  std::vector<EpisodeInfo> episode_info;
  std::int64_t step = 0;
  bool operator==(const ObservationHistoryFrame&) const = default;
};

struct ObservationHistoryNeeds {
  std::vector<std::string> keys;
  bool prunable = false;
  bool operator==(const ObservationHistoryNeeds&) const = default;
};

struct ModelError {
  ModelErrorCode code = ModelErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;
  std::string debug_info;
  bool operator==(const ModelError&) const = default;
};

// ---- Operations (arms of JoinRequest.kind) ----

// execution_horizon: actions the runtime executes per predict; delivers_history: whether
// predicts will carry observation history rows.
struct ResolveAdapterRequest {
  std::optional<AdapterContext> context;
  std::optional<core_v1::EnvSpec> env_spec;
  std::string selected_workflow_edition;
  std::uint32_t execution_horizon = 0;
  bool delivers_history = false;
  bool operator==(const ResolveAdapterRequest&) const = default;
};

// episode_info has one entry per lane of observation, in lane order.
struct PredictRequest {
  std::optional<AdapterContext> context;
  std::optional<spaces_v1::SpaceValue> observation;
  std::vector<EpisodeInfo> episode_info;
  std::vector<ObservationHistoryFrame> history;
  std::optional<std::int64_t> step;
  bool operator==(const PredictRequest&) const = default;
};

struct ReleaseAdapterRequest {
  std::optional<AdapterContext> context;
  std::string reason;
  bool operator==(const ReleaseAdapterRequest&) const = default;
};

struct CloseParticipantRequest {
  std::string reason;
  bool operator==(const CloseParticipantRequest&) const = default;
};

struct GroupedPredictRequest {
  std::vector<PredictRequest> groups;
  bool operator==(const GroupedPredictRequest&) const = default;
};

struct ResetAdapterRequest {
  std::optional<AdapterContext> context;
  std::vector<std::string> episode_ids;
  bool operator==(const ResetAdapterRequest&) const = default;
};

// ---- Replies (arms of JoinResponse.kind) ----

// native_chunk: actions the model produces per predict, unset when it declares none;
// history unset means the adapter needs no observation history.
struct ResolveAdapterResponse {
  std::optional<std::uint32_t> native_chunk;
  std::optional<ObservationHistoryNeeds> history;
  bool operator==(const ResolveAdapterResponse&) const = default;
};

// One action value per step of the returned chunk, in step order.
struct PredictResponse {
  std::optional<AdapterContext> context;
  std::vector<spaces_v1::SpaceValue> actions;
  bool operator==(const PredictResponse&) const = default;
};

struct ReleaseAdapterResponse {
  bool operator==(const ReleaseAdapterResponse&) const = default;
};

struct CloseParticipantResponse {
  bool operator==(const CloseParticipantResponse&) const = default;
};

struct ResetAdapterResponse {
  bool operator==(const ResetAdapterResponse&) const = default;
};

struct GroupedPredictResult {
  // Arms: response (1), error (2).
  std::variant<std::monostate, PredictResponse, ModelError> outcome;
  bool operator==(const GroupedPredictResult&) const = default;
};

struct GroupedPredictResponse {
  std::vector<GroupedPredictResult> results;
  bool operator==(const GroupedPredictResponse&) const = default;
};

// ---- The Join stream ----

struct JoinRequest {
  // Arms: resolve_adapter (1), predict (2), release_adapter (3), close (4),
  // grouped_predict (6), reset_adapter (7).
  std::variant<std::monostate, ResolveAdapterRequest, PredictRequest, ReleaseAdapterRequest,
               CloseParticipantRequest, GroupedPredictRequest, ResetAdapterRequest>
      kind;
  std::string request_id;
  bool operator==(const JoinRequest&) const = default;
};

// The _ns figures are nanoseconds measured by the endpoint; in_flight, held_episodes and
// held_state_bytes describe its load and retained state. Each is unset when not reported.
struct JoinResponse {
  // Arms: resolve_adapter (1), predict (2), release_adapter (3), close (4),
  // grouped_predict (7), reset_adapter (8), error (10).
  std::variant<std::monostate, ResolveAdapterResponse, PredictResponse, ReleaseAdapterResponse,
               CloseParticipantResponse, GroupedPredictResponse, ResetAdapterResponse, ModelError>
      kind;
  std::string request_id;
  std::optional<std::uint64_t> endpoint_total_ns;
  std::optional<std::uint64_t> decode_ns;
  std::optional<std::uint64_t> user_ns;
  std::optional<std::uint64_t> encode_ns;
  std::optional<std::uint64_t> queue_ns;
  std::optional<std::uint32_t> in_flight;
  std::optional<std::uint64_t> adapter_ns;
  std::optional<std::uint32_t> held_episodes;
  std::optional<std::uint64_t> held_state_bytes;
  bool operator==(const JoinResponse&) const = default;
};

using JoinResponseKind = decltype(JoinResponse::kind);

// ---- Diagnostic rendering for logs ----
// The message name, then each field with its value in declaration order; an optional field
// shows as Some(value) or None, a oneof as its member's name around the value, and a code
// as its name or, outside the table, the bare number.

// "Unspecified", "InvalidRequest", ...; empty for a number that is not a value.
[[nodiscard]] std::string_view printed_name(ModelErrorCode code) noexcept;

[[nodiscard]] std::string to_debug_string(const ModelError& message);
[[nodiscard]] std::string to_debug_string(const ResolveAdapterResponse& message);
[[nodiscard]] std::string to_debug_string(const PredictResponse& message);
[[nodiscard]] std::string to_debug_string(const GroupedPredictResponse& message);
[[nodiscard]] std::string to_debug_string(const GroupedPredictResult& message);
// A set kind renders as "ResolveAdapter(...)", "Predict(...)", "ReleaseAdapter(...)",
// "Close(...)", "GroupedPredict(...)", "ResetAdapter(...)" or "Error(...)"; unset as "None".
[[nodiscard]] std::string to_debug_string(const JoinResponseKind& kind);

}  // namespace tovrel::pb::model_v1

namespace tovrel::wire {

template <>
struct Description<pb::model_v1::HandshakeRequest> {
  using M = pb::model_v1::HandshakeRequest;
  static constexpr std::string_view name = "HandshakeRequest";
  static constexpr auto fields = std::tuple{field(1, "base", &M::base)};
};

template <>
struct Description<pb::model_v1::HandshakeResponse> {
  using M = pb::model_v1::HandshakeResponse;
  static constexpr std::string_view name = "HandshakeResponse";
  static constexpr auto fields = std::tuple{field(1, "base", &M::base)};
};

template <>
struct Description<pb::model_v1::ShutdownRequest> {
  using M = pb::model_v1::ShutdownRequest;
  static constexpr std::string_view name = "ShutdownRequest";
  static constexpr auto fields = std::tuple{field(1, "base", &M::base)};
};

template <>
struct Description<pb::model_v1::ShutdownResponse> {
  using M = pb::model_v1::ShutdownResponse;
  static constexpr std::string_view name = "ShutdownResponse";
  static constexpr auto fields = std::tuple{field(1, "base", &M::base)};
};

template <>
struct Description<pb::model_v1::AdapterContext> {
  using M = pb::model_v1::AdapterContext;
  static constexpr std::string_view name = "AdapterContext";
  static constexpr auto fields = std::tuple{
      field(1, "session_id", &M::session_id),
      field(2, "env_id", &M::env_id),
      field(3, "request_id", &M::request_id),
  };
};

template <>
struct Description<pb::model_v1::EpisodeInfo> {
  using M = pb::model_v1::EpisodeInfo;
  static constexpr std::string_view name = "EpisodeInfo";
  static constexpr auto fields =
      std::tuple{field(1, "episode_id", &M::episode_id), field(2, "seed", &M::seed)};
};

template <>
struct Description<pb::model_v1::ObservationHistoryFrame> {
  using M = pb::model_v1::ObservationHistoryFrame;
  static constexpr std::string_view name = "ObservationHistoryFrame";
  static constexpr auto fields = std::tuple{
      field(1, "observation", &M::observation),
      field(2, "episode_info", &M::episode_info),
      field(3, "step", &M::step),
  };
};

template <>
struct Description<pb::model_v1::ObservationHistoryNeeds> {
  using M = pb::model_v1::ObservationHistoryNeeds;
  static constexpr std::string_view name = "ObservationHistoryNeeds";
  static constexpr auto fields =
      std::tuple{field(1, "keys", &M::keys), field(2, "prunable", &M::prunable)};
};

template <>
struct Description<pb::model_v1::ModelError> {
  using M = pb::model_v1::ModelError;
  static constexpr std::string_view name = "ModelError";
  static constexpr auto fields = std::tuple{
      field(1, "code", &M::code),
      field(2, "message", &M::message),
      field(3, "is_recoverable", &M::is_recoverable),
      field(4, "debug_info", &M::debug_info),
  };
};

template <>
struct Description<pb::model_v1::ResolveAdapterRequest> {
  using M = pb::model_v1::ResolveAdapterRequest;
  static constexpr std::string_view name = "ResolveAdapterRequest";
  static constexpr auto fields = std::tuple{
      field(1, "context", &M::context),
      field(2, "env_spec", &M::env_spec),
      field(3, "selected_workflow_edition", &M::selected_workflow_edition),
      field(4, "execution_horizon", &M::execution_horizon),
      field(5, "delivers_history", &M::delivers_history),
  };
};

template <>
struct Description<pb::model_v1::PredictRequest> {
  using M = pb::model_v1::PredictRequest;
  static constexpr std::string_view name = "PredictRequest";
  static constexpr auto fields = std::tuple{
      field(1, "context", &M::context),
      field(2, "observation", &M::observation),
      field(3, "episode_info", &M::episode_info),
      field(4, "history", &M::history),
      field(5, "step", &M::step),
  };
};

template <>
struct Description<pb::model_v1::ReleaseAdapterRequest> {
  using M = pb::model_v1::ReleaseAdapterRequest;
  static constexpr std::string_view name = "ReleaseAdapterRequest";
  static constexpr auto fields =
      std::tuple{field(1, "context", &M::context), field(2, "reason", &M::reason)};
};

template <>
struct Description<pb::model_v1::CloseParticipantRequest> {
  using M = pb::model_v1::CloseParticipantRequest;
  static constexpr std::string_view name = "CloseParticipantRequest";
  static constexpr auto fields = std::tuple{field(1, "reason", &M::reason)};
};

template <>
struct Description<pb::model_v1::GroupedPredictRequest> {
  using M = pb::model_v1::GroupedPredictRequest;
  static constexpr std::string_view name = "GroupedPredictRequest";
  static constexpr auto fields = std::tuple{field(1, "groups", &M::groups)};
};

template <>
struct Description<pb::model_v1::ResetAdapterRequest> {
  using M = pb::model_v1::ResetAdapterRequest;
  static constexpr std::string_view name = "ResetAdapterRequest";
  static constexpr auto fields =
      std::tuple{field(1, "context", &M::context), field(2, "episode_ids", &M::episode_ids)};
};

template <>
struct Description<pb::model_v1::ResolveAdapterResponse> {
  using M = pb::model_v1::ResolveAdapterResponse;
  static constexpr std::string_view name = "ResolveAdapterResponse";
  static constexpr auto fields =
      std::tuple{field(1, "native_chunk", &M::native_chunk), field(2, "history", &M::history)};
};

template <>
struct Description<pb::model_v1::PredictResponse> {
  using M = pb::model_v1::PredictResponse;
  static constexpr std::string_view name = "PredictResponse";
  static constexpr auto fields =
      std::tuple{field(1, "context", &M::context), field(2, "actions", &M::actions)};
};

template <>
struct Description<pb::model_v1::ReleaseAdapterResponse> {
  static constexpr std::string_view name = "ReleaseAdapterResponse";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Description<pb::model_v1::CloseParticipantResponse> {
  static constexpr std::string_view name = "CloseParticipantResponse";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Description<pb::model_v1::ResetAdapterResponse> {
  static constexpr std::string_view name = "ResetAdapterResponse";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Description<pb::model_v1::GroupedPredictResult> {
  using M = pb::model_v1::GroupedPredictResult;
  static constexpr std::string_view name = "GroupedPredictResult";
  static constexpr auto fields =
      std::tuple{oneof("outcome", &M::outcome, {{1, "response"}, {2, "error"}})};
};

template <>
struct Description<pb::model_v1::GroupedPredictResponse> {
  using M = pb::model_v1::GroupedPredictResponse;
  static constexpr std::string_view name = "GroupedPredictResponse";
  static constexpr auto fields = std::tuple{field(1, "results", &M::results)};
};

// Both Join messages write the oneof first, at the place of its lowest arm, whichever arm is
// set, then request_id and the figures in ascending number.
template <>
struct Description<pb::model_v1::JoinRequest> {
  using M = pb::model_v1::JoinRequest;
  static constexpr std::string_view name = "JoinRequest";
  static constexpr auto fields = std::tuple{
      oneof("kind", &M::kind,
            {{1, "resolve_adapter"},
             {2, "predict"},
             {3, "release_adapter"},
             {4, "close"},
             {6, "grouped_predict"},
             {7, "reset_adapter"}}),
      field(5, "request_id", &M::request_id),
  };
};

template <>
struct Description<pb::model_v1::JoinResponse> {
  using M = pb::model_v1::JoinResponse;
  static constexpr std::string_view name = "JoinResponse";
  static constexpr auto fields = std::tuple{
      oneof("kind", &M::kind,
            {{1, "resolve_adapter"},
             {2, "predict"},
             {3, "release_adapter"},
             {4, "close"},
             {7, "grouped_predict"},
             {8, "reset_adapter"},
             {10, "error"}}),
      field(5, "request_id", &M::request_id),
      field(6, "endpoint_total_ns", &M::endpoint_total_ns),
      field(11, "decode_ns", &M::decode_ns),
      field(12, "user_ns", &M::user_ns),
      field(13, "encode_ns", &M::encode_ns),
      field(14, "queue_ns", &M::queue_ns),
      field(15, "in_flight", &M::in_flight),
      field(16, "adapter_ns", &M::adapter_ns),
      field(17, "held_episodes", &M::held_episodes),
      field(18, "held_state_bytes", &M::held_state_bytes),
  };
};

}  // namespace tovrel::wire

// `ModelClient`: the client of one ModelService endpoint. One channel (TCP only), the token,
// what the server announced at Handshake, one Join stream (a `ClientSession` of the stream
// core, with its table of waiting replies) and one request-id counter ("model-grpc-req-<n>").
// `round_trip` writes its request from the calling thread and waits only for its own reply,
// which the thread driving the client queue decodes and hands over; responses are matched by
// id, never by order. The stream ends from this side when the last copy of the client goes
// (its writes end); a round trip started after the stream ended fails at once with
// "connection closed". Copies share one connection; operations complete on the caller's
// executor.
#pragma once

#include <grpcpp/channel.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/client/client.hpp"
#include "grpc/errors/grpc_error.hpp"
#include "grpc/pending/access_token.hpp"
#include "grpc/pending/pending_requests.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/wire/messages/model_v1.hpp"
#include "runtime/async/deadline.hpp"

namespace tovrel::grpc_layer {

inline constexpr std::string_view model_client_component = "tovrel-model";
inline constexpr std::string_view model_handshake_method = "/tovrel.model.v1.ModelService/Handshake";
inline constexpr std::string_view model_join_method = "/tovrel.model.v1.ModelService/Join";
inline constexpr std::string_view model_client_log_target = "tovrel_grpc::model::client";
inline constexpr std::string_view model_stream_log_target = "tovrel_grpc::model::stream";

struct ModelJoinStream {
  using Response = pb::model_v1::JoinResponse;
  using Failure = GrpcError;
  static std::string_view request_id(const Response& response) { return response.request_id; }
  static std::string_view kind_name(const Response& response);
  static constexpr std::string_view log_target = model_stream_log_target;
  static constexpr std::string_view discard_message = "discarding model response with no pending request id";
};

using ModelPendingRequests = PendingRequests<ModelJoinStream>;
using ModelJoinSession = ClientSession<ModelJoinStream>;

// The timing and load fields of one model reply; each absent when the server sent none.
struct ModelTimings {
  std::optional<std::uint64_t> endpoint_total_ns;
  std::optional<std::uint64_t> decode_ns;
  std::optional<std::uint64_t> user_ns;
  std::optional<std::uint64_t> encode_ns;
  std::optional<std::uint64_t> queue_ns;
  std::optional<std::uint32_t> in_flight;
  std::optional<std::uint64_t> adapter_ns;
  std::optional<std::uint32_t> held_episodes;
  std::optional<std::uint64_t> held_state_bytes;

  static ModelTimings from_reply(const pb::model_v1::JoinResponse& reply);
  friend bool operator==(const ModelTimings&, const ModelTimings&) = default;
};

// "resolve_adapter", "predict", "release_adapter", "close", "grouped_predict",
// "reset_adapter", or "empty" when no arm is set.
std::string_view model_request_kind_name(const pb::model_v1::JoinRequest& request);

// "tcp://host:port" from a bare "host:port" or one behind "tcp://" or "http://", trimmed of
// white space. Unix sockets, "https://" and other schemes, a missing host or port and a bad
// port are refused as invalid addresses.
std::expected<std::string, GrpcError> normalize_model_endpoint(std::string_view text);

class ModelClient {
 public:
  // Normalises the endpoint and connects the channel (10 s at most); no Handshake yet.
  // `attempts` hears of the failed connection attempts.
  static asio::awaitable<std::expected<ModelClient, GrpcError>> connect(std::string endpoint, AccessToken token,
                                                                        std::shared_ptr<ConnectAttempts> attempts = nullptr);

  // Handshake, then opens the Join stream. Does nothing on a client that has done it.
  asio::awaitable<std::expected<void, GrpcError>> handshake() const;

  // Sends `request` (its id set by the caller) and waits for the reply with the same id,
  // whatever its arm. An id still waiting is refused with a protocol error. At `deadline` the
  // wait ends with a time-out error and the request is dropped where it stands; its id stays in
  // flight (a request under it is refused) until its reply comes and is dropped, or the stream
  // ends.
  asio::awaitable<std::expected<pb::model_v1::JoinResponse, GrpcError>> round_trip(
      pb::model_v1::JoinRequest request, std::optional<async::Deadline> deadline = std::nullopt) const;

  // "model-grpc-req-<n>", n counting from 1 per client.
  std::string next_request_id() const;
  std::vector<std::string> offered_workflow_editions() const;
  const std::map<std::string, std::string>& server_capabilities() const;
  bool handshaken() const;

  // The timings of the last reply a round trip received; a convenience under a lock.
  ModelTimings last_timings() const;
  void record_timings(const pb::model_v1::JoinResponse& reply) const;

  const std::string& endpoint() const;

  struct Shared;
  explicit ModelClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovrel::grpc_layer

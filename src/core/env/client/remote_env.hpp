// `RemoteEnv`: an environment of the core whose lanes run behind an EnvService endpoint,
// reached over one `EnvClient` connection (with an access token when the endpoint wants one). It treats every endpoint as
// a vector of `num_envs` lanes (one type for the scalar and the vectorized Python clients),
// checks every reply against that count, and keeps one episode id per lane which it sends
// with each step and reset. Operations return `CoreError`s and each result carries the
// timings of its own reply. One operation at a time per object: step and reset change the
// episode ids without a lock, and the object must outlive the operation it runs. The spaces
// are shared read-only handles that any thread may keep.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/env/episode_record.hpp"
#include "grpc/env/client/env_client.hpp"
#include "grpc/errors/core_error.hpp"
#include "grpc/errors/session_endpoint.hpp"
#include "grpc/pending/access_token.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "grpc/wire/convert/metadata.hpp"
#include "grpc/wire/shared_bytes.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::core {

using grpc_layer::CoreError;
using grpc_layer::RequestTimings;

struct RemoteStepOutcome {
  std::vector<ValueTree> observations;  // one per lane
  std::vector<double> rewards;
  std::vector<bool> terminated;  // a non-zero mask byte is true
  std::vector<bool> truncated;
  std::optional<Metadata> infos;
  std::vector<EpisodeRecord> completed_episodes;  // in reply order
  std::vector<std::string> episode_ids;           // the ids this step sent, one per lane
  RequestTimings timings;
};

struct RemoteResetOutcome {
  // One per lane; for a reset that names lanes, one per named lane in the order named.
  std::vector<ValueTree> observations;
  std::optional<Metadata> infos;
  std::vector<std::string> episode_ids;  // every lane's id after this reset
  RequestTimings timings;
};

struct RemoteShutdownOutcome {
  bool accepted = false;
  std::string message;  // the server's text, unchanged (escape it before logging)
};

// Lane counts a remote environment accepts: as many as one reply may carry.
inline constexpr std::uint64_t max_remote_lanes = std::uint64_t{1} << 20;

class RemoteEnv {
 public:
  // Connects to `endpoint`, handshakes and checks the contract. Nothing survives a failure.
  // No time limit: bound the wait from outside when needed. `token` goes with every call
  // (empty: none is sent).
  static asio::awaitable<std::expected<RemoteEnv, CoreError>> connect(grpc_layer::SessionEndpoint endpoint,
                                                                      grpc_layer::AccessToken token = {});

  // Not connected: every operation fails with "not connected" and sends nothing.
  RemoteEnv() = default;
  // Moves only: a copy would share the connection but not the episode ids.
  RemoteEnv(RemoteEnv&&) = default;
  RemoteEnv& operator=(RemoteEnv&&) = default;
  RemoteEnv(const RemoteEnv&) = delete;
  RemoteEnv& operator=(const RemoteEnv&) = delete;

  // One action per lane, in lane order. Under NEXT_STEP a lane whose episode completed gets a
  // fresh id for its next step; a failed step leaves the ids as they were. timeout_ms <= 0:
  // no deadline.
  asio::awaitable<std::expected<RemoteStepOutcome, CoreError>> step(std::vector<ValueTree> actions,
                                                                     std::int64_t timeout_ms);
  // Empty `env_indices`: every lane. The named lanes (or all) get fresh ids before the request
  // goes out, and keep them whatever happens afterwards.
  asio::awaitable<std::expected<RemoteResetOutcome, CoreError>> reset(std::vector<std::int64_t> seeds,
                                                                      std::optional<Metadata> options,
                                                                      std::vector<std::int32_t> env_indices,
                                                                      std::int64_t timeout_ms);
  // A PNG (or unspecified-format) frame, or none; frames of other formats are dropped.
  asio::awaitable<std::expected<std::optional<wire::ByteVector>, CoreError>> render(
      std::optional<std::int64_t> env_index, std::int64_t timeout_ms);
  // Ends the session; the server completes the open episodes and returns them. The
  // connection is closed afterwards (at once when no request was ever sent).
  asio::awaitable<std::expected<std::vector<EpisodeRecord>, CoreError>> close();
  // Asks the server to stop serving. An accepted shutdown closes this connection.
  asio::awaitable<std::expected<RemoteShutdownOutcome, CoreError>> shutdown(std::string reason);
  // Gives the session up locally, sending nothing: the Join stream handle is dropped and the
  // connection is closed for good, so every later operation fails with "not connected". For
  // a close that timed out behind a request the server is still working on.
  void detach_session() const { client_.close_stream(); }

  const EnvContract& contract() const { return contract_; }
  const std::shared_ptr<const SpaceSpec>& observation_space() const { return observation_space_; }
  const std::shared_ptr<const SpaceSpec>& action_space() const { return action_space_; }
  // The contract's lane count with 0 read as 1.
  std::uint64_t num_envs() const { return num_envs_; }
  const std::vector<std::string>& offered_workflow_editions() const { return offered_workflow_editions_; }
  // This connection's own identity, fixed for the object's life.
  const std::string& env_id() const { return env_id_; }
  const std::vector<std::string>& episode_ids() const { return episode_ids_; }
  const grpc_layer::EnvClient& client() const { return client_; }
  const std::string& address() const { return client_.address(); }

 private:
  grpc_layer::EnvClient client_;
  grpc_layer::AccessToken token_;  // for the unary Shutdown; Join calls carry the client's copy
  EnvContract contract_;
  std::vector<std::string> offered_workflow_editions_;
  std::string env_id_;
  std::vector<std::string> episode_ids_;
  std::shared_ptr<const SpaceSpec> observation_space_;
  std::shared_ptr<const SpaceSpec> action_space_;
  std::uint64_t num_envs_ = 0;
};

// The vectorized client's environment is the same type: every endpoint is a vector of lanes.
using RemoteVectorEnv = RemoteEnv;

// The wire form of a caller's time-out: non-positive values mean no deadline (0).
std::uint64_t wire_timeout_ms(std::int64_t timeout_ms) noexcept;

}  // namespace tovrel::core

// `RemoteEnv`: the client session of one EnvService endpoint, the one type between the Python
// environment clients and the Join stream. It connects and handshakes its `EnvClient` (with
// an access token when the endpoint wants one), treats every endpoint as a vector of
// `num_envs` lanes (one type for the scalar and the vectorized clients), checks each reply
// against that count and keeps one episode id per lane, sent with each step and reset. Reply
// arms and error replies are sorted out by the `EnvClient`; failures reach callers as
// `CoreError`s, and each result carries the timings of its own reply.
// A `RemoteEnv` is a handle onto its session: a running operation holds the session, so an
// operation its caller gave up runs to its end (its reply still moves the episode ids), and
// operations take turns in the order they were started, on any executor. A session closed for
// good answers at once, without waiting its turn. The spaces are shared read-only handles
// that any thread may keep; read `episode_ids` only while no operation runs.
#pragma once

#include <chrono>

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
#include "runtime/async/async_mutex.hpp"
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
  // No time limit beyond the channel's connect time-out: bound the wait from outside when
  // needed, and pass that bound as `bounded_connect` too, so the connection attempt itself
  // ends (its socket closed) once the caller stops waiting. `token` goes with every call
  // (empty: none is sent). `attempts` hears of the failed connection attempts.
  static asio::awaitable<std::expected<RemoteEnv, CoreError>> connect(
      grpc_layer::SessionEndpoint endpoint, grpc_layer::AccessToken token = {},
      std::optional<std::chrono::milliseconds> bounded_connect = std::nullopt,
      std::shared_ptr<grpc_layer::ConnectAttempts> attempts = nullptr);

  // Not connected: every operation fails with "not connected" and sends nothing.
  RemoteEnv();
  // Moves only: the episode ids belong to one holder. A moved-from handle may only be
  // assigned or destroyed.
  RemoteEnv(RemoteEnv&&) noexcept = default;
  RemoteEnv& operator=(RemoteEnv&&) noexcept = default;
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
  // connection is closed afterwards (at once when no request was ever sent), and the server has
  // let the session go by the time this returns.
  asio::awaitable<std::expected<std::vector<EpisodeRecord>, CoreError>> close();
  // Asks the server to stop serving. An accepted shutdown closes this connection.
  asio::awaitable<std::expected<RemoteShutdownOutcome, CoreError>> shutdown(std::string reason);
  // Gives the session up locally, sending nothing and without waiting its turn: the Join
  // stream handle is dropped and the connection is closed for good, so every later operation
  // fails with "not connected". For a close that timed out behind a request the server is
  // still working on.
  void detach_session() const { session_->client.close_stream(); }

  const EnvContract& contract() const { return session_->contract; }
  const std::shared_ptr<const SpaceSpec>& observation_space() const { return session_->observation_space; }
  const std::shared_ptr<const SpaceSpec>& action_space() const { return session_->action_space; }
  // The contract's lane count with 0 read as 1.
  std::uint64_t num_envs() const { return session_->num_envs; }
  const std::vector<std::string>& offered_workflow_editions() const { return session_->offered_workflow_editions; }
  // This connection's own identity, fixed for the object's life.
  const std::string& env_id() const { return session_->env_id; }
  const std::vector<std::string>& episode_ids() const { return session_->episode_ids; }
  const grpc_layer::EnvClient& client() const { return session_->client; }
  const std::string& address() const { return session_->client.address(); }

 private:
  // What a handle shares with the operations it started.
  struct Session {
    grpc_layer::EnvClient client;
    EnvContract contract;
    std::vector<std::string> offered_workflow_editions;
    std::string env_id;
    std::vector<std::string> episode_ids;
    std::shared_ptr<const SpaceSpec> observation_space;
    std::shared_ptr<const SpaceSpec> action_space;
    std::uint64_t num_envs = 0;
    async::AsyncMutex turns;
  };

  explicit RemoteEnv(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  static asio::awaitable<std::expected<RemoteStepOutcome, CoreError>> run_step(std::shared_ptr<Session> session,
                                                                               std::vector<ValueTree> actions,
                                                                               std::int64_t timeout_ms);
  static asio::awaitable<std::expected<RemoteResetOutcome, CoreError>> run_reset(
      std::shared_ptr<Session> session, std::vector<std::int64_t> seeds, std::optional<Metadata> options,
      std::vector<std::int32_t> env_indices, std::int64_t timeout_ms);
  static asio::awaitable<std::expected<std::optional<wire::ByteVector>, CoreError>> run_render(
      std::shared_ptr<Session> session, std::optional<std::int64_t> env_index, std::int64_t timeout_ms);
  static asio::awaitable<std::expected<std::vector<EpisodeRecord>, CoreError>> run_close(
      std::shared_ptr<Session> session);
  static asio::awaitable<std::expected<RemoteShutdownOutcome, CoreError>> run_shutdown(std::shared_ptr<Session> session,
                                                                                       std::string reason);

  std::shared_ptr<Session> session_;
};

// The vectorized client's environment is the same type: every endpoint is a vector of lanes.
using RemoteVectorEnv = RemoteEnv;

// The wire form of a caller's time-out: non-positive values mean no deadline (0).
std::uint64_t wire_timeout_ms(std::int64_t timeout_ms) noexcept;

}  // namespace tovrel::core

// EnvServer::handle_request and its per-kind steps: one Join request in, exactly one reply
// out, every failure an error reply. Events carry the request's span, which is opened only
// around each event: a span lives on one thread, and the handling may change threads at
// every wait. Every awaitable is made before its co_await: g++ 12 may destroy the
// non-trivial temporaries of a co_await expression (by-value arguments included) twice.
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "base/elapsed_time.hpp"
#include "base/log.hpp"
#include "grpc/env/errors/env_error_mapping.hpp"
#include "grpc/env/server/env_server.hpp"
#include "grpc/env/server/detail/handler_failures.hpp"
#include "grpc/env/server/detail/reply_checks.hpp"
#include "grpc/env/server/detail/run_with_deadline.hpp"
#include "grpc/protocol/workflow_edition.hpp"

namespace tovrel::grpc_layer {
namespace {

using namespace pb::env_v1;

// Target under which every event of a request handling is logged, at whichever level it uses.
constexpr std::string_view log_target = "tovrel_grpc::env::server";

// Names a request by its variant arm, for the request_kind field of every event of its handling;
// each name is a string literal, so the view held in RequestContext never dangles.
std::string_view request_kind_name(const JoinRequest& request) {
  struct Name {
    std::string_view operator()(const std::monostate&) const { return "empty"; }
    std::string_view operator()(const ResetRequest&) const { return "reset"; }
    std::string_view operator()(const StepRequest&) const { return "step"; }
    std::string_view operator()(const RenderRequest&) const { return "render"; }
    std::string_view operator()(const CloseEnvsRequest&) const { return "close"; }
    std::string_view operator()(const ConfigureEnvRequest&) const { return "configure"; }
  };
  return std::visit(Name{}, request.kind);
}

// Names the reply's arm for the final debug event; the EnvError arm reads as "error" whatever
// failure produced it.
std::string_view response_kind_name(const JoinResponseKind& kind) {
  struct Name {
    std::string_view operator()(const std::monostate&) const { return "none"; }
    std::string_view operator()(const ResetResponse&) const { return "reset_ok"; }
    std::string_view operator()(const StepResponse&) const { return "step_ok"; }
    std::string_view operator()(const RenderResponse&) const { return "render_ok"; }
    std::string_view operator()(const CloseEnvsResponse&) const { return "close_ok"; }
    std::string_view operator()(const ConfigureEnvResponse&) const { return "configure_ok"; }
    std::string_view operator()(const EnvError&) const { return "error"; }
  };
  return std::visit(Name{}, kind);
}

// What one handling needs besides its request: the server's shared parts and its span.
struct RequestContext {
  // Copied into each keeping_endpoint frame as well, so a deadline-abandoned operation still has
  // its endpoint.
  std::shared_ptr<const grpc_layer::EnvEndpoint> endpoint;
  // Its mutex guards tracker; reset, step and close each take it only after the endpoint call has
  // returned.
  std::shared_ptr<SharedEpisodes> episodes;
  std::string request_id;  // escaped for the log
  std::string_view request_kind;
  // Stays all zero unless an endpoint reset, step or render succeeds; handle_request then reads it
  // for the reply's stage fields.
  grpc_layer::EndpointTimings timings;
  // Passed on as run_with_deadline's starter; null means the operation is spawned on the caller's
  // executor with a timer deadline.
  InlineTasks* operations = nullptr;  // starts deadline-bounded operations on this thread

  void log(log::Level level, std::string_view message, std::initializer_list<log::Field> fields = {}) const {
    // Checked first so a disabled level neither opens the span nor builds it.
    if (!log::enabled(log_target, level)) return;
    log::Span span("tovrel.grpc.server.handle_request",
                   {log::field("request_id", request_id), log::field("request_kind", request_kind)});
    log::emit(log_target, level, message, fields);
  }
};

// Resumes the search just past each inserted text, so a replacement that contains `from` is not
// rescanned: "partial reset list" becomes "subset step list" after one replacement.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Keeps the endpoint alive for as long as its operation runs, also an operation that is
// left behind when its session goes away.
template <typename Reply>
asio::awaitable<grpc_layer::EndpointResult<Reply>> keeping_endpoint(std::shared_ptr<const grpc_layer::EnvEndpoint> endpoint,
                                                              asio::awaitable<grpc_layer::EndpointResult<Reply>> operation) {
  // The endpoint pointer is a by-value coroutine parameter, so it lives in the frame until the
  // operation's result has been taken.
  co_return co_await std::move(operation);
}

// Turns a failure into the EnvError arm of the reply.
JoinResponseKind error_arm(const EnvFailure& failure) { return env_error_from_failure(failure); }

// A failed request: logged with the failure's text, answered with its error reply.
JoinResponseKind failed(const RequestContext& context, std::string_view message, const EnvFailure& failure) {
  // The error event carries the failure's text; the reply carries its mapped error.
  context.log(log::Level::error, message, {log::field("error", failure.to_string())});
  return error_arm(failure);
}

asio::awaitable<JoinResponseKind> handle_reset(ResetRequest request, RequestContext& context) {
  const std::uint32_t num_envs = context.endpoint->num_envs();
  const bool lanes_named = !request.env_indices.empty();
  // Lanes, seeds, ids and timeout are copied out because the request itself is moved into the
  // endpoint call, while the tracker update afterwards still needs them.
  const std::vector<std::uint32_t> env_indices = request.env_indices;
  const std::vector<std::int64_t> seeds = request.seeds;
  const std::vector<std::string> episode_ids = request.episode_ids;
  const std::uint64_t timeout_ms = request.timeout_ms;

  // Rejected before the endpoint is called, so a bad lane list reaches neither the environment nor
  // the tracker.
  if (auto problem = check_partial_reset(lanes_named, env_indices, seeds, episode_ids, num_envs)) {
    co_return failed(context, "env reset failed", env_failure(EnvErrorCode::InvalidAction, std::move(*problem), true));
  }
  auto operation = keeping_endpoint(context.endpoint, context.endpoint->reset(std::move(request)));
  auto deadline = run_with_deadline<ResetResponse>(std::move(operation), "env.reset", timeout_ms, context.operations);
  auto result = co_await std::move(deadline);
  // A failed or timed-out reset leaves every lane's episode in the tracker as it was.
  if (!result) co_return failed(context, "env reset failed", result.error());

  context.timings = result->timings;
  // Named lanes in request order, or every lane; position pairs each lane with its seed and id.
  const std::vector<std::uint32_t> lanes = stepped_lanes(env_indices, num_envs);
  {
    std::unique_lock lock(context.episodes->mutex);
    for (std::size_t position = 0; position < lanes.size(); ++position) {
      // Seeds and ids pair with lanes by position; with lanes {3, 5} and seeds {7}, lane 3 begins
      // with seed 7 and lane 5 with none, and a missing id is an empty string.
      std::optional<std::int64_t> seed;
      if (position < seeds.size()) seed = seeds[position];
      std::string id = position < episode_ids.size() ? episode_ids[position] : std::string();
      context.episodes->tracker.begin_episode(lanes[position], seed, std::move(id));
    }
    // The byte sums walk the whole observation and infos, so they are computed only when the debug
    // event will be emitted.
    if (log::enabled(log_target, log::Level::debug)) {
      context.log(log::Level::debug, "env reset completed",
                  {log::field("obs_bytes", space_value_payload_bytes(result->reply.observation)),
                   log::field("info_bytes", info_payload_bytes(result->reply.infos)),
                   log::field("episode_count", lanes.size())});
    }
  }
  co_return std::move(result->reply);
}

asio::awaitable<JoinResponseKind> handle_step(StepRequest request, bool supports_subset, RequestContext& context) {
  const std::uint32_t num_envs = context.endpoint->num_envs();
  const bool lanes_named = !request.env_indices.empty();
  const std::vector<std::uint32_t> env_indices = request.env_indices;
  const std::vector<std::string> episode_ids = request.episode_ids;
  const std::uint64_t timeout_ms = request.timeout_ms;
  // Read from the contract, fixed for the endpoint's lifetime; it makes the checks and the tracker
  // update treat a lane's autoreset observation as the start of its next episode.
  const bool next_step = context.endpoint->contract().autoreset_mode == AutoresetMode::NextStep;

  // Only an endpoint that steps lane subsets may receive named lanes; this is answered before any
  // range check or endpoint call.
  if (lanes_named && !supports_subset) {
    context.log(log::Level::error, "StepRequest.env_indices set but this env does not step lanes");
    co_return error_arm(env_failure(EnvErrorCode::Unsupported,
                                    "subset stepping (StepRequest.env_indices) is not supported by this environment",
                                    true));
  }
  // Reuses the reset lane check with no seeds or ids, so its wording is swapped to name a subset
  // step.
  if (auto problem = check_partial_reset(lanes_named, env_indices, {}, {}, num_envs)) {
    replace_all(*problem, "partial reset", "subset step");
    co_return failed(context, "env step failed", env_failure(EnvErrorCode::InvalidAction, std::move(*problem), true));
  }
  auto operation = keeping_endpoint(context.endpoint, context.endpoint->step(std::move(request)));
  auto deadline = run_with_deadline<StepResponse>(std::move(operation), "env.step", timeout_ms, context.operations);
  auto result = co_await std::move(deadline);
  if (!result) co_return failed(context, "env step failed", result.error());

  context.timings = result->timings;
  StepResponse& reply = result->reply;
  // The endpoint leaves env_indices unset; the server echoes the named lanes so the client can
  // match per-lane vectors to them.
  if (lanes_named) reply.env_indices = env_indices;
  const std::vector<std::uint32_t> lanes = stepped_lanes(env_indices, num_envs);
  // Held from validation through assembly so no other request's reset, step or close can change
  // the tracker between the check and the update it guards.
  std::unique_lock lock(context.episodes->mutex);
  EpisodeTracker& tracker = context.episodes->tracker;
  // A contract violation by the environment is answered as an error, and the tracker keeps its
  // state from before this step.
  if (auto valid = validate_step_result(reply, lanes, next_step, tracker); !valid) {
    context.log(log::Level::error, "env step contract violation", {log::field("error", valid.error().to_string())});
    co_return error_arm(valid.error());
  }
  assemble_step_response(reply, lanes, next_step, episode_ids, tracker);
  if (log::enabled(log_target, log::Level::trace)) {
    context.log(log::Level::trace, "env step completed",
                {log::field("obs_bytes", space_value_payload_bytes(reply.observation)),
                 log::field("info_bytes", info_payload_bytes(reply.infos)), log::field("lanes", lanes.size()),
                 log::field("completed_episodes", reply.completed_episodes.size())});
  }
  // Released once the tracker work and the trace event are done, before the reply is handed back.
  lock.unlock();
  co_return std::move(reply);
}

asio::awaitable<JoinResponseKind> handle_render(RenderRequest request, RequestContext& context) {
  const std::uint64_t timeout_ms = request.timeout_ms;
  // Render reads and writes no episode state, so it takes no lock and the reply goes back as the
  // endpoint made it.
  auto operation = keeping_endpoint(context.endpoint, context.endpoint->render(std::move(request)));
  auto deadline = run_with_deadline<RenderResponse>(std::move(operation), "env.render", timeout_ms, context.operations);
  auto outcome = co_await std::move(deadline);
  if (!outcome) co_return failed(context, "env render failed", outcome.error());
  context.timings = outcome->timings;
  if (log::enabled(log_target, log::Level::debug)) {
    // A render without a frame logs 0 bytes.
    const std::size_t frame_bytes = outcome->reply.frame ? outcome->reply.frame->size() : 0;
    context.log(log::Level::debug, "env render completed", {log::field("frame_bytes", frame_bytes)});
  }
  co_return std::move(outcome->reply);
}

// Does not call the endpoint: it only ends every open episode in the tracker and returns their
// records; endpoint close belongs to the server's owner.
asio::awaitable<JoinResponseKind> handle_close(RequestContext& context) {
  CloseEnvsResponse reply;
  {
    std::unique_lock lock(context.episodes->mutex);
    reply.final_episodes = context.episodes->tracker.close_all("client close");
  }
  co_return reply;
}

JoinResponseKind handle_configure(const ConfigureEnvRequest& request) {
  const std::string& edition = request.selected_workflow_edition;
  // An empty edition is accepted, as is any edition this build supports; anything else is refused
  // with both editions named.
  if (edition.empty() || is_supported_workflow_edition(edition)) return ConfigureEnvResponse{};
  return error_arm(env_failure(EnvErrorCode::InvalidAction,
                               "runtime pinned this env to workflow edition " + edition +
                                   ", which this env build does not implement (implements " +
                                   std::string(workflow_edition) + ")",
                               false));
}

}  // namespace

asio::awaitable<JoinResponse> EnvServer::handle_request(JoinRequest request, bool supports_subset,
                                                        InlineTasks* operations) const {
  // Taken before any check so endpoint_total_ns covers the whole handling: validation, the
  // endpoint wait, any draining past a deadline, and tracker work.
  const auto start = std::chrono::steady_clock::now();
  // The escaped id is copied out here, before request_id is moved into the reply on the next
  // lines.
  RequestContext context{endpoint(), episodes(), log::escape_for_log(request.request_id),
                         request_kind_name(request), {}, operations};
  JoinResponse response;
  response.request_id = std::move(request.request_id);

  if (auto* reset = std::get_if<ResetRequest>(&request.kind)) {
    auto handling = handle_reset(std::move(*reset), context);
    response.kind = co_await std::move(handling);
  } else if (auto* step = std::get_if<StepRequest>(&request.kind)) {
    auto handling = handle_step(std::move(*step), supports_subset, context);
    response.kind = co_await std::move(handling);
  } else if (auto* render = std::get_if<RenderRequest>(&request.kind)) {
    auto handling = handle_render(std::move(*render), context);
    response.kind = co_await std::move(handling);
  } else if (std::holds_alternative<CloseEnvsRequest>(request.kind)) {
    auto handling = handle_close(context);
    response.kind = co_await std::move(handling);
  } else if (const auto* configure = std::get_if<ConfigureEnvRequest>(&request.kind)) {
    // Configure never waits, so it is answered without a coroutine.
    response.kind = handle_configure(*configure);
  } else {
    // Both a request with no arm set and one whose arm this build does not decode land here.
    response.kind = error_arm(env_failure(
        EnvErrorCode::Unsupported,
        "empty or unrecognized Join request (a newer-edition arm this build does not implement?)", true));
  }

  // Only a successful endpoint call sets stage times, so every other reply carries the total alone.
  const grpc_layer::EndpointTimings& timings = context.timings;
  response.endpoint_total_ns = elapsed_ns(start);
  // Zero stage times are left unset rather than sent as 0, since 0 means not measured.
  if (timings.decode_ns != 0) response.decode_ns = timings.decode_ns;
  if (timings.user_ns != 0) response.user_ns = timings.user_ns;
  if (timings.encode_ns != 0) response.encode_ns = timings.encode_ns;
  if (timings.queue_ns != 0) response.queue_ns = timings.queue_ns;
  // Copied as it stands: the optional is absent unless a multi-lane fold saw a nonzero user time.
  response.lane_skew_ns = timings.lane_skew_ns;
  if (log::enabled(log_target, log::Level::debug)) {
    // The payload size is that of the whole reply as built, whichever arm it holds.
    context.log(log::Level::debug, "env join response prepared",
                {log::field("response_kind", response_kind_name(response.kind)),
                 log::field("payload_bytes", join_response_payload_bytes(response))});
  }
  co_return response;
}

}  // namespace tovrel::grpc_layer

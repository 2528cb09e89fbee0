#include "core/env/vector_endpoint.hpp"

#include <algorithm>
#include <limits>

#include "core/env/detail/endpoint_reply_checks.hpp"
#include "core/env/detail/stage_timing_split.hpp"
#include "grpc/wire/convert/metadata_convert.hpp"

namespace tovrel::core {

namespace {

using async::Clock;

std::int32_t lane_offset(std::uint32_t index) {
  constexpr auto largest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(std::min(index, largest));
}

}  // namespace

VectorEndpoint::VectorEndpoint(std::unique_ptr<VectorEnv> environment,
                               std::shared_ptr<const ConformanceChecker> checker)
    : contract_(environment->contract()),
      observation_space_(environment->observation_space().clone()),
      action_space_(environment->action_space().clone()),
      checker_(checker ? std::move(checker)
                       : std::make_shared<const ConformanceChecker>(ConformanceChecker::from_env())),
      num_envs_(environment->num_envs()),
      environment_(std::move(environment)) {}

asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::StepResponse>> VectorEndpoint::step(pb::env_v1::StepRequest request) const {
  if (!request.env_indices.empty()) {
    co_return std::unexpected(EnvFailure::from_code(EnvErrorCode::Unsupported, std::string(lockstep_step_message)));
  }
  const auto start = Clock::now();
  ConformanceWarnings warnings;
  auto actions = decode_step_actions(*checker_, action_space_, request.action, num_envs_, warnings);
  if (!actions) co_return std::unexpected(std::move(actions.error()));
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms);

  MeasuredStages stages;
  const auto lock_requested = Clock::now();
  stages.before_ns = duration_ns(lock_requested - start);
  auto guard = co_await lock_.lock();
  const auto granted = Clock::now();
  auto call = environment_->step(std::move(*actions), timeout_ms);
  auto outcome = co_await std::move(call);
  stages.environment_ns = duration_ns(Clock::now() - granted);
  if (!outcome) {
    guard.unlock();
    co_return std::unexpected(env_failure_from_serve_error(outcome.error()));
  }
  grpc_layer::EndpointTimings environment_timings = environment_->take_call_timings();
  guard.unlock();
  const auto released = Clock::now();
  environment_timings.queue_ns = duration_ns(granted - lock_requested);

  auto reply = check_step_reply(*checker_, observation_space_, std::move(*outcome), num_envs_, std::move(warnings), {});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  stages.after_ns = duration_ns(Clock::now() - released);
  co_return grpc_layer::EndpointReply<pb::env_v1::StepResponse>{std::move(*reply), split_stage_timings(stages, environment_timings)};
}

asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::ResetResponse>> VectorEndpoint::reset(
    pb::env_v1::ResetRequest request) const {
  const auto start = Clock::now();
  std::optional<Metadata> options;
  if (request.options) options = wire::meta_map_from_proto(*request.options);
  std::vector<std::int32_t> offsets;
  offsets.reserve(request.env_indices.size());
  for (std::uint32_t index : request.env_indices) offsets.push_back(lane_offset(index));
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms);
  const bool lanes_named = !offsets.empty();
  const std::size_t lane_count = lanes_named ? offsets.size() : num_envs_;

  MeasuredStages stages;
  const auto lock_requested = Clock::now();
  stages.before_ns = duration_ns(lock_requested - start);
  auto guard = co_await lock_.lock();
  const auto granted = Clock::now();
  auto call = lanes_named ? environment_->reset_subset(std::move(request.seeds), std::move(options),
                                                       std::move(offsets), timeout_ms)
                          : environment_->reset(std::move(request.seeds), std::move(options), std::move(offsets),
                                                timeout_ms);
  auto outcome = co_await std::move(call);
  stages.environment_ns = duration_ns(Clock::now() - granted);
  if (!outcome) {
    guard.unlock();
    co_return std::unexpected(env_failure_from_serve_error(outcome.error()));
  }
  grpc_layer::EndpointTimings environment_timings = environment_->take_call_timings();
  guard.unlock();
  const auto released = Clock::now();
  environment_timings.queue_ns = duration_ns(granted - lock_requested);

  auto reply = check_reset_reply(*checker_, observation_space_, std::move(*outcome), lane_count);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  stages.after_ns = duration_ns(Clock::now() - released);
  co_return grpc_layer::EndpointReply<pb::env_v1::ResetResponse>{std::move(*reply),
                                                     split_stage_timings(stages, environment_timings)};
}

asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::RenderResponse>> VectorEndpoint::render(
    pb::env_v1::RenderRequest request) const {
  auto index = render_env_index(request.env_indices);
  if (!index) co_return std::unexpected(std::move(index.error()));
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms);

  MeasuredStages stages;  // a render measures no time before the lock
  const auto lock_requested = Clock::now();
  auto guard = co_await lock_.lock();
  const auto granted = Clock::now();
  auto call = environment_->render(*index, timeout_ms);
  auto frame = co_await std::move(call);
  stages.environment_ns = duration_ns(Clock::now() - granted);
  if (!frame) {
    guard.unlock();
    co_return std::unexpected(env_failure_from_serve_error(frame.error()));
  }
  grpc_layer::EndpointTimings environment_timings = environment_->take_call_timings();
  guard.unlock();
  const auto released = Clock::now();
  environment_timings.queue_ns = duration_ns(granted - lock_requested);

  pb::env_v1::RenderResponse reply = render_reply(std::move(*frame));
  stages.after_ns = duration_ns(Clock::now() - released);
  co_return grpc_layer::EndpointReply<pb::env_v1::RenderResponse>{std::move(reply),
                                                      split_stage_timings(stages, environment_timings)};
}

asio::awaitable<std::expected<std::vector<pb::env_v1::EpisodeMetadata>, EnvFailure>>
VectorEndpoint::close_with_final_episodes() const {
  auto guard = co_await lock_.lock();
  auto call = environment_->close();
  auto episodes = co_await std::move(call);
  guard.unlock();
  if (!episodes) co_return std::unexpected(env_failure_from_serve_error(episodes.error()));
  co_return final_episodes_to_wire(*episodes);
}

asio::awaitable<std::expected<void, EnvFailure>> VectorEndpoint::close() const {
  auto closing = close_with_final_episodes();
  auto episodes = co_await std::move(closing);
  if (!episodes) co_return std::unexpected(std::move(episodes.error()));
  co_return std::expected<void, EnvFailure>{};
}

}  // namespace tovrel::core

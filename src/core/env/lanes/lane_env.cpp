/*
 * Implements the lane endpoint: each scalar environment runs on its own lane thread, and LaneEnv
 * reaches it only by sending LaneCommand values over that lane's channel, each carrying a one-shot
 * sender for its reply. A reset or step sends one command per addressed lane, joins the replies in
 * lane-list order, merges them into one outcome and hands that to the shared reply checks. lanes_
 * and queue_slots_ are parallel vectors indexed by lane number and filled together in create.
 * Stage times measured around the fan-out are combined with the folded lane timings by
 * split_stage_timings.
 */
#include "core/env/lanes/lane_env.hpp"

#include <fmt/format.h>

#include "core/env/detail/endpoint_reply_checks.hpp"
#include "core/env/lanes/lane_thread.hpp"
#include "core/env/detail/stage_timing_split.hpp"
#include "grpc/wire/convert/metadata_convert.hpp"

namespace tovrel::core {

namespace {

using async::Clock;

// A lane's reply as the endpoint awaits it: a command that was never sent fails at once;
// a reply sender dropped unanswered means the lane stopped while the command was its.
template <typename T>
using PendingLaneCall = std::expected<async::OneshotReceiver<LaneReply<T>>, EnvServeError>;

template <typename T>
asio::awaitable<LaneReply<T>> await_lane_reply(std::size_t lane, PendingLaneCall<T> pending) {
  // A command that failed to send yields its error at once, without waiting.
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  // The lane's own thread carries the request on (timings, episode checks, encoding, the
  // write to the client) instead of handing the reply to the server's loop first.
  auto received = co_await pending->receive_on_sender_thread();
  if (received) co_return std::move(*received);
  // Any wait error other than closed is reported with the lane number and its own text.
  if (received.error() == async::WaitError::Kind::closed) {
    co_return std::unexpected(EnvServeError::runtime_error(lane_stopped_message(lane)));
  }
  co_return std::unexpected(
      EnvServeError::runtime_error(fmt::format("lane {} reply wait ended: {}", lane, received.error().to_string())));
}

// Every lane's reply, in the order of the calls; all were sent before this awaits any.
template <typename T>
asio::awaitable<std::vector<LaneReply<T>>> join_lane_calls(const std::vector<std::size_t>& lanes,
                                                           std::vector<PendingLaneCall<T>> pending) {
  std::vector<LaneReply<T>> replies;
  replies.reserve(pending.size());
  // Waiting in order adds no time, since the lanes run in parallel: the loop ends once the slowest
  // lane has answered. `lanes[position]` only names the lane in error messages, so `lanes` must be
  // at least as long as `pending`.
  for (std::size_t position = 0; position < pending.size(); ++position) {
    auto wait = await_lane_reply<T>(lanes[position], std::move(pending[position]));
    replies.push_back(co_await std::move(wait));
  }
  co_return replies;
}

std::vector<std::size_t> lane_list(const std::vector<std::uint32_t>& env_indices, std::size_t lane_count) {
  std::vector<std::size_t> lanes;
  // No env_indices means every lane in order, e.g. 0, 1, 2 for three lanes; a named list is taken
  // as given.
  if (env_indices.empty()) {
    lanes.resize(lane_count);
    for (std::size_t lane = 0; lane < lane_count; ++lane) lanes[lane] = lane;
  } else {
    lanes.assign(env_indices.begin(), env_indices.end());
  }
  return lanes;
}

}  // namespace

std::string lane_out_of_range_message(std::size_t lane, std::size_t lanes) {
  return fmt::format("lane {} out of range for {} lanes", lane, lanes);
}

std::string lane_stopped_message(std::size_t lane) {
  return fmt::format("lane {} stopped before answering (its thread panicked?)", lane);
}

// num_envs is compared too, so lanes whose contracts report different counts are rejected.
bool contracts_match(const EnvContract& left, const EnvContract& right) {
  // Field-wise equality is exactly the agreement asked for: specs compare shapes, dtypes and
  // kinds with all parameters, doubles (bounds, metadata numbers) numerically.
  return left.num_envs == right.num_envs && left.id == right.id &&
         left.observation_space == right.observation_space && left.action_space == right.action_space &&
         left.metadata == right.metadata && left.render_mode == right.render_mode &&
         left.autoreset_mode == right.autoreset_mode;
}

std::expected<std::shared_ptr<LaneEnv>, EnvServeError> LaneEnv::create(
    std::vector<std::unique_ptr<ScalarEnv>> environments) {
  if (environments.empty()) return std::unexpected(EnvServeError::runtime_error("LaneEnv needs at least one lane"));
  std::shared_ptr<LaneEnv> endpoint(new LaneEnv());
  const ScalarEnv& first = *environments.front();
  // Lane 0's contract and spaces become the endpoint's; the spaces are cloned, so the endpoint
  // keeps its own copies after the environments move to their threads.
  endpoint->contract_ = first.contract();
  endpoint->observation_space_ = first.observation_space().clone();
  endpoint->action_space_ = first.action_space().clone();
  // Every other lane is compared with lane 0 before any thread is spawned, so a mismatch returns
  // with no lane running.
  for (std::size_t lane = 1; lane < environments.size(); ++lane) {
    if (!contracts_match(environments[lane]->contract(), endpoint->contract_)) {
      return std::unexpected(EnvServeError::runtime_error(
          fmt::format("lane {} disagrees with lane 0 on the env contract (spaces, metadata, tags): every lane of one "
                      "endpoint must be the same make()",
                      lane)));
    }
  }
  endpoint->lanes_.reserve(environments.size());
  endpoint->queue_slots_.reserve(environments.size());
  for (std::size_t lane = 0; lane < environments.size(); ++lane) {
    // Each lane gets its own queue slot, shared between its thread and this endpoint, so a server
    // queue can later be attached and the lane woken.
    auto slot = std::make_shared<LaneQueueSlot>();
    auto sender = spawn_lane_thread(lane, std::move(environments[lane]), slot);
    // The lanes already started end by themselves once their senders go with `endpoint`.
    if (!sender) return std::unexpected(std::move(sender.error()));
    endpoint->lanes_.push_back(std::move(*sender));
    endpoint->queue_slots_.push_back(std::move(slot));
  }
  // The default checker comes from ConformanceChecker::from_env(); attach_checker may replace it.
  endpoint->checker_ = std::make_shared<const ConformanceChecker>(ConformanceChecker::from_env());
  return endpoint;
}

LaneEnv::~LaneEnv() {
  // A lane waiting in a server's queue would otherwise see its channel close only at its next
  // look-up.
  lanes_.clear();
  // Clearing the senders first closes every channel, so a lane woken here sees the close at once;
  // waking first could let it look before the channel closed.
  for (const auto& slot : queue_slots_) slot->wake_if_waiting_in_queue();
}

void LaneEnv::share_server_queue(const std::shared_ptr<grpc_layer::ServerQueue>& queue) const {
  // Every lane slot gets the same queue, so any idle lane thread may drive it.
  for (const auto& slot : queue_slots_) slot->attach(queue);
}

void LaneEnv::attach_checker(std::shared_ptr<const ConformanceChecker> checker) {
  if (checker) checker_ = std::move(checker);
}

template <typename Command>
std::expected<async::OneshotReceiver<LaneReply<typename Command::Result>>, EnvServeError> LaneEnv::send_to_lane(
    std::size_t lane, Command command) const {
  // An out-of-range lane fails without creating a channel or sending anything.
  if (lane >= lanes_.size()) {
    return std::unexpected(EnvServeError::runtime_error(lane_out_of_range_message(lane, lanes_.size())));
  }
  // The sender half travels inside the command to the lane thread; the receiver half goes back to
  // the caller, who awaits the answer on it.
  auto [sender, receiver] = async::make_oneshot<LaneReply<typename Command::Result>>();
  command.reply = std::move(sender);
  if (auto sent = send_lane_command(lanes_[lane], LaneCommand(std::move(command)), lane, queue_slots_[lane].get());
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return std::move(receiver);
}

asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::StepResponse>> LaneEnv::step(pb::env_v1::StepRequest request) const {
  // Everything from here to the fan-out, decoding and checking the actions included, counts as the
  // endpoint's before stage.
  const auto start = Clock::now();
  const std::vector<std::size_t> lanes = lane_list(request.env_indices, lanes_.size());
  ConformanceWarnings warnings;
  // decode_step_actions guarantees exactly one action per addressed lane, which makes
  // (*actions)[position] valid below; its warnings are kept for the reply checks.
  auto actions = decode_step_actions(*checker_, action_space_, request.action, lanes.size(), warnings);
  if (!actions) co_return std::unexpected(std::move(actions.error()));
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms);

  MeasuredStages stages;
  const auto fan_out = Clock::now();
  stages.before_ns = duration_ns(fan_out - start);
  std::vector<PendingLaneCall<LaneStepResult>> pending;
  pending.reserve(lanes.size());
  for (std::size_t position = 0; position < lanes.size(); ++position) {
    // Actions are moved into their commands, so the decoded vector is spent after this loop; the
    // position in the lane list pairs each action with its lane.
    pending.push_back(send_to_lane(lanes[position], LaneStepCommand(std::move((*actions)[position]), timeout_ms)));
  }
  auto join = join_lane_calls<LaneStepResult>(lanes, std::move(pending));
  std::vector<LaneReply<LaneStepResult>> replies = co_await std::move(join);
  // environment_ns is the wall time of the whole fan-out, as long as the slowest lane rather than
  // a sum.
  stages.environment_ns = duration_ns(Clock::now() - fan_out);

  // Any lane failure fails the whole step with the first failing lane in lane-list order; the
  // other lanes' results are discarded.
  for (auto& reply : replies) {
    if (!reply) co_return std::unexpected(env_failure_from_serve_error(reply.error()));
  }
  StepOutcome outcome;
  std::vector<std::optional<Metadata>> infos;
  std::vector<grpc_layer::EndpointTimings> lane_timings;
  outcome.observations.reserve(replies.size());
  outcome.rewards.reserve(replies.size());
  infos.reserve(replies.size());
  lane_timings.reserve(replies.size());
  std::vector<bool> done;
  for (auto& reply : replies) {
    LaneStepResult& result = reply->value;
    outcome.observations.push_back(std::move(result.observation));
    outcome.rewards.push_back(result.reward);
    outcome.terminated.push_back(result.terminated);
    outcome.truncated.push_back(result.truncated);
    // A lane counts as done when it terminated or was truncated; these flags become the
    // _final_info mask. Example: terminated {true, false} and truncated {false, true} give done
    // {true, true}.
    done.push_back(result.terminated || result.truncated);
    infos.push_back(std::move(result.info));
    lane_timings.push_back(reply->timings);
  }
  outcome.infos = merge_lane_infos(std::move(infos), std::move(done));

  const auto assembly = Clock::now();
  // The request's env_indices move into the reply, so a step that named lanes echoes its lane
  // list.
  auto reply = check_step_reply(*checker_, observation_space_, std::move(outcome), lanes.size(), std::move(warnings),
                                std::move(request.env_indices));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Folding and the reply checks both fall in the after stage that ends here.
  const grpc_layer::EndpointTimings folded = grpc_layer::fold_lane_timings(lane_timings);
  stages.after_ns = duration_ns(Clock::now() - assembly);
  co_return grpc_layer::EndpointReply<pb::env_v1::StepResponse>{std::move(*reply), split_stage_timings(stages, folded)};
}

asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::ResetResponse>> LaneEnv::reset(pb::env_v1::ResetRequest request) const {
  const auto start = Clock::now();
  const std::vector<std::size_t> lanes = lane_list(request.env_indices, lanes_.size());
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms);
  std::optional<Metadata> options;
  if (request.options) options = wire::meta_map_from_proto(*request.options);
  std::vector<LaneResetCommand> commands(lanes.size());
  for (std::size_t position = 0; position < lanes.size(); ++position) {
    LaneResetCommand& command = commands[position];
    // Seeds pair with lanes by position, and lanes past the end of the seed list get none.
    // Example: three lanes and seeds [7] send seed 7 to the first lane only.
    if (position < request.seeds.size()) command.seed = request.seeds[position];
    command.options = options;
    command.timeout_ms = timeout_ms;
  }

  MeasuredStages stages;
  const auto fan_out = Clock::now();
  stages.before_ns = duration_ns(fan_out - start);
  std::vector<PendingLaneCall<LaneResetResult>> pending;
  pending.reserve(lanes.size());
  for (std::size_t position = 0; position < lanes.size(); ++position) {
    pending.push_back(send_to_lane(lanes[position], std::move(commands[position])));
  }
  auto join = join_lane_calls<LaneResetResult>(lanes, std::move(pending));
  std::vector<LaneReply<LaneResetResult>> replies = co_await std::move(join);
  stages.environment_ns = duration_ns(Clock::now() - fan_out);

  for (auto& reply : replies) {
    if (!reply) co_return std::unexpected(env_failure_from_serve_error(reply.error()));
  }
  // Unlike step, the assembly clock starts before the outcome is built, so merging infos counts as
  // after time.
  const auto assembly = Clock::now();
  ResetOutcome outcome;
  std::vector<std::optional<Metadata>> infos;
  std::vector<grpc_layer::EndpointTimings> lane_timings;
  outcome.observations.reserve(replies.size());
  infos.reserve(replies.size());
  lane_timings.reserve(replies.size());
  for (auto& reply : replies) {
    outcome.observations.push_back(std::move(reply->value.observation));
    infos.push_back(std::move(reply->value.info));
    lane_timings.push_back(reply->timings);
  }
  // No flags: when several lanes are merged, every lane is marked true in _final_info.
  outcome.infos = merge_lane_infos(std::move(infos), std::nullopt);
  auto reply = check_reset_reply(*checker_, observation_space_, std::move(outcome), lanes.size());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const grpc_layer::EndpointTimings folded = grpc_layer::fold_lane_timings(lane_timings);
  stages.after_ns = duration_ns(Clock::now() - assembly);
  co_return grpc_layer::EndpointReply<pb::env_v1::ResetResponse>{std::move(*reply), split_stage_timings(stages, folded)};
}

asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::RenderResponse>> LaneEnv::render(pb::env_v1::RenderRequest request) const {
  auto index = render_env_index(request.env_indices);
  if (!index) co_return std::unexpected(std::move(index.error()));
  // No index renders lane 0; a named index is range-checked by send_to_lane.
  const std::size_t lane = index->value_or(0);
  // Render has no before stage: timing starts here, and before_ns stays 0.
  const auto start = Clock::now();
  LaneRenderCommand command;
  command.env_index = 0;  // the lane number picks the thread; its environment has only index 0
  command.timeout_ms = clamp_timeout_ms(request.timeout_ms);

  auto pending = send_to_lane(lane, std::move(command));
  auto wait = await_lane_reply<LaneFrame>(lane, std::move(pending));
  LaneReply<LaneFrame> frame = co_await std::move(wait);
  if (!frame) co_return std::unexpected(env_failure_from_serve_error(frame.error()));
  MeasuredStages stages;
  const auto answered = Clock::now();
  stages.environment_ns = duration_ns(answered - start);
  pb::env_v1::RenderResponse reply = render_reply(std::move(frame->value));
  stages.after_ns = duration_ns(Clock::now() - answered);
  co_return grpc_layer::EndpointReply<pb::env_v1::RenderResponse>{std::move(reply), split_stage_timings(stages, frame->timings)};
}

asio::awaitable<std::expected<void, EnvFailure>> LaneEnv::close() const {
  // Lanes are closed one after another, each awaited before the next is sent; the first failure
  // returns at once, and lanes after it get no close command.
  for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
    auto pending = send_to_lane(lane, LaneCloseCommand{});
    auto wait = await_lane_reply<std::monostate>(lane, std::move(pending));
    LaneReply<std::monostate> closed = co_await std::move(wait);
    if (!closed) co_return std::unexpected(env_failure_from_serve_error(closed.error()));
  }
  co_return std::expected<void, EnvFailure>{};
}

}  // namespace tovrel::core

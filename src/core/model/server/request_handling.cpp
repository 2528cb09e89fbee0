// The reply to one model Join request. Awaitables are made before their co_await: g++ 12 may
// destroy the temporaries of a co_await expression twice.
#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "core/model/server/model_server.hpp"
#include "grpc/model/errors/model_error_mapping.hpp"
#include "grpc/wire/convert/contract_convert.hpp"

namespace tovrel::model {
namespace {

namespace pb = tovrel::pb;
using pb::model_v1::JoinRequest;
using pb::model_v1::JoinResponse;
using pb::model_v1::JoinResponseKind;
using grpc_layer::invalid_request_reply;
using grpc_layer::model_error_from_core;
using grpc_layer::unsupported_request_reply;

// Target tag given to the trace and debug log lines written by the handlers below.
constexpr std::string_view log_target = "tovrel::model::server";

// A predict request split in two: `request` is moved into the model call, while `reply` keeps the
// lanes, contract and context that encoding still needs once the model has taken the request.
struct PreparedPredict {
  ValidatedPredict request;
  PreparedGroupReply reply;
};

// Counts `session` (0: none) among the route's users once.
void count_route_user(ServedRoute& route, std::uint64_t session) {
  // Session 0 is never recorded. The find keeps each session at most once, so the single
  // std::erase in release_session_routes removes it completely.
  auto& users = route.sessions;
  if (session != 0 && std::find(users.begin(), users.end(), session) == users.end()) users.push_back(session);
}

// The validated request bound to its route; the table is locked for the look-up only, which
// also counts `session` among the route's users.
ModelResult<PreparedPredict> prepare_predict(pb::model_v1::PredictRequest request, ServedRouteTable& table,
                                             std::uint64_t session) {
  // Validation runs before the table lock is taken, and its error is passed back unchanged.
  auto validated = validate_model_request(std::move(request));
  if (!validated) return std::unexpected(std::move(validated.error()));
  // A local copy of the pin and contract, so the table's mutex is released before the logging and
  // the checks below.
  ServedRoute route;
  {
    std::lock_guard lock(table.mutex);
    auto found = table.routes.find(validated->context.env_id);
    // No entry means no resolve_adapter has registered this env id, or a release or close has
    // dropped it since.
    if (found == table.routes.end()) return std::unexpected(model_failure("model env adapter was not resolved"));
    route.pinned_edition = found->second.pinned_edition;
    route.env_spec = found->second.env_spec;
    // The session is counted before the action-space check below, so even a request that then
    // fails keeps the route counted for its session.
    count_route_user(found->second, session);
  }
  if (route.pinned_edition) {
    TOVREL_TRACE(log_target, "predict on adapter pinned to session floor",
                 log::field("selected_workflow_edition", log::escape_for_log(*route.pinned_edition)));
  }
  if (!route.env_spec || !route.env_spec->action_space) {
    return std::unexpected(model_failure("model route contract missing action space"));
  }
  PreparedPredict prepared;
  // The reply copies from `validated` before it is moved into the request. The reply's contract
  // handle is a copy, and the request takes the route's handle by move, so both refer to the same
  // contract.
  prepared.reply.lanes = validated->lanes;
  prepared.reply.env = route.env_spec;
  prepared.reply.context = validated->context;
  prepared.request = std::move(*validated);
  prepared.request.env = std::move(route.env_spec);
  return prepared;
}

// Steps after a model call, whatever its outcome: adapter time and what the routes hold.
void note_model_figures(ServedModel& model, ReplyMeasurements& timings, Clock::time_point model_start) {
  timings.user_ns = elapsed_ns(model_start);
  timings.adapter_ns = model.take_adapter_ns();
  if (auto totals = model.held_totals()) {
    // The episode count is clamped to the 32-bit field: 5,000,000,000 held episodes are reported
    // as 4,294,967,295. The byte total is copied as is.
    timings.held_episodes = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(totals->first, std::numeric_limits<std::uint32_t>::max()));
    timings.held_state_bytes = totals->second;
  }
}

// The reply of a request that reached the model only after serving had ended (or `serve`
// gave up); nobody reads it.
CoreError closing_error() { return CoreError::server("model server is closing"); }

// Drops one route from the engine, then from the table; the table's lock is held. A failure
// (a poisoned engine lock) leaves the table entry in place.
void drop_route_locked(ServedRouteTable& table, AdapterResolver* resolver, std::string_view env_id) {
  if (resolver != nullptr) resolver->forget_route(env_id);
  if (auto found = table.routes.find(env_id); found != table.routes.end()) table.routes.erase(found);
}

// Validates the whole request before touching server state, so a malformed resolve changes
// nothing: context, env id, contract, optional edition, conversion and action space. It then
// configures the engine's adapter, registers it, and records the route with this session counted.
asio::awaitable<JoinResponseKind> resolve_adapter(pb::model_v1::ResolveAdapterRequest request,
                                                  const ModelRequestContext& context) {
  if (!request.context) co_return invalid_request_reply("resolve_adapter missing adapter context");
  auto env_id = adapter_context_env_id(*request.context);
  if (!env_id) co_return invalid_request_reply("resolve_adapter env_id is empty");
  if (!request.env_spec) co_return invalid_request_reply("resolve_adapter missing env_spec");
  // An empty edition leaves `pin` empty, and that empty value replaces any pin an earlier resolve
  // set on the route.
  std::optional<std::string> pin;
  if (!request.selected_workflow_edition.empty()) {
    if (auto accepted = check_route_edition(request.selected_workflow_edition); !accepted) {
      co_return invalid_request_reply(std::move(accepted.error()));
    }
    TOVREL_DEBUG(log_target, "model adapter pinned to runtime-selected edition",
                 log::field("env_id", log::escape_for_log(*env_id)),
                 log::field("selected_workflow_edition", log::escape_for_log(request.selected_workflow_edition)));
    pin = request.selected_workflow_edition;
  }
  auto converted = wire::env_spec_from_proto(*request.env_spec);
  if (!converted) co_return invalid_request_reply(converted.error().to_string());
  if (!converted->action_space) {
    co_return invalid_request_reply("env EnvSpec has no action_space; a model worker cannot encode actions without it");
  }
  // Held until the route is registered: the close hook waits for it, and none is given out
  // once the close waits.
  auto entry = context.served->configures.enter();
  // A refused entry or a stopped server answers with the closing error before any contract is
  // built.
  if (!entry || context.served->stopped()) co_return model_error_from_core(closing_error());
  // The contract is shared: the table entry keeps it, and later predict requests copy the handle.
  auto spec = std::make_shared<const EnvContract>(std::move(*converted));
  std::optional<RouteAdapter> adapter;
  // Configuring may suspend, so it runs before the table mutex is taken. A configure failure
  // returns with the table untouched.
  if (context.resolver) {
    auto configuring = context.resolver->configure_route(*env_id, *spec, request.execution_horizon);
    auto configured = co_await std::move(configuring);
    if (!configured) co_return model_error_from_core(configured.error());
    adapter = std::move(*configured);
  } else {
    // Without a resolver no adapter is configured or registered. The route is still recorded, and
    // the reply is an empty ResolveAdapterResponse.
    warn_chunking_inactive(*env_id, request.execution_horizon);
  }
  pb::model_v1::ResolveAdapterResponse answer;
  // The mutex is taken after the last co_await, so the coroutine never suspends while holding it.
  // It stays held until the co_return.
  std::lock_guard lock(context.routes->mutex);
  if (context.resolver) {
    auto registered = context.resolver->register_route(*env_id, *spec, std::move(adapter), request.execution_horizon,
                                                       request.delivers_history);
    // A registration failure returns before the table changes, so an entry from an earlier resolve
    // stays as it was.
    if (!registered) co_return model_error_from_core(registered.error());
    answer = std::move(*registered);
  }
  // A new resolve replaces the route's pin and contract, not its users: every live session that
  // resolved or predicted on it keeps it, so another session's end never drops it under them.
  ServedRoute& route = context.routes->routes[std::move(*env_id)];
  // The entry, created by operator[] on the first resolve of this env id, gets the new pin and
  // contract.
  route.pinned_edition = std::move(pin);
  route.env_spec = std::move(spec);
  count_route_user(route, context.session);
  co_return answer;
}

// Holds the served model's lock for the whole request, from validation through encoding. Predicts,
// grouped predicts and resets on the model therefore run one at a time.
asio::awaitable<JoinResponseKind> predict(pb::model_v1::PredictRequest request, Clock::time_point arrival,
                                          const ModelRequestContext& context, ReplyMeasurements& timings) {
  auto locking = context.served->lock.lock();
  auto guard = co_await std::move(locking);
  // Checked after the lock is granted, because serving may have stopped while this request waited
  // for it.
  if (context.served->stopped()) co_return model_error_from_core(closing_error());
  // queue_ns spans from arrival until the lock is held, covering time spent waiting behind earlier
  // requests.
  timings.queue_ns = elapsed_ns(arrival);
  const auto decode_start = Clock::now();
  auto prepared = prepare_predict(std::move(request), *context.routes, context.session);
  // A failed preparation returns before decode_ns is set; build_model_join_response leaves a zero
  // measurement out of the response.
  if (!prepared) co_return model_error_from_core(prepared.error());
  timings.decode_ns = elapsed_ns(decode_start);
  ServedModel& model = *context.served->model;
  const auto model_start = Clock::now();
  auto predicting = model.predict(std::move(prepared->request));
  auto actions = co_await std::move(predicting);
  // The figures are recorded before the outcome is checked, so a failed model call still reports
  // its time and held totals.
  note_model_figures(model, timings, model_start);
  if (!actions) co_return model_error_from_core(actions.error());
  const auto encode_start = Clock::now();
  // Encoding uses the reply half of the prepared request, because the request itself was moved
  // into the model call.
  auto encoded = encode_predict_response(*actions, prepared->reply.lanes, *prepared->reply.env->action_space,
                                         prepared->reply.context);
  if (!encoded) co_return model_error_from_core(encoded.error());
  timings.encode_ns = elapsed_ns(encode_start);
  co_return std::move(*encoded);
}

// Prepares every group on its own. A group that fails validation or route lookup becomes an error
// in its own result slot instead of failing the whole request. Only the successful groups go to
// the model, all in one call.
asio::awaitable<JoinResponseKind> grouped_predict(pb::model_v1::GroupedPredictRequest request,
                                                  Clock::time_point arrival, const ModelRequestContext& context,
                                                  ReplyMeasurements& timings) {
  auto locking = context.served->lock.lock();
  auto guard = co_await std::move(locking);
  if (context.served->stopped()) co_return model_error_from_core(closing_error());
  timings.queue_ns = elapsed_ns(arrival);
  const auto decode_start = Clock::now();
  std::vector<ModelResult<PreparedGroupReply>> groups;
  std::vector<ValidatedPredict> kept;
  groups.reserve(request.groups.size());
  // Example: groups A (valid), B (unknown env id) and C (valid) give `groups` = [A reply, B error,
  // C reply] and `kept` = [A, C]. pair_grouped_results then receives `groups` together with the
  // model's outcomes.
  for (auto& group : request.groups) {
    auto prepared = prepare_predict(std::move(group), *context.routes, context.session);
    if (!prepared) {
      groups.emplace_back(std::unexpected(std::move(prepared.error())));
      continue;
    }
    groups.emplace_back(std::move(prepared->reply));
    kept.push_back(std::move(prepared->request));
  }
  timings.decode_ns = elapsed_ns(decode_start);
  ServedModel& model = *context.served->model;
  const auto model_start = Clock::now();
  auto predicting = model.grouped_predict(std::move(kept));
  auto outcomes = co_await std::move(predicting);
  // Unlike predict, the outcomes are not checked here. They are passed whole to
  // pair_grouped_results, and the reply is a GroupedPredictResponse whatever they hold.
  note_model_figures(model, timings, model_start);
  const auto encode_start = Clock::now();
  pb::model_v1::GroupedPredictResponse answer;
  answer.results = pair_grouped_results(groups, std::move(outcomes));
  timings.encode_ns = elapsed_ns(encode_start);
  co_return answer;
}

// The env id is checked before the lock is awaited, so a malformed reset does not queue behind
// model work.
asio::awaitable<JoinResponseKind> reset_adapter(pb::model_v1::ResetAdapterRequest request,
                                                const ModelRequestContext& context) {
  std::optional<std::string> env_id;
  if (request.context) env_id = adapter_context_env_id(*request.context);
  if (!env_id) co_return invalid_request_reply("reset_adapter missing env_id");
  auto locking = context.served->lock.lock();
  auto guard = co_await std::move(locking);
  if (context.served->stopped()) co_return model_error_from_core(closing_error());
  // The route table is not consulted: the env id and episode ids go straight to the model's
  // episode-end hook.
  auto resetting = context.served->model->on_episode_end(std::move(*env_id), std::move(request.episode_ids));
  auto reset = co_await std::move(resetting);
  if (!reset) co_return model_error_from_core(reset.error());
  co_return pb::model_v1::ResetAdapterResponse{};
}

// Takes only the table mutex, not the model lock. It drops the route whatever sessions are counted
// on it.
asio::awaitable<JoinResponseKind> release_adapter(pb::model_v1::ReleaseAdapterRequest request,
                                                  const ModelRequestContext& context) {
  std::optional<std::string> env_id;
  if (request.context) env_id = adapter_context_env_id(*request.context);
  if (!env_id) co_return invalid_request_reply("release_adapter missing env_id");
  {
    // The table entry goes first and stays gone should the engine's release fail.
    std::lock_guard lock(context.routes->mutex);
    context.routes->routes.erase(*env_id);
    if (context.resolver) context.resolver->forget_route(*env_id);
  }
  co_return pb::model_v1::ReleaseAdapterResponse{};
}

asio::awaitable<JoinResponseKind> close_routes(const ModelRequestContext& context) {
  {
    std::lock_guard lock(context.routes->mutex);
    while (!context.routes->routes.empty()) {
      // The key is copied because erasing the entry frees the string that a reference would point
      // at. Every route is dropped, not only those of the requesting session.
      const std::string env_id = context.routes->routes.begin()->first;
      drop_route_locked(*context.routes, context.resolver.get(), env_id);
    }
  }
  co_return pb::model_v1::CloseParticipantResponse{};
}

}  // namespace

// Removes `session` from every route's users and drops a route only when this session was counted
// and was the last. For example, users {7, 9} with session 7 leave {9} and the route stays, while
// users {7} leave none and the route goes. A route with no users beforehand is kept, because the
// erase count is 0.
void release_session_routes(const ModelRequestContext& context, std::uint64_t session) {
  std::lock_guard lock(context.routes->mutex);
  auto& routes = context.routes->routes;
  for (auto route = routes.begin(); route != routes.end();) {
    auto& users = route->second.sessions;
    if (std::erase(users, session) == 0 || !users.empty()) {
      ++route;
      continue;
    }
    const std::string env_id = route->first;
    // The key is copied and the iterator moved on before the drop, because the erase inside it
    // invalidates the current element.
    ++route;
    drop_route_locked(*context.routes, context.resolver.get(), env_id);
  }
}

namespace {

// Dispatches on the request's variant to exactly one handler, moving the alternative out. Only the
// two predict arms get the arrival time and the timings. A kind not listed gets the unsupported
// reply.
asio::awaitable<JoinResponseKind> run_arm(JoinRequest request, Clock::time_point arrival,
                                          const ModelRequestContext& context, ReplyMeasurements& timings) {
  using namespace pb::model_v1;
  if (auto* resolve = std::get_if<ResolveAdapterRequest>(&request.kind)) {
    auto arm = resolve_adapter(std::move(*resolve), context);
    co_return co_await std::move(arm);
  }
  if (auto* single = std::get_if<PredictRequest>(&request.kind)) {
    auto arm = predict(std::move(*single), arrival, context, timings);
    co_return co_await std::move(arm);
  }
  if (auto* grouped = std::get_if<GroupedPredictRequest>(&request.kind)) {
    auto arm = grouped_predict(std::move(*grouped), arrival, context, timings);
    co_return co_await std::move(arm);
  }
  if (auto* reset = std::get_if<ResetAdapterRequest>(&request.kind)) {
    auto arm = reset_adapter(std::move(*reset), context);
    co_return co_await std::move(arm);
  }
  if (auto* release = std::get_if<ReleaseAdapterRequest>(&request.kind)) {
    auto arm = release_adapter(std::move(*release), context);
    co_return co_await std::move(arm);
  }
  if (std::holds_alternative<CloseParticipantRequest>(request.kind)) {
    auto arm = close_routes(context);
    co_return co_await std::move(arm);
  }
  co_return unsupported_request_reply();
}

}  // namespace

// `set` leaves zero measurements unset, so a step that did not run is omitted rather than reported
// as 0. The held totals are copied even when zero. endpoint_total_ns counts from `start`, when
// handling began, not from arrival.
JoinResponse build_model_join_response(std::string request_id, JoinResponseKind kind, Clock::time_point start,
                                       const ReplyMeasurements& timings) {
  JoinResponse response;
  response.request_id = std::move(request_id);
  response.kind = std::move(kind);
  response.endpoint_total_ns = elapsed_ns(start);
  auto set = [](auto& field, auto value) {
    if (value != 0) field = value;
  };
  set(response.decode_ns, timings.decode_ns);
  set(response.user_ns, timings.user_ns);
  set(response.encode_ns, timings.encode_ns);
  set(response.queue_ns, timings.queue_ns);
  set(response.adapter_ns, timings.adapter_ns);
  set(response.in_flight, timings.in_flight);
  response.held_episodes = timings.held_episodes;
  response.held_state_bytes = timings.held_state_bytes;
  return response;
}

// `context` is taken by value so it lives in this coroutine's frame while the arms, which hold it
// by reference, run.
asio::awaitable<JoinResponse> handle_model_request(JoinRequest request, Clock::time_point arrival,
                                                   std::uint32_t in_flight, ModelRequestContext context) {
  // The id is copied out before `request` is moved into the arm, so even an exception reply
  // carries it.
  std::string request_id = request.request_id;
  const auto start = Clock::now();
  ReplyMeasurements timings;
  JoinResponseKind kind;
  // A failure inside the handling (an exception, a poisoned lock) still answers the request.
  try {
    auto arm = run_arm(std::move(request), arrival, context, timings);
    kind = co_await std::move(arm);
  } catch (const std::exception& error) {
    kind = model_error_from_core(CoreError::internal(error.what()));
  } catch (...) {
    kind = model_error_from_core(CoreError::internal("request handling failed"));
  }
  // in_flight is the figure the caller passed in, recorded whatever the outcome.
  timings.in_flight = in_flight;
  co_return build_model_join_response(std::move(request_id), std::move(kind), start, timings);
}

}  // namespace tovrel::model

// The driver's pure parts: seed laws, telemetry reservoirs and percentiles, route bookkeeping,
// session-spec validation in its fixed order, the error texts and the paced selection.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "runtime/driver/driver.hpp"
#include "runtime/driver/route_context.hpp"

namespace tovrel::runtime {
namespace {

using pb::core_v1::AutoresetMode;

// Each expectation pins one fixed set of inputs to one fixed output, so any change to the hash,
// the byte order or how the arguments are combined fails here. Negative seeds and the extremes of
// both integer types are pinned as well.
TEST(SeedLaws, MatchTheirHashOnATableIncludingNegativeSeeds) {
  // Values from an independent transcription of FNV-1a over the little-endian bytes.
  EXPECT_EQ(derive_episode_seed(0, "", 0, 0), 1532794181926107567);
  EXPECT_EQ(derive_episode_seed(42, "unix:///tmp/s", 3, 0), 8681223464558656646);
  EXPECT_EQ(derive_episode_seed(-7, "tcp://127.0.0.1:5000", 2, 1), 3627800901515438483);
  // These expected values are unsigned and below 2^32, unlike the 64-bit values
  // derive_episode_seed gives above.
  EXPECT_EQ(predict_seed_law(0, 0), 3060724065U);
  EXPECT_EQ(predict_seed_law(1, 7), 967298313U);
  EXPECT_EQ(predict_seed_law(-1, 3), 4056666778U);
  EXPECT_EQ(predict_seed_law(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
            1564678769U);
  EXPECT_EQ(predict_seed_law(std::numeric_limits<std::int64_t>::min(), 0), 2840846305U);
}

// 10000 offers is more than the reservoir's capacity, so one run checks both limits: seen() counts
// every offer, while samples() stops growing at Reservoir::capacity.
TEST(Telemetry, ReservoirKeepsCapacityAndCountsEveryOffer) {
  Reservoir reservoir;
  for (int i = 0; i < 10000; ++i) reservoir.offer(i);
  EXPECT_EQ(reservoir.seen(), 10000U);
  EXPECT_EQ(reservoir.samples().size(), Reservoir::capacity);
  // Later values replaced some early ones: the sample is not just the first 8192.
  EXPECT_TRUE(std::any_of(reservoir.samples().begin(), reservoir.samples().end(), [](double v) { return v >= 8192; }));
  // clear() resets the offer counter as well as the samples, so a reused reservoir starts a fresh
  // window.
  reservoir.clear();
  EXPECT_EQ(reservoir.seen(), 0U);
  EXPECT_TRUE(reservoir.samples().empty());
}

// The percentile index is ceil(p · (n − 1)) into the samples sorted in IEEE total order. For
// 0..99, p95 is ceil(0.95 · 99) = ceil(94.05) = 95, and p99 is ceil(98.01) = 99, the last element.
TEST(Telemetry, PercentilesUseTheCeilingIndexInTotalOrder) {
  // An empty sample set gives no summary at all, an empty optional, rather than a summary of
  // zeros.
  EXPECT_FALSE(summarize_samples({}));
  // With one sample every statistic is that sample, because ceil(p · 0) is index 0 for every p.
  auto one = *summarize_samples({4.0});
  EXPECT_EQ(one.avg, 4.0);
  EXPECT_EQ(one.p50, 4.0);
  EXPECT_EQ(one.p99, 4.0);
  EXPECT_EQ(summarize_samples({1.0, 3.0})->p50, 3.0);  // ceil(0.5 · 1) = 1

  std::vector<double> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(i);
  auto spread = *summarize_samples(hundred);
  EXPECT_EQ(spread.p50, 50.0);  // ceil(49.5)
  EXPECT_EQ(spread.p95, 95.0);  // ceil(94.05), not 94
  EXPECT_EQ(spread.p99, 99.0);

  // In total order a positive NaN sorts after every number, so it lands at index 99 and p99 picks
  // it up. The average takes in every sample, so the NaN poisons it as well.
  hundred[10] = std::numeric_limits<double>::quiet_NaN();
  auto positive_nan = *summarize_samples(hundred);
  EXPECT_TRUE(std::isnan(positive_nan.p99));
  EXPECT_TRUE(std::isnan(positive_nan.avg));
  // A negative NaN sorts before every number, so it lands at index 0 and neither p50 (index 50)
  // nor p99 (index 99) reaches it. The average is still NaN.
  hundred[10] = -std::numeric_limits<double>::quiet_NaN();
  auto negative_nan = *summarize_samples(hundred);
  EXPECT_FALSE(std::isnan(negative_nan.p50));
  EXPECT_FALSE(std::isnan(negative_nan.p99));
  EXPECT_TRUE(std::isnan(negative_nan.avg));
}

// record_request fans one request out into several metrics: its duration becomes rpc.total, the
// timing fields become the endpoint, held and group metrics, and the last two numbers become the
// two byte metrics. take_window returns only the current window; final_summary covers the whole
// route.
TEST(Telemetry, RecorderSummarisesInKeyOrderAndClearsOnlyTheWindow) {
  TelemetryRecorder recorder;
  RequestTiming timing;
  timing.endpoint_total_ns = 2'500'000;
  timing.user_ns = 1'000'000;
  timing.held_episodes = 3;
  timing.group_size = 2;
  recorder.record_request("model.predict", "model", std::chrono::milliseconds(4), timing, 100, 40);
  recorder.record("env.step", "env", "rpc.total", MetricUnit::ms, 1.5);

  auto window = recorder.take_window();
  EXPECT_FALSE(window.final);
  std::vector<std::string> keys;
  // Keys are joined as op/component/metric so the comparison below checks the exact order the
  // recorder emits.
  for (const auto& metric : window.metrics) keys.push_back(fmt::format("{}/{}/{}", metric.op, metric.component, metric.metric));
  // The order is plain text order: env.step comes before model.predict, and within model.predict
  // the metric names follow alphabetically.
  const std::vector<std::string> expected = {
      "env.step/env/rpc.total",           "model.predict/model/endpoint.total", "model.predict/model/endpoint.user",
      "model.predict/model/group.size",   "model.predict/model/held.episodes",  "model.predict/model/request.bytes",
      "model.predict/model/response.bytes", "model.predict/model/rpc.total"};
  EXPECT_EQ(keys, expected);
  // The last key is model.predict rpc.total, whose one sample is the 4 ms duration passed to
  // record_request.
  const auto& total = window.metrics.back();
  EXPECT_EQ(total.avg, 4.0);
  // In the sorted list index 4 is held.episodes and index 5 is request.bytes, so counts and byte
  // sizes each carry their own unit.
  EXPECT_EQ(unit_name(window.metrics[4].unit), "count");
  EXPECT_EQ(unit_name(window.metrics[5].unit), "bytes");
  // Index 1 is endpoint.total: 2,500,000 ns comes out as 2.5, so nanosecond timings are reported
  // in milliseconds.
  EXPECT_EQ(window.metrics[1].avg, 2.5);

  // A metric with no sample in a window is left out of the window, kept in the route.
  recorder.record("env.step", "env", "rpc.total", MetricUnit::ms, 2.5);
  // Only env.step rpc.total got a sample after the first take_window, so the second window holds
  // just that one metric.
  EXPECT_EQ(recorder.take_window().metrics.size(), 1U);
  // The route summary spans both windows: all eight metrics, with env.step rpc.total (sorted
  // first) holding two samples, 1.5 and 2.5, which average 2.0.
  auto route = recorder.final_summary();
  EXPECT_TRUE(route.final);
  EXPECT_EQ(route.metrics.size(), expected.size());
  EXPECT_EQ(route.metrics.front().count, 2U);
  EXPECT_EQ(route.metrics.front().avg, 2.0);
}

// Slots are found by the names' addresses: the same name held at another address must land
// in the same slot, and a shorter view at the same address in its own.
TEST(Telemetry, RecorderKeysByTextWhereverTheTextLives) {
  TelemetryRecorder recorder;
  const std::string copy_of_op = "env.step";
  const std::string_view longer = "rpc.totalx";
  // The first two calls pass the same op text, once from a literal and once from a std::string,
  // and must merge. The third passes a 9-character view of "rpc.totalx" that reads "rpc.total" and
  // merges with them too. The full 10-character view gets a slot of its own.
  recorder.record("env.step", "env", "rpc.total", MetricUnit::ms, 1.0);
  recorder.record(copy_of_op, "env", "rpc.total", MetricUnit::ms, 3.0);
  recorder.record("env.step", "env", longer.substr(0, 9), MetricUnit::ms, 5.0);
  recorder.record("env.step", "env", longer, MetricUnit::ms, 7.0);
  const auto route = recorder.final_summary();
  ASSERT_EQ(route.metrics.size(), 2U);
  EXPECT_EQ(route.metrics[0].metric, "rpc.total");
  EXPECT_EQ(route.metrics[0].count, 3U);
  // The merged slot holds 1, 3 and 5, which average 3.
  EXPECT_EQ(route.metrics[0].avg, 3.0);
  EXPECT_EQ(route.metrics[1].metric, "rpc.totalx");
  EXPECT_EQ(route.metrics[1].count, 1U);
}

// Builds a single-lane baseline that validation accepts as it stands: every required id is set,
// both spaces are present, the edition is the one the validator implements, and autoreset is
// whatever the caller picks. Tests change one or two fields from here.
RuntimeSessionSpec spec_with(std::uint64_t num_envs, AutoresetMode mode) {
  RuntimeSessionSpec spec;
  spec.session_id = "unix:///tmp/env.sock";
  spec.env_id = "env-a";
  spec.env_component_id = "local-env";
  spec.model_component_id = "local-model";
  spec.workflow_edition = "2026.06-0.1.0-rc.10";
  spec.env_contract.spec.emplace();
  spec.env_contract.spec->action_space.emplace();
  spec.env_contract.spec->observation_space.emplace();
  spec.env_contract.autoreset_mode = mode;
  spec.num_envs = num_envs;
  return spec;
}

TEST(RouteState, OrdinalsTrialsLabelsAndRequestIds) {
  auto spec = spec_with(2, AutoresetMode::DISABLED);
  spec.max_episodes = 3;
  RouteState state(spec);
  // With the flag true, reservations are capped by max_episodes of 3. Two go out; asking for two
  // more would pass the cap, so nothing is reserved; one more fits. With the flag false the cap is
  // not applied, and numbering simply continues from 3.
  EXPECT_EQ(state.reserve_episode_ordinals(2, true), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(state.reserve_episode_ordinals(2, true));  // all or nothing
  EXPECT_EQ(state.reserve_episode_ordinals(1, true), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(state.reserve_episode_ordinals(4, false), (std::vector<std::uint64_t>{3, 4, 5, 6}));

  // Trial indices come from one route-wide counter added to the base, not a count per call, so a
  // second call with the same base 100 continues at 103.
  EXPECT_EQ(state.issue_trial_indices(100, 3), (std::vector<std::uint64_t>{100, 101, 102}));
  EXPECT_EQ(state.issue_trial_indices(100, 2), (std::vector<std::uint64_t>{103, 104}));
  // Five handed out: the last two of the signed range are left for a base five below its top;
  // a batch that would pass it gets nothing and counts nothing.
  EXPECT_FALSE(state.issue_trial_indices(largest_trial_index - 6, 3));
  EXPECT_EQ(state.issue_trial_indices(largest_trial_index - 6, 2),
            (std::vector<std::uint64_t>{largest_trial_index - 1, largest_trial_index}));
  EXPECT_FALSE(state.issue_trial_indices(largest_trial_index - 6, 1));
  // A fresh route whose base is already above the signed range gets nothing, even for a single
  // index.
  EXPECT_FALSE(RouteState(spec).issue_trial_indices(std::numeric_limits<std::uint64_t>::max(), 1));

  const std::vector<std::uint64_t> lanes = {0, 1, 7};  // 7 does not exist and is skipped
  const std::vector<std::string> ids = {"a", "b", "c"};
  // Two seeds for three ids: "c" gets none, so episode_seed_of("c") stays empty below.
  state.register_episode_seeds(ids, std::vector<std::int64_t>{-5, 6});
  // A label is "ep-" followed by the ordinal plus one, zero-padded to six digits and widening when
  // needed, so ordinal 999999 gives ep-1000000.
  auto started = state.begin_episodes(lanes, ids, false, std::vector<std::uint64_t>{0, 999999});
  ASSERT_EQ(started.size(), 3U);
  EXPECT_EQ(started[0].label, "ep-000001");
  EXPECT_EQ(started[1].label, "ep-1000000");
  EXPECT_EQ(started[2].label, "ep-000003");  // no ordinal: the label counter's number
  EXPECT_EQ(state.episode_seed_of("a"), -5);
  EXPECT_FALSE(state.episode_seed_of("c"));
  EXPECT_TRUE(state.begin_episodes(lanes, ids, true, {}).empty());  // ids seen before keep their labels

  state.record_step(lanes, std::vector<double>{1.5});  // lane 1 has no reward: 0.0
  EXPECT_EQ(state.lane(0)->reward, 1.5);
  EXPECT_EQ(state.lane(1)->reward, 0.0);
  // steps counts the step even for a lane that got no reward entry.
  EXPECT_EQ(state.lane(1)->steps, 1);
  // An autoreset batch that reports a lane's current id keeps its counters; a new id resets them.
  const std::vector<std::optional<std::uint64_t>> none(2);
  state.begin_autoreset_episodes(lanes, std::vector<std::string>{"a", "d"}, none);
  EXPECT_EQ(state.lane(0)->steps, 1);
  EXPECT_EQ(state.lane(1)->steps, 0);
  EXPECT_FALSE(state.episode_seed_of("b"));  // dropped with the lane's old episode
  // lane_position maps a signed env index to a lane slot: a negative index maps to nothing, and
  // index 1 maps to slot 1.
  EXPECT_FALSE(state.lane_position(-1));
  EXPECT_EQ(state.lane_position(1), 1U);

  // A request id is the env id, the operation and a six-digit counter shared across operations:
  // the observation context takes 1 and the reset request after it takes 2.
  EXPECT_EQ(state.observation_request_context(std::vector<std::uint64_t>{0}, true, std::nullopt).context->request_id,
            "env-a:step_observation:000001");
  EXPECT_EQ(state.reset_adapter_request({"a"}).context->request_id, "env-a:reset_adapter:000002");
  // event_identity fills env_index only when the flag is true.
  EXPECT_EQ(state.event_identity(std::vector<std::uint64_t>{1}, true).env_index, 1);
  EXPECT_FALSE(state.event_identity(std::vector<std::uint64_t>{1}, false).env_index);
}

// A run without end completes episodes forever: the duplicate check holds a bounded number of
// ids, yet still refuses the second report of an episode the runtime truncated, which the
// environment sends after the lane's next reset, even when that reply also ends the next one.
TEST(RouteState, CompletionChecksHoldABoundedNumberOfIds) {
  // Two lanes take turns, so each lane sees a long run of distinct ids. The check has to forget
  // old ids while still remembering the latest ones on each lane.
  RouteState state(spec_with(2, AutoresetMode::DISABLED));
  for (int episode = 0; episode < 10000; ++episode) {
    const auto lane = static_cast<std::uint32_t>(episode % 2);
    const std::string id = "episode-" + std::to_string(episode);
    ASSERT_TRUE(state.first_completion(id, lane));  // truncated by the runtime
    // On every third episode the reply that ends the truncated episode also ends the next one, so
    // the check must keep two ids for the same lane at once.
    if (episode % 3 == 0) {
      ASSERT_TRUE(state.first_completion(id + "-next", lane));  // the next one ends in the same reply
      ASSERT_FALSE(state.first_completion(id, lane));           // the environment's own report of it
      ASSERT_FALSE(state.first_completion(id + "-next", lane));
    } else {
      ASSERT_FALSE(state.first_completion(id, lane));
    }
  }
  // Lane 99 is outside the two-lane route, yet it still gets its own duplicate check.
  EXPECT_TRUE(state.first_completion("elsewhere", 99));  // a lane the route does not have
  EXPECT_FALSE(state.first_completion("elsewhere", 99));
  // An empty id is never treated as a duplicate, so it is accepted every time.
  EXPECT_TRUE(state.first_completion("", 0));
  EXPECT_TRUE(state.first_completion("", 0));
  // After 10000 episodes the ids held stay at a small constant rather than growing with each
  // episode.
  EXPECT_LE(state.completed_ids_held(), 6U);
}

// Each case starts from the valid single-lane DISABLED spec and applies one change. The validator
// reports only its first problem, so cases that change several fields pin which check runs first.
TEST(SessionSpec, ValidationReportsTheFirstProblemInItsFixedOrder) {
  struct Case {
    std::function<void(RuntimeSessionSpec&)> change;
    std::string expected;  // empty: valid
  };
  // NaN fails the "greater than zero" check because every comparison with NaN is false; infinity
  // passes it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {[](auto& s) { s.session_id.clear(), s.num_envs = 0; }, "runtime session_id must not be empty"},
      {[](auto& s) { s.model_component_id.clear(); }, "runtime model_component_id must not be empty"},
      {[](auto& s) { s.env_contract.spec->observation_space.reset(); },
       "runtime env_contract is missing observation_space"},
      {[](auto& s) { s.env_contract.spec->action_space.reset(); }, "runtime env_contract is missing action_space"},
      {[](auto& s) { s.max_episodes = 0; }, "runtime max_episodes must be greater than zero when set"},
      {[](auto& s) { s.max_episode_steps = -1; }, "runtime max_episode_steps must be greater than zero when set"},
      {[&](auto& s) { s.max_episode_seconds = nan; }, "runtime max_episode_seconds must be greater than zero when set"},
      {[](auto& s) { s.max_episode_seconds = std::numeric_limits<double>::infinity(); }, ""},
      {[](auto& s) { s.env_contract.autoreset_mode = AutoresetMode::NEXT_STEP, s.trial_index_base = 0; }, ""},
      {[](auto& s) { s.env_contract.autoreset_mode = AutoresetMode::NEXT_STEP, s.trial_index_base = 5; },
       "trial_index_base requires an env with autoreset disabled: under NEXT_STEP autoreset the env restarts its own "
       "lanes, so the runtime has no reset on which to deliver a trial ordinal"},
      // Trial indices travel as signed 64-bit integers: the run's last one must fit.
      {[](auto& s) { s.trial_index_base = largest_trial_index - 2, s.max_episodes = 3; }, ""},
      {[](auto& s) { s.trial_index_base = largest_trial_index; }, ""},
      {[](auto& s) { s.trial_index_base = largest_trial_index - 2, s.max_episodes = 4; },
       "trial_index_base 9223372036854775805 leaves no room for 4 episodes: their trial indices would pass "
       "9223372036854775807, the largest the env can receive (a signed 64-bit integer)"},
      {[](auto& s) { s.trial_index_base = 1ULL << 63; },
       "trial_index_base 9223372036854775808 is out of range: trial indices reach the env as signed 64-bit "
       "integers, at most 9223372036854775807"},
      {[](auto& s) { s.trial_index_base = std::numeric_limits<std::uint64_t>::max(), s.max_episodes = 2; },
       "trial_index_base 18446744073709551615 is out of range: trial indices reach the env as signed 64-bit "
       "integers, at most 9223372036854775807"},
      {[](auto& s) {
         // With base 0, 2^63 episodes take indices 0 through 2^63 − 1, which ends exactly at the
         // largest signed 64-bit value, so this count is accepted.
         s.env_contract.autoreset_mode = AutoresetMode::NEXT_STEP, s.trial_index_base = 0, s.max_episodes = 1ULL << 63;
       },
       ""},
      {[](auto& s) { s.env_contract.autoreset_mode = static_cast<AutoresetMode>(7), s.episode_seeds = {1}; },
       "episode_seeds requires an env with autoreset disabled: under NEXT_STEP autoreset the env seeds its own "
       "episode rolls, so explicit per-episode seeds cannot apply"},
      {[](auto& s) { s.env_contract.autoreset_mode = static_cast<AutoresetMode>(7); },
       "unknown autoreset mode 7 on the wire; this build supports UNSPECIFIED, NEXT_STEP, SAME_STEP, DISABLED only"},
      {[](auto& s) { s.env_contract.autoreset_mode = AutoresetMode::SAME_STEP, s.workflow_edition = "1999"; },
       "runtime cannot drive workflow edition 1999; this build implements 2026.06-0.1.0-rc.10"},
      {[](auto& s) { s.env_contract.autoreset_mode = AutoresetMode::SAME_STEP; },
       "SAME_STEP autoreset is reserved but not yet supported by the runtime; construct the env with NEXT_STEP or "
       "DISABLED autoreset"},
      {[](auto& s) { s.num_envs = 4, s.env_contract.autoreset_mode = AutoresetMode::NEXT_STEP; }, ""},
      {[](auto& s) { s.num_envs = 4, s.subset_step = true; }, ""},
      {[](auto& s) { s.num_envs = 4; },
       "vectorized runtime sessions (num_envs > 1) require NEXT_STEP autoreset unless the env steps lanes "
       "individually (the `subset_step` capability); DISABLED autoreset needs per-lane reset, which a stock gymnasium "
       "vector env cannot do. Use NEXT_STEP autoreset, serve lanes, or run with num_envs == 1."},
  };
  // Each case gets a fresh spec, so no change carries over into the next case, and the streamed
  // index names the failing case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto spec = spec_with(1, AutoresetMode::DISABLED);
    cases[i].change(spec);
    auto checked = validate_session_spec(spec);
    // A valid spec compares as the empty string, matching the cases whose expected text is empty.
    EXPECT_EQ(checked ? std::string() : checked.error(), cases[i].expected) << "case " << i;
  }
}

TEST(RuntimeErrorText, EachCaseRendersItsFixedText) {
  // The timeout's duration is printed with its unit suffix, seconds here and milliseconds below.
  // duration_text renders 1500 ms as 1.5s.
  EXPECT_EQ(RuntimeError(RuntimeError::Timeout{"env.step", "env-a", "local-env", 12, std::chrono::seconds(300)})
                .to_string(),
            "env.step timed out on route env-a component local-env at runtime step 12 after 300s");
  EXPECT_EQ(RuntimeError(RuntimeError::Timeout{"model.predict", "e", "local-model", 0, std::chrono::milliseconds(250)})
                .to_string(),
            "model.predict timed out on route e component local-model at runtime step 0 after 250ms");
  EXPECT_EQ(RuntimeError(RuntimeError::Cancelled{"e", 3, "interrupted by the host (signal)"}).to_string(),
            "route e cancelled at runtime step 3: interrupted by the host (signal)");
  // The trailing true makes this model error recoverable, as is_recoverable confirms; the nullopt
  // field does not appear in the text.
  RuntimeError model(RuntimeError::Model{"local-model", "boom", std::nullopt, true});
  EXPECT_EQ(model.to_string(), "model endpoint local-model request failed: boom");
  EXPECT_TRUE(model.is_recoverable());
  EXPECT_EQ(RuntimeError(RuntimeError::RouteIdentityMismatch{"m", "e:step_observation:000002"}).to_string(),
            "model endpoint m returned mismatched route identity for request e:step_observation:000002");
  // Each factory puts a fixed phrase for its kind in front of the message it is given.
  EXPECT_EQ(RuntimeError::protocol("x").to_string(), "protocol error: x");
  EXPECT_EQ(RuntimeError::hook("x").to_string(), "runtime hook failed: x");
  EXPECT_EQ(RuntimeError::invalid_spec("x").to_string(), "invalid runtime session spec: x");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(1500)), "1.5s");
}

TEST(PacedSelection, HoldsArrivalsForTheRoundOnlyWhileTheModelIsSlowerThanAStep) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const std::vector<std::size_t> waiting{0, 2, 5};
  PacedSelection paced;
  // Nothing measured yet, or the model faster than a step: every waiting group, at once.
  EXPECT_EQ(paced.select(waiting, 3), waiting);
  // A 50 µs predict against a 200 µs environment operation means the model is faster than a step,
  // so nothing is held and no wake-up time is set.
  paced.predict_took(microseconds(50));
  paced.env_operation_took(microseconds(200));
  EXPECT_EQ(paced.select(waiting, 3), waiting);
  EXPECT_FALSE(paced.held_until());
  // Slower than a step: held while operations are out, never when none is. A hold names its
  // end, twice a step's usual time after it began, for the route to wake at.
  for (int i = 0; i < 64; ++i) paced.predict_took(milliseconds(3));
  // The hold's end is bracketed by clock reads taken just before and just after select; 400 µs is
  // twice the 200 µs step time.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(paced.select(waiting, 3).empty());
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(paced.held_until());
  EXPECT_GE(*paced.held_until(), before + microseconds(400));
  EXPECT_LE(*paced.held_until(), after + microseconds(400));
  // With no environment operation in flight nothing would ever release a hold, so every waiting
  // group goes at once and the hold is cleared.
  EXPECT_EQ(paced.select(waiting, 0), waiting);
  EXPECT_FALSE(paced.held_until());
}

TEST(EpisodeSuccess, ReadsIsSuccessThenSuccess) {
  using pb::spaces_v1::MetaValue;
  // Builds an optional MetaMap from key/value pairs, so each case lists only the entries it needs.
  auto info = [](std::vector<std::pair<std::string, MetaValue>> entries) {
    MetaMap map;
    for (auto& [key, value] : entries) map.entries.emplace(key, value);
    return std::optional<MetaMap>(map);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(detail::episode_success(info({{"is_success", MetaValue{true}}})), true);
  // is_success is read first, but a string there does not count, so the integer 1 under success
  // decides.
  EXPECT_EQ(detail::episode_success(info({{"is_success", MetaValue{std::string("yes")}},
                                          {"success", MetaValue{std::int64_t{1}}}})),
            true);
  EXPECT_EQ(detail::episode_success(info({{"success", MetaValue{0.0}}})), false);
  // Numbers count as true when nonzero: 0.0 is false, and NaN, which compares unequal to zero, is
  // true.
  EXPECT_EQ(detail::episode_success(info({{"success", MetaValue{nan}}})), true);
  EXPECT_EQ(detail::episode_success(info({{"success", MetaValue{std::string("no")}}})), std::nullopt);
  // Neither key present, or no info at all, gives no answer rather than false.
  EXPECT_EQ(detail::episode_success(info({})), std::nullopt);
  EXPECT_EQ(detail::episode_success(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tovrel::runtime

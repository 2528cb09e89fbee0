// Route resolution and release: the refusals in their order (nothing registered by a refused
// resolve), the frame-window budget and its variable, history negotiation, precedence of a
// plan route over a spec-less horizon.
#include <cstdlib>

#include "base/log.hpp"
#include "model_engine/engine_fixture.hpp"

namespace tovrel::model::testing {
namespace {

// Exercises the engine's adapter resolver through the EngineTest fixture's resolve helper, its
// scripted worker and its counting configure hook. Each test resolves an env id with a route or
// none, a pinned execution horizon and, in some tests, a history offer and a lane count. It then
// checks the answer, the route registered under find_route, the hook's call count and the
// spec-less horizon kept per env id. Refusals are matched as exact CoreError text, and the refused
// ids checked here have no route registered afterwards. Release and repeated resolves show how a
// route or a stored horizon is replaced or forgotten.
TEST_F(EngineTest, RefusalsComeBeforeTheConfigureHook) {
  // One row per resolve: native is the chunk size the worker declares, chunk_batch whether it
  // defines a batched chunk corner, horizon the pinned execution horizon.
  struct Case {
    std::optional<std::uint32_t> native;
    bool chunk_batch;
    std::uint32_t horizon;
    std::string message;  // empty: accepted
  };
  // Rows walk the checks in order: 1024 passes and 1025 is over the bound; native_chunk=8 with no
  // corner is refused even at horizon 4; with the corner, 8 passes and 9 is refused as more than 8
  // actions per predict.
  const Case cases[] = {
      {std::nullopt, false, 1024, ""},
      {std::nullopt, false, 1025, "runtime pinned execution_horizon=1025, over the 1024 bound"},
      {8, false, 4,
       "model declares native_chunk=8 but defines no chunk corner (predict_chunk / predict_chunk_batch); drop the "
       "declaration or add the corner"},
      {8, true, 8, ""},
      {8, true, 9,
       "runtime pinned execution_horizon=9 but the model declares native_chunk=8: it cannot produce that many actions "
       "per predict. Lower the horizon to at most 8"},
  };
  for (const Case& c : cases) {
    worker->native = c.native;
    // The batch corner returns its input unchanged, and the empty function object in the other
    // rows means no corner is defined.
    worker->on_chunk_batch = c.chunk_batch ? [](std::vector<PayloadValue> in, std::uint32_t) -> ModelResult<std::vector<PayloadValue>> { return in; }
                                           : decltype(worker->on_chunk_batch){};
    // The call count taken before each resolve shows the hook ran exactly once on acceptance and
    // never on refusal, so every refusal comes before it.
    const int before = configure->calls;
    auto answer = resolve("env", pendulum_route(), c.horizon);
    if (c.message.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->native_chunk, c.native);
      EXPECT_EQ(configure->calls, before + 1);
    } else {
      ASSERT_FALSE(answer);
      // The expected error is a model error built with false as its second argument, compared with
      // the full message.
      EXPECT_EQ(answer.error(), CoreError::model(c.message, false));
      EXPECT_EQ(configure->calls, before);
    }
  }
}

TEST_F(EngineTest, ConfigureFailurePassesThroughAndRegistersNothing) {
  // A route already under "env" must survive a later failed resolve under another id.
  ASSERT_TRUE(resolve("env", pendulum_route(), 1));
  // From here on the hook answers every resolve with this internal error.
  configure->failure = CoreError::internal("ValueError: served route is missing 'plan'");
  auto answer = resolve("other", pendulum_route(), 1);
  ASSERT_FALSE(answer);
  // The hook's error text comes back with only the "internal error: " prefix that message() shows.
  EXPECT_EQ(answer.error().message(), "internal error: ValueError: served route is missing 'plan'");
  EXPECT_TRUE(engine.find_route("env"));
  EXPECT_FALSE(engine.find_route("other"));
}

TEST(FrameHistoryLimit, ParsesLikeTheVariableDocuments) {
  // Each pair is the variable's text (nullopt when unset) and the parsed limit: absent, empty,
  // blank, a bare sign, a negative, an exponent and a value past 64 bits all give 2147483648,
  // while surrounding whitespace and a leading plus are accepted, and 0 and the largest 64-bit
  // value are kept as given.
  const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
      {std::nullopt, 2147483648u},       {" +4000000000\t", 4000000000u}, {"4e9", 2147483648u},
      {"-1", 2147483648u},               {"", 2147483648u},              {"  ", 2147483648u},
      {"0", 0},                          {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 2147483648u}, {"+", 2147483648u},
  };
  // An unset case prints as "<absent>" when it fails.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_frame_history_limit(text), expected) << text.value_or("<absent>");
}

TEST_F(EngineTest, FrameWindowsAgainstTheBudget) {
  // Four 192-byte frames per lane; four lanes hold 3072 bytes.
  ::setenv("TOVREL_FRAME_HISTORY_LIMIT_BYTES", "3071", 1);
  // The last argument gives four lanes; at a 3071-byte budget the 4 x 768 = 3072 bytes of windows
  // are refused, and at exactly 3072 they pass, so only a total above the budget is refused.
  auto refused = resolve("env", image_route(), 1, true, 4);
  ::setenv("TOVREL_FRAME_HISTORY_LIMIT_BYTES", "3072", 1);
  auto accepted = resolve("env", image_route(), 1, true, 4);
  ::unsetenv("TOVREL_FRAME_HISTORY_LIMIT_BYTES");
  // The variable is cleared before the first ASSERT can return early, so later tests see the
  // default budget.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "model error: frame windows would hold 3072 bytes across 4 lane(s) (768 per lane), above the 3071-byte "
            "budget: shrink stack/size, or raise TOVREL_FRAME_HISTORY_LIMIT_BYTES");
  ASSERT_TRUE(accepted) << accepted.error().message();
}

TEST_F(EngineTest, HistoryNegotiation) {
  // The true argument offers history; a stack-4 image input at horizon 4 then gets history for key
  // "cam", not prunable, and the adapter records the negotiation.
  auto delivered = resolve("a", image_route(), 4, true);
  ASSERT_TRUE(delivered) << delivered.error().message();
  ASSERT_TRUE(delivered->history);
  EXPECT_EQ(delivered->history->keys, std::vector<std::string>{"cam"});
  EXPECT_FALSE(delivered->history->prunable);
  EXPECT_TRUE(engine.find_route("a")->adapter->history_negotiated);

  // The same route without a history offer at horizon 4 is refused, and no route is kept for "b".
  auto refused = resolve("b", image_route(), 4, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "frame-stacking (input 'cam' stack=4) needs every env step, but the runtime did not offer observation "
            "history (delivers_history) at execution_horizon=4: the window would hold only decision-point frames. Use "
            "a runtime that delivers history, stack=1, or execution_horizon=1.");
  EXPECT_FALSE(engine.find_route("b"));

  // Horizon 0 is stored as 1 on the adapter, and at that horizon no history is negotiated.
  auto single = resolve("c", image_route(), 0, false);
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->history);
  EXPECT_FALSE(engine.find_route("c")->adapter->history_negotiated);
  EXPECT_EQ(engine.find_route("c")->adapter->execution_horizon, 1u);
  // A plan without windows never refuses for history.
  EXPECT_TRUE(resolve("d", pendulum_route(), 4, false));
}

TEST_F(EngineTest, SpecLessHorizonsPlanPrecedenceAndRelease) {
  // Captures warn-level log lines so the missing-corner warning can be checked.
  log::CaptureSink sink(log::Level::warn);
  // With no route the resolve is spec-less: the horizon 4 is stored for "env", and predict reaches
  // the worker as "spec_less:4".
  ASSERT_TRUE(resolve("env", std::nullopt, 4));
  EXPECT_TRUE(sink.contains("the model defines no chunk corner (predict_chunk)"));
  EXPECT_EQ(engine.spec_less_horizon("env"), 4u);
  run(engine.predict(pendulum_predict("env", 1)));
  EXPECT_EQ(worker->calls.back(), "spec_less:4");

  // The scripted predict returns one zero action so the plan route can map it.
  worker->on_predict = [](PayloadValue, const mpb::EpisodeInfo&) -> ModelResult<PayloadValue> { return f32({0.0f}); };
  ASSERT_TRUE(resolve("env", pendulum_route(), 1));
  run(engine.predict(pendulum_predict("env", 1)));
  EXPECT_EQ(worker->calls.back(), "predict:ep0");  // the plan route wins over the horizon

  // Release drops the route and resets the stored horizon to 1; releasing an id never resolved
  // also succeeds.
  ASSERT_TRUE(run(engine.adapter_resolver()->release_adapter("env")));
  EXPECT_FALSE(engine.find_route("env"));
  EXPECT_EQ(engine.spec_less_horizon("env"), 1u);
  ASSERT_TRUE(run(engine.adapter_resolver()->release_adapter("never-resolved")));

  // Resolving at horizon 3 and then 0 leaves the default of 1.
  ASSERT_TRUE(resolve("env", std::nullopt, 3));
  ASSERT_TRUE(resolve("env", std::nullopt, 0));  // horizon 0 counts as 1 and forgets the horizon
  EXPECT_EQ(engine.spec_less_horizon("env"), 1u);
}

TEST_F(EngineTest, ResolvingAgainReplacesTheRouteWithAnEmptyHistory) {
  ASSERT_TRUE(resolve("env", image_route(), 1, true));
  auto first = engine.find_route("env");
  // Opening one episode and storing the counters makes the held totals start at 1; the second
  // resolve installs a new route with an empty history, so both totals read 0.
  first->history.episode("ep");
  first->counters->store_from(first->history);
  EXPECT_EQ(engine.held_totals()->first, 1u);
  ASSERT_TRUE(resolve("env", image_route(), 1, true));
  EXPECT_NE(engine.find_route("env"), first);
  EXPECT_EQ(*engine.held_totals(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

// A model without a configure hook resolves as one whose hook answers "no plan": spec-less at
// the pinned horizon, after the same native-chunk checks.
TEST(EngineWithoutConfigure, ResolvesSpecLessAtThePinnedHorizon) {
  async::EventLoop loop{{"engine-test", 1}};
  async::EventLoop pool{{"engine-pool", 1}};
  auto worker = std::make_shared<ScriptedWorker>();
  // The null second argument gives an engine with no configure hook.
  ModelEngine engine(worker, nullptr, pool.executor());
  auto resolve = [&](std::string env_id, std::uint32_t horizon) {
    auto resolver = engine.adapter_resolver();
    EXPECT_NE(resolver, nullptr);
    auto answer =
        async::block_on(loop.executor(), resolver->resolve_adapter(std::move(env_id), EnvContract{}, horizon, true));
    EXPECT_TRUE(answer.has_value());
    return std::move(*answer);
  };
  // A native chunk of 3 with a single chunk corner: horizon 3 is accepted, stored as spec-less and
  // registers no route.
  worker->native = 3;
  worker->on_chunk = [](PayloadValue input, std::uint32_t,
                        const mpb::EpisodeInfo&) -> ModelResult<std::optional<PayloadValue>> { return input; };
  auto answer = resolve("env", 3);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->native_chunk, std::optional<std::uint32_t>(3));
  EXPECT_FALSE(answer->history);
  EXPECT_EQ(engine.spec_less_horizon("env"), 3u);
  EXPECT_FALSE(engine.find_route("env"));

  // Horizon 4 is refused by the same native-chunk check, and nothing is stored for "other".
  auto over = resolve("other", 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "model error: runtime pinned execution_horizon=4 but the model declares native_chunk=3: it cannot produce "
            "that many actions per predict. Lower the horizon to at most 3");
  EXPECT_EQ(engine.spec_less_horizon("other"), 1u);

  ASSERT_TRUE(resolve("env", 1));  // horizon 1 forgets the stored horizon
  EXPECT_EQ(engine.spec_less_horizon("env"), 1u);
}

}  // namespace
}  // namespace tovrel::model::testing

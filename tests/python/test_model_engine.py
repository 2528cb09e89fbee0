"""PyModel and the model engine driven through the test module's entry points: real
gymnasium CartPole and Pendulum spaces and observations, numpy policies, adapter plans from
configure_fn, chunks, batches, fused groups, and the texts of failures. Predicts travel as a
served model's would: validated, observation on the wire, reply encoded against the action
space and decoded back."""

import gc
import json

import gymnasium as gym
import numpy as np
import pytest

from tovrel import _tovrel

vt = pytest.importorskip("_tovrel_values_testing")
me = vt.model_engine

PENDULUM_TAGS = json.dumps({"observation": {"type": "state", "role": "proprio/joint_pos"},
                            "action": {"components": [{"role": "action/joint_pos", "dim": 1, "range": [-2, 2]}]}})
PENDULUM_SPEC = json.dumps({"input": {"type": "state", "components": ["proprio/joint_pos"]},
                            "output": {"components": [{"role": "action/joint_pos", "dim": 1, "range": [-1, 1]}]}})


def contract_of(name, num_envs=1):
    env = gym.make(name)
    contract = vt.env_contract(name, num_envs, observation_space=vt.space_spec_from_gym_space(env.observation_space),
                               action_space=vt.space_spec_from_gym_space(env.action_space))
    return env, contract


def cartpole_policy(obs, context):
    return int(np.from_dlpack(obs)[2] > 0)


def pendulum_plan_hook(env):
    def configure(contract):
        return {"plan": me.adapters_resolve(PENDULUM_TAGS, env.observation_space, env.action_space, PENDULUM_SPEC)}
    return configure


def test_constructor_arguments_and_seams():
    model = _tovrel.PyModel(cartpole_policy, native_chunk=0, allow_fusion=False)
    assert type(model).__text_signature__ == (
        "(predict_fn, configure_fn=None, on_episode_end=None, on_close=None, predict_chunk_fn=None, "
        "predict_batch_fn=None, predict_chunk_batch_fn=None, allow_fusion=True, native_chunk=None)")
    with pytest.raises(TypeError):
        _tovrel.PyModel()
    with pytest.raises(TypeError, match="unexpected keyword"):
        _tovrel.PyModel(cartpole_policy, chunk=3)
    # A model that could not predict is refused when it is made, not at its first predict.
    for arguments, text in [((5,), "predict_fn must be callable, got int"),
                            ((None,), "predict_fn must be callable, got None"),
                            ((cartpole_policy, None, None, "close"), "on_close must be callable, got str"),
                            ((cartpole_policy,) + (None,) * 5 + (np.zeros(2),),
                             "predict_chunk_batch_fn must be callable, got numpy.ndarray")]:
        with pytest.raises(TypeError, match=f"^{text}$"):
            _tovrel.PyModel(*arguments)
    _tovrel.PyModel(cartpole_policy, None, None, None, None, None, None)  # None leaves a callable out
    with pytest.raises(OverflowError):
        _tovrel.PyModel(cartpole_policy, native_chunk=-1)
    with pytest.raises(OverflowError):
        _tovrel.PyModel(cartpole_policy, native_chunk=2**32)
    with pytest.raises(TypeError) as raised:
        _tovrel.PyModel(cartpole_policy, native_chunk="8")
    assert "native_chunk" in str(raised.value) + "".join(getattr(raised.value, "__notes__", []))
    with pytest.raises(TypeError) as raised:
        _tovrel.PyModel(cartpole_policy, allow_fusion="yes")
    assert "allow_fusion" in str(raised.value) + "".join(getattr(raised.value, "__notes__", []))


def test_worker_flags_and_contexts():
    only_predict = me.build(me.PyModel(cartpole_policy, allow_fusion=True))
    assert me.worker_flags(only_predict) == {"has_chunk": False, "has_batch": False, "has_chunk_batch": False,
                                            "supports_fusion": False, "native_chunk": None}
    batch_no_fusion = me.build(me.PyModel(cartpole_policy, predict_batch_fn=lambda o, c: o, allow_fusion=False,
                                          native_chunk=0))
    flags = me.worker_flags(batch_no_fusion)
    assert flags["has_batch"] and not flags["supports_fusion"] and flags["native_chunk"] == 0
    with pytest.raises(RuntimeError, match="^internal error: predict_batch not implemented$"):
        me.worker_predict_batch(only_predict, [1.0])
    assert me.context() == {"episode_id": "", "episode_seed": None}
    assert me.context("ep", -5) == {"episode_id": "ep", "episode_seed": -5}


def test_a_model_referenced_by_its_own_callable_is_collected():
    collected = []

    class Policy:
        def __call__(self, obs, context):
            return 0

        def __del__(self):
            collected.append(True)

    policy = Policy()
    policy.model = _tovrel.PyModel(policy)
    del policy
    gc.collect()
    assert collected == [True]


def test_cartpole_spec_less_predicts_equal_the_policy():
    env, contract = contract_of("CartPole-v1")
    contexts = []

    def policy(obs, context):
        contexts.append(context)
        return cartpole_policy(obs, context)

    engine = me.build(me.PyModel(policy))
    obs, _ = env.reset(seed=7)
    for step in range(20):
        [[action]] = me.predict(engine, "cart", contract, obs, ["ep-1"])
        assert action == cartpole_policy(vt.Tensor(obs, [4], "float32"), None)
        obs, _, terminated, truncated, _ = env.step(int(action))
        if terminated or truncated:
            break
    assert contexts[0] == {"episode_id": "ep-1", "episode_seed": None}

    # Three lanes reach predict_fn as one batched observation with an empty context.
    seen = []

    def batched(obs, context):
        seen.append((np.from_dlpack(obs).shape, context))
        return (np.from_dlpack(obs)[:, 2] > 0).astype(np.int64)

    lanes = np.stack([env.observation_space.sample() for _ in range(3)])
    engine = me.build(me.PyModel(batched))
    [actions] = me.predict(engine, "cart", vt.env_contract("CartPole-v1", 3, observation_space=contract.observation_space,
                                                          action_space=contract.action_space),
                           lanes, ["a", "b", "c"])
    assert [int(a) for a in actions] == list((lanes[:, 2] > 0).astype(int))
    assert seen == [((3, 4), {"episode_id": "", "episode_seed": None})]

    # An action outside the action space is refused by the worker's own encoding.
    engine = me.build(me.PyModel(lambda obs, context: 5))
    with pytest.raises(RuntimeError, match=r"^internal error: ValueError: \$: value 5 not in range \[0, 2\)$"):
        me.predict(engine, "cart", contract, obs, ["ep"])
    env.close()


def test_pendulum_plan_route_maps_actions_and_counts_adapter_time():
    env, contract = contract_of("Pendulum-v1")
    inputs = []

    def policy(obs, context):
        inputs.append(np.from_dlpack(obs).copy())
        return np.array([0.5], np.float32)

    ended, closed = [], []
    engine = me.build(me.PyModel(policy, configure_fn=pendulum_plan_hook(env), on_episode_end=ended.append,
                                 on_close=lambda: closed.append(True)))
    assert me.resolve(engine, "pend", contract) == {"native_chunk": None, "history": None}
    obs, _ = env.reset(seed=3)
    [[action]] = me.predict(engine, "pend", contract, obs, ["ep"])
    np.testing.assert_array_equal(action, np.array([1.0], np.float32))  # 0.5 in [-1, 1] is 1.0 in [-2, 2]
    np.testing.assert_array_equal(inputs[0], obs)
    episodes, held_bytes, adapter_ns = me.held(engine)
    assert (episodes, held_bytes) == (0, 0) and adapter_ns > 0
    assert me.held(engine)[2] == 0
    me.episode_end(engine, "pend", ["ep", "other"])
    me.close(engine)
    assert ended == ["ep", "other"] and closed == [True]
    env.close()


@pytest.mark.parametrize("answer, message", [
    ({}, "internal error: ValueError: served route is missing 'plan'"),
    ({"plan": None}, "internal error: TypeError: served route 'plan' is not an AdapterPlan"),
    (5, "internal error: TypeError: 'int' object is not an instance of 'dict'"),
    ("customs-none", "internal error: TypeError: 'None' is not an instance of 'dict'"),
    ("customs-int-key", "internal error: TypeError: 'int' object is not an instance of 'str'"),
])
def test_configure_answers_that_are_refused(answer, message):
    env, contract = contract_of("Pendulum-v1")

    def configure(contract_object):
        assert contract_object.observation_space is not None
        if answer in ("customs-none", "customs-int-key"):
            customs = None if answer == "customs-none" else {3: print}
            return {"plan": pendulum_plan_hook(env)(contract_object)["plan"], "customs": customs, "obs_encodings": None}
        return answer

    engine = me.build(me.PyModel(cartpole_policy, configure_fn=configure))
    with pytest.raises(RuntimeError) as raised:
        me.resolve(engine, "pend", contract)
    assert str(raised.value) == message
    env.close()


def test_horizons_chunks_and_native_chunk():
    env, contract = contract_of("Pendulum-v1")
    calls = []

    def chunk_fn(obs, horizon, context):
        calls.append(horizon)
        return np.linspace(-1, 1, horizon, dtype=np.float32).reshape(horizon, 1)

    engine = me.build(me.PyModel(lambda o, c: np.zeros(1, np.float32), configure_fn=pendulum_plan_hook(env),
                                 predict_chunk_fn=chunk_fn))
    me.resolve(engine, "pend", contract, horizon=3)
    obs, _ = env.reset(seed=1)
    steps = me.predict(engine, "pend", contract, obs, ["ep"])
    assert [float(step[0][0]) for step in steps] == [-2.0, 0.0, 2.0]
    assert calls == [3]

    declared = me.build(me.PyModel(lambda o, c: 0, configure_fn=pendulum_plan_hook(env), predict_chunk_fn=chunk_fn,
                                   native_chunk=8))
    with pytest.raises(RuntimeError, match=r"^model error: runtime pinned execution_horizon=9 but the model declares "
                                           r"native_chunk=8: .* Lower the horizon to at most 8$"):
        me.resolve(declared, "pend", contract, horizon=9)

    # A route without a plan: the chunk callable answers for the one lane, with the chunk's
    # first action now and the next ones queued up to the horizon.
    spec_less = me.build(me.PyModel(lambda o, c: np.zeros(1, np.float32), configure_fn=lambda contract: None,
                                    predict_chunk_fn=chunk_fn))
    me.resolve(spec_less, "raw", contract, horizon=3)
    steps = me.predict(spec_less, "raw", contract, obs, ["ep"])
    assert [float(step[0][0]) for step in steps] == [-1.0, 0.0, 1.0]

    short = me.build(me.PyModel(lambda o, c: 0, configure_fn=lambda contract: None, native_chunk=4,
                                predict_chunk_fn=lambda o, h, c: np.zeros((3, 1), np.float32)))
    me.resolve(short, "raw", contract, horizon=3)
    with pytest.raises(RuntimeError, match=r"^internal error: ValueError: model declares native_chunk=4 but its chunk "
                                           r"corner returned 3 frames at execution_horizon=3"):
        me.predict(short, "raw", contract, obs, ["ep"])
    empty = me.build(me.PyModel(lambda o, c: 0, configure_fn=lambda contract: None,
                                predict_chunk_fn=lambda o, h, c: []))
    me.resolve(empty, "raw", contract, horizon=2)
    with pytest.raises(RuntimeError, match=r"^internal error: ValueError: predict_chunk returned an empty chunk; "
                                           r"return at least one action$"):
        me.predict(empty, "raw", contract, obs, ["ep"])
    env.close()


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


def test_batches_fusion_and_failures_per_group():
    env, contract = contract_of("Pendulum-v1")
    contract2 = vt.env_contract("Pendulum-v1", 2, observation_space=contract.observation_space,
                                action_space=contract.action_space)
    batch_sizes = []

    def batch_fn(observations, contexts):
        batch_sizes.append(len(observations))
        assert [c["episode_id"] for c in contexts] == [f"e{i}" for i in range(len(observations))] or len(observations) == 3
        return [np.array([0.25], np.float32) for _ in observations]

    engine = me.build(me.PyModel(lambda o, c: 0, configure_fn=pendulum_plan_hook(env), predict_batch_fn=batch_fn))
    me.resolve(engine, "a", contract)
    me.resolve(engine, "b", contract)
    two = np.stack([env.observation_space.sample() for _ in range(2)])
    [[first, second]] = me.predict(engine, "a", contract2, two, ["e0", "e1"])
    assert float(first[0]) == 0.5 and batch_sizes == [2]

    one = env.observation_space.sample()
    results = me.grouped(engine, [("a", contract2, two, ["x0", "x1"]), ("b", contract, one, ["y0"]),
                                  ("b", contract, None, ["z0"])])
    assert batch_sizes == [2, 3]  # both prepared groups in one call
    assert len(results[0][0]) == 2 and len(results[1][0]) == 1
    assert results[2] == "model error: observation absent; a predict request must carry an observation"

    def failing(obs, context):
        raise KeyError("boom")

    def unprintable(obs, context):
        raise Unprintable()

    for predict_fn, text in ((failing, "KeyError: 'boom'"), (unprintable, "Unprintable: <exception str() failed>")):
        broken = me.build(me.PyModel(predict_fn, configure_fn=pendulum_plan_hook(env)))
        me.resolve(broken, "a", contract)
        with pytest.raises(RuntimeError) as raised:
            me.predict(broken, "a", contract, one, ["e"])
        assert str(raised.value) == ("internal error: " + text +
                                     "\nadapter-assembled model input (per lane): float32[3]; lanes: 1")
    env.close()


def test_request_validation_reaches_the_caller():
    env, contract = contract_of("CartPole-v1")
    engine = me.build(me.PyModel(cartpole_policy))
    obs, _ = env.reset(seed=0)
    with pytest.raises(RuntimeError, match=r'^internal error: model predict has duplicate episode_id "a"$'):
        me.predict(engine, "cart", vt.env_contract("CartPole-v1", 2, observation_space=contract.observation_space,
                                                  action_space=contract.action_space),
                   np.stack([obs, obs]), ["a", "a"])
    with pytest.raises(RuntimeError, match="^internal error: model env_id is empty$"):
        me.predict(engine, "", contract, obs, ["a"])
    env.close()


def test_chunk_batches_and_a_chunk_callable_answering_none():
    env, contract = contract_of("Pendulum-v1")
    contract2 = vt.env_contract("Pendulum-v1", 2, observation_space=contract.observation_space,
                                action_space=contract.action_space)
    calls = []

    def chunk_batch(observations, horizon, contexts):
        calls.append((len(observations), horizon, [c["episode_id"] for c in contexts]))
        return [np.full((horizon, 1), 0.5 * lane, np.float32) for lane in range(len(observations))]

    engine = me.build(me.PyModel(lambda o, c: 0, configure_fn=pendulum_plan_hook(env), predict_chunk_batch_fn=chunk_batch,
                                 predict_chunk_fn=lambda o, h, c: None))
    me.resolve(engine, "pend", contract, horizon=3)
    steps = me.predict(engine, "pend", contract2, np.stack([env.observation_space.sample()] * 2), ["a", "b"])
    assert calls == [(2, 3, ["a", "b"])]
    assert [[float(lane[0]) for lane in step] for step in steps] == [[0.0, 1.0]] * 3

    only_chunk = me.build(me.PyModel(lambda o, c: 0, configure_fn=pendulum_plan_hook(env),
                                     predict_chunk_fn=lambda o, h, c: None))
    me.resolve(only_chunk, "pend", contract, horizon=2)
    with pytest.raises(RuntimeError, match=r"^model error: model reports a chunk corner \(has_chunk\) but predict_chunk "
                                           r"returned None\nadapter-assembled model input"):
        me.predict(only_chunk, "pend", contract, env.observation_space.sample(), ["a"])
    env.close()

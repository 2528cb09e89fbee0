"""The model engine's predict path beside its floors, measured in one run.

Run with the build's test modules importable (the engine has no public entry point until the
model server and the local runner land; this drives it through the test module):
    PYTHONPATH=build/release/python python3 bench/python/bench_model_engine.py

  - spec-less CartPole predict of a trivial policy (validate, wire decode, the hop to the model
    loop and to the blocking pool, the policy under the interpreter lock, reply encoded and
    decoded), beside the least a hand-off to another thread costs from Python: the same policy
    submitted to a one-thread concurrent.futures pool and its result awaited;
  - Pendulum predict through an adapter plan (state in, range-mapped action out), beside the
    same plan's transform_obs and transform_action handed off to a one-thread pool from Python;
  - 8 Pendulum groups in one fused grouped predict (one batched call), beside 8 predicts.
Figures are the best of several repeats; ratios compare figures of this run. The machine may
be shared, so the load average is printed with them.
"""

import json
import os
import timeit
from concurrent.futures import ThreadPoolExecutor

import gymnasium as gym
import numpy as np

import _tovrel_values_testing as vt

me = vt.model_engine
TAGS = json.dumps({"observation": {"type": "state", "role": "proprio/joint_pos"},
                   "action": {"components": [{"role": "action/joint_pos", "dim": 1, "range": [-2, 2]}]}})
SPEC = json.dumps({"input": {"type": "state", "components": ["proprio/joint_pos"]},
                   "output": {"components": [{"role": "action/joint_pos", "dim": 1, "range": [-1, 1]}]}})
HALF = np.array([0.5], np.float32)


def best(statement, number, repeat=7):
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number


def contract_of(env, num_envs=1):
    return vt.env_contract(env.spec.id, num_envs, observation_space=vt.space_spec_from_gym_space(env.observation_space),
                           action_space=vt.space_spec_from_gym_space(env.action_space))


def row(label, ours, floor):
    print(f"  {label:<44} {ours * 1e6:9.1f} us {floor * 1e6:9.1f} us {ours / floor:8.2f}")


def main():
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())} (shared machine: figures are noisy)")
    print("                                                  engine       floor    ratio")

    cartpole = gym.make("CartPole-v1")
    obs, _ = cartpole.reset(seed=0)

    def policy(observation, context):
        return 1

    engine = me.build(me.PyModel(policy))
    contract = contract_of(cartpole)
    ours = best(lambda: me.predict(engine, "cart", contract, obs, ["ep"]), 2000)
    with ThreadPoolExecutor(1) as pool:
        floor = best(lambda: pool.submit(policy, obs, {"episode_id": "ep", "episode_seed": None}).result(), 2000)
    row("spec-less CartPole predict / thread hand-off", ours, floor)

    pendulum = gym.make("Pendulum-v1")
    obs, _ = pendulum.reset(seed=0)
    plan = me.adapters_resolve(TAGS, pendulum.observation_space, pendulum.action_space, SPEC)
    model = me.PyModel(lambda observation, context: HALF, configure_fn=lambda c: {"plan": plan},
                       predict_batch_fn=lambda observations, contexts: [HALF] * len(observations))
    engine = me.build(model)
    contract = contract_of(pendulum)
    me.resolve(engine, "pend", contract)
    observation = vt.Tensor(obs, [3], "float32")
    half = vt.Tensor(HALF, [1], "float32")

    def plan_steps():
        plan.transform_obs({"<obs>": observation})
        return plan.transform_action(half)

    with ThreadPoolExecutor(1) as pool:
        floor = best(lambda: pool.submit(plan_steps).result(), 2000)
    ours = best(lambda: me.predict(engine, "pend", contract, obs, ["ep"]), 2000)
    row("Pendulum plan predict / plan steps handed off", ours, floor)

    for index in range(8):
        me.resolve(engine, f"pend{index}", contract)
    groups = [(f"pend{index}", contract, obs, [f"ep{index}"]) for index in range(8)]
    fused = best(lambda: me.grouped(engine, groups), 500)
    apart = best(lambda: [me.predict(engine, f"pend{index}", contract, obs, [f"ep{index}"]) for index in range(8)], 500)
    row("8 groups fused / 8 predicts", fused, apart)


if __name__ == "__main__":
    main()

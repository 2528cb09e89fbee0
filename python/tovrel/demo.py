"""The built-in example: serve CartPole-v1 over a Unix socket and drive it from a client.

    python3 -m tovrel.demo [--lanes 4] [--episodes 8] [--seed 0]

A `PyEnvServer` serves `--lanes` CartPole-v1 environments (one thread per lane) in the
background of this process; a `PyVectorEnvClient` connects over the socket, resets every lane
with its own seed and steps all lanes together with a small built-in policy until
`--episodes` episodes have ended. Prints each episode's return and length, then the
percentiles of the step round trip (one request for all lanes, measured at the client).

Then it evaluates the same policy (without its random actions) as a `PyModel` with
`run_local_for_episodes`: `--episodes` seeded episodes over freshly served lanes, printed as the
per-episode table and the telemetry rows of the run.
"""

import argparse
import os
import tempfile
import time

import gymnasium as gym
import numpy as np

from tovrel import PyEnvServer, PyModel, PyVectorEnvClient

# A linear controller on the pole angle and its rate; a tenth of the actions are random so that the
# episodes differ.
POLICY_WEIGHTS = np.array([0.0, 0.0, 1.0, 1.0])
RANDOM_ACTION_RATE = 0.1


def choose_actions(observations, rng):
    greedy = (observations @ POLICY_WEIGHTS > 0).astype(np.int64)
    explore = rng.random(len(greedy)) < RANDOM_ACTION_RATE
    return np.where(explore, rng.integers(0, 2, len(greedy)), greedy)


def make_lane():
    # Each lane restarts its own episodes: on the step after an episode ends, the wrapper
    # resets and returns the fresh observation with reward 0 (gymnasium's NEXT_STEP mode),
    # which the metadata declares so that the server checks it and the client starts a new
    # episode id for that lane.
    env = gym.wrappers.Autoreset(gym.make("CartPole-v1"))
    env.metadata = {**env.metadata, "autoreset_mode": gym.vector.AutoresetMode.NEXT_STEP}
    return env


def percentile_text(samples_us):
    values = np.percentile(samples_us, [50, 90, 99])
    return (f"p50 {values[0]:.0f} us, p90 {values[1]:.0f} us, p99 {values[2]:.0f} us, "
            f"max {max(samples_us):.0f} us")


def run(lanes, episodes, seed):
    rng = np.random.default_rng(seed)
    with tempfile.TemporaryDirectory(prefix="tovrel-demo-") as directory:
        address = f"unix://{os.path.join(directory, 'cartpole.sock')}"
        server = PyEnvServer([make_lane() for _ in range(lanes)], address)
        server.start()
        try:
            client = PyVectorEnvClient(server.address(), request_timeout_seconds=30.0)
            print(f"serving CartPole-v1 with {client.num_envs()} lanes at {client.address()}")
            observations, infos = client.reset(seeds=[seed + lane for lane in range(lanes)])
            episode_ids = list(infos["episode_ids"])
            returns = np.zeros(lanes)
            lengths = np.zeros(lanes, np.int64)
            awaiting_autoreset = np.zeros(lanes, bool)
            finished = []
            latencies_us = []
            print(f"{'episode':>7}  {'lane':>4}  {'return':>6}  {'length':>6}  id")
            while len(finished) < episodes:
                actions = choose_actions(np.asarray(observations), rng)
                start = time.perf_counter()
                observations, rewards, terminated, truncated, infos = client.step(actions)
                latencies_us.append((time.perf_counter() - start) * 1e6)
                rewards = np.asarray(rewards)
                done = np.asarray(terminated) | np.asarray(truncated)
                for lane in range(lanes):
                    # The step after an episode ended only delivers the lane's fresh observation.
                    if awaiting_autoreset[lane]:
                        awaiting_autoreset[lane] = False
                        continue
                    awaiting_autoreset[lane] = False
                    returns[lane] += rewards[lane]
                    lengths[lane] += 1
                    if done[lane]:
                        finished.append((lane, returns[lane], lengths[lane], episode_ids[lane]))
                        print(f"{len(finished):>7}  {lane:>4}  {returns[lane]:>6.0f}  {lengths[lane]:>6}  "
                              f"{episode_ids[lane]}")
                        returns[lane] = 0.0
                        lengths[lane] = 0
                        awaiting_autoreset[lane] = True
                episode_ids = list(infos["episode_ids"])
            client.close()
        finally:
            server.shutdown()

    mean_return = np.mean([episode[1] for episode in finished[:episodes]])
    print(f"mean return over {episodes} episodes: {mean_return:.1f}")
    print(f"step round trip ({lanes} lanes per request, {len(latencies_us)} requests): "
          f"{percentile_text(latencies_us)}")
    total_seconds = sum(latencies_us) / 1e6
    print(f"throughput: {len(latencies_us) * lanes / total_seconds:,.0f} environment steps/s")


def greedy_predict(observation, context):
    return int(np.from_dlpack(observation).reshape(-1) @ POLICY_WEIGHTS > 0)


def evaluate(lanes, episodes, seed):
    with tempfile.TemporaryDirectory(prefix="tovrel-demo-") as directory:
        server = PyEnvServer([gym.make("CartPole-v1") for _ in range(lanes)],
                             f"unix://{os.path.join(directory, 'evaluate.sock')}")
        server.start()
        try:
            result = PyModel(greedy_predict).run_local_for_episodes(
                server.address(), episodes, seeds=range(seed, seed + episodes), close_env=True)
        finally:
            server.shutdown()
    print(f"\nlocal evaluation of the greedy policy, {episodes} seeded episodes over {lanes} lanes")
    print(f"{'index':>5}  {'seed':>6}  {'lane':>4}  {'steps':>5}  {'return':>6}  {'end':>9}  {'seconds':>7}")
    for episode in sorted(result["episodes"], key=lambda episode: episode["index"]):
        end = "truncated" if episode["truncated"] else "terminated"
        print(f"{episode['index']:>5}  {episode['seed']:>6}  {episode['env_index']:>4}  {episode['steps']:>5}  "
              f"{episode['reward']:>6.0f}  {end:>9}  {episode['duration_s']:>7.3f}")
    print(f"\n{'operation':<30} {'metric':<16} {'unit':<5} {'count':>6} {'avg':>9} {'p50':>9} {'p95':>9} {'p99':>9}")
    for row in result["telemetry"]:
        print(f"{row['op']:<30} {row['metric']:<16} {row['unit']:<5} {row['count']:>6} {row['avg']:>9.3f} "
              f"{row['p50']:>9.3f} {row['p95']:>9.3f} {row['p99']:>9.3f}")


def main():
    parser = argparse.ArgumentParser(description="Serve CartPole-v1 with tovrel and drive it from a client.")
    parser.add_argument("--lanes", type=int, default=4, help="environments served, one thread each")
    parser.add_argument("--episodes", type=int, default=8, help="episodes to run before stopping")
    parser.add_argument("--seed", type=int, default=0, help="seed of lane 0 (lane i gets seed + i)")
    arguments = parser.parse_args()
    if arguments.lanes < 2:
        parser.error("--lanes must be at least 2 (a single environment is served to PyEnvClient)")
    if arguments.episodes < 1:
        parser.error("--episodes must be at least 1")
    run(arguments.lanes, arguments.episodes, arguments.seed)
    evaluate(arguments.lanes, arguments.episodes, arguments.seed)


if __name__ == "__main__":
    main()

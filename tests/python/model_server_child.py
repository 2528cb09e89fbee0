"""A model served in a child process for the model server tests. argv[1] is JSON: the model
kind, the address and ServeOptions keywords. Prints "returned" when serve() returned, or the
exception as "failed <Type>: <text>" (exit status 3); with "linger_seconds" the process then
lives that much longer, so model calls that start after serve() are seen. Models with a close
hook print "closed" when it runs; the stuck, slow and configured models print "predicting" when
a predict starts, the batch model "batch <lanes>" for each call of its batch callable. The
configured model's held calls return once the file named by "release_file" exists, so a test
decides what is still running when its signals land; its predicts print "predicted" as they
return. Python's SIGINT handler is installed first unless "inherit_sigint" is set: a test run
started in the background hands SIGINT ignored to its children."""

import json
import os
import signal
import sys
import time

import numpy as np

from tovrel import _tovrel

PENDULUM_TAGS = json.dumps({"observation": {"type": "state", "role": "proprio/joint_pos"},
                            "action": {"components": [{"role": "action/joint_pos", "dim": 1, "range": [-2, 2]}]}})
PENDULUM_SPEC = json.dumps({"input": {"type": "state", "components": ["proprio/joint_pos"]},
                            "output": {"components": [{"role": "action/joint_pos", "dim": 1, "range": [-1, 1]}]}})


def say(line):
    # One write a line: print() writes the text and its newline apart, so two model callables
    # printing at once could join their texts on one line.
    os.write(1, (line + "\n").encode())


def cartpole_policy(obs, context):
    return int(np.from_dlpack(obs)[2] > 0)


def pendulum_configure(contract):
    return {"plan": _tovrel.adapters_resolve(PENDULUM_TAGS, contract.observation_space, contract.action_space,
                                             PENDULUM_SPEC)}


def build(kind, release_file=None):
    if kind == "cartpole":
        return _tovrel.PyModel(cartpole_policy)
    if kind == "trivial":
        return _tovrel.PyModel(lambda obs, context: 0)
    if kind == "pendulum_plan":
        return _tovrel.PyModel(lambda obs, context: np.array([0.5], np.float32), configure_fn=pendulum_configure)
    if kind == "pendulum_batch":
        def batch(observations, contexts):
            say(f"batch {len(observations)}")
            time.sleep(0.05)  # long enough for the predicts of other clients to queue up behind it
            return [np.array([0.5], np.float32)] * len(observations)
        return _tovrel.PyModel(lambda obs, context: np.array([0.5], np.float32), configure_fn=pendulum_configure,
                               predict_batch_fn=batch)
    if kind == "pendulum_empty":
        return _tovrel.PyModel(lambda obs, context: np.array([0.5], np.float32), configure_fn=lambda contract: {})
    def chunk(obs, horizon, context):
        return [cartpole_policy(obs, context)] * horizon
    if kind == "native8":
        return _tovrel.PyModel(cartpole_policy, configure_fn=lambda contract: None, predict_chunk_fn=chunk,
                               native_chunk=8)
    if kind == "chunk_without_configure":
        return _tovrel.PyModel(cartpole_policy, predict_chunk_fn=chunk, native_chunk=2)
    if kind == "closing":
        return _tovrel.PyModel(cartpole_policy, on_close=lambda: say("closed"))
    if kind == "stuck":
        def stuck(obs, context):
            say("predicting")
            time.sleep(120)
            return 0
        return _tovrel.PyModel(stuck, on_close=lambda: say("closed"))
    if kind == "slow":
        def slow(obs, context):
            say("predicting")
            time.sleep(2)
            return 0
        return _tovrel.PyModel(slow, on_close=lambda: say("closed"))
    if kind == "configured":
        # Every model callable prints when it starts. Predicts and the configure of an
        # environment whose id is "slow" are held until the release file exists (at most 60 s);
        # that configure prints "configured" at its end.
        def held():
            deadline = time.monotonic() + 60
            while not os.path.exists(release_file) and time.monotonic() < deadline:
                time.sleep(0.01)

        def configure(contract):
            say("configuring")
            if contract.id == "slow":
                held()
                say("configured")
            return None

        def predict(obs, context):
            say("predicting")
            held()
            say("predicted")
            return 0
        return _tovrel.PyModel(predict, configure_fn=configure,
                               on_episode_end=lambda episode_id: say("episode end"),
                               on_close=lambda: say("closed"))
    if kind == "chunk3":
        return _tovrel.PyModel(cartpole_policy, configure_fn=lambda contract: None, predict_chunk_fn=chunk)
    raise ValueError(kind)


def main():
    config = json.loads(sys.argv[1])
    if not config.get("inherit_sigint"):
        signal.signal(signal.SIGINT, signal.default_int_handler)
    model = build(config["model"], config.get("release_file"))
    options = _tovrel.ServeOptions(**config.get("options", {}))
    say("starting")
    try:
        model.serve(config["address"], options)
    except Exception as error:  # reported to the test
        say(f"failed {type(error).__name__}: {error}")
        time.sleep(config.get("linger_seconds", 0))
        sys.exit(3)
    say("returned")
    time.sleep(config.get("linger_seconds", 0))


if __name__ == "__main__":
    main()

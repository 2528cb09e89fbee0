"""A model served with PyModel.serve for the PyModelClient tests.

usage: serve_model_for_client.py KIND ADDRESS EVENTS_FILE

KIND "cartpole": one action per predict, 1 when the pole leans right. KIND "chunk4": chunks of
`horizon` actions 10 * <chunk number> + 0, 1, ...; every episode end the model hears of is
written to EVENTS_FILE as "end <episode id>" and every chunk call as "chunk". KIND "chunk4_bare":
the same model without a configure_fn, declaring native_chunk=4. KIND "raises": every predict
raises IndexError from a helper, `pick`. KINDs "none", "five" and "box5": every predict returns
None, 5 or a float32 array [5.0]: actions that do not fit CartPole's or Pendulum's space."""

import sys

import numpy as np

from tovrel import _tovrel

kind, address, events = sys.argv[1:4]


def record(line):
    with open(events, "a") as out:
        out.write(line + "\n")


def cartpole(obs, context):
    return int(np.from_dlpack(obs)[2] > 0)


def pick(items, index):
    return items[index]


chunks = [0]


def chunk(obs, horizon, context):
    chunks[0] += 1
    record("chunk")
    return [10 * chunks[0] + step for step in range(horizon)]


if kind == "cartpole":
    model = _tovrel.PyModel(cartpole)
elif kind in ("none", "five", "box5"):
    misfit = {"none": None, "five": 5, "box5": np.array([5.0], np.float32)}[kind]
    model = _tovrel.PyModel(lambda obs, context: misfit)
elif kind == "raises":
    model = _tovrel.PyModel(lambda obs, context: pick([], 0))
elif kind == "chunk4_bare":
    model = _tovrel.PyModel(lambda obs, context: 0, predict_chunk_fn=chunk, native_chunk=4,
                            on_episode_end=lambda episode_id: record(f"end {episode_id}"))
else:
    model = _tovrel.PyModel(lambda obs, context: 0, configure_fn=lambda contract: None, predict_chunk_fn=chunk,
                            on_episode_end=lambda episode_id: record(f"end {episode_id}"))
model.serve(address)

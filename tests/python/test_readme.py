"""Every ```python block of README.md runs as written: each in a fresh interpreter, in an empty
working directory, and must exit with status 0. The sandbox block needs a Docker engine and
runs only where the test engine of sandbox_engine.py answers."""

import os
import pathlib
import re
import subprocess
import sys

import gymnasium as gym
import numpy as np
import pytest

import tovrel
from tovrel import PyEnvClient, PyEnvServer, PyModel, PyVectorEnvClient, PyVectorEnvServer, Tensor

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_blocks():
    """(heading of the section, code) for each ```python block, in README order."""
    blocks, heading = [], "top"
    lines = iter(README.read_text().splitlines())
    for line in lines:
        if line.startswith("## "):
            heading = line[3:].strip()
        elif line.strip() == "```python":
            code = []
            for inner in lines:
                if inner.strip() == "```":
                    break
                code.append(inner)
            blocks.append((heading, "\n".join(code) + "\n"))
    return blocks


BLOCKS = python_blocks()


def block_id(block):
    heading, code = block
    same = [code for h, code in BLOCKS if h == heading]
    name = re.sub(r"\W+", "-", heading.lower()).strip("-")
    return name if len(same) == 1 else f"{name}-{same.index(code) + 1}"


def test_the_readme_has_the_documented_examples():
    headings = {heading for heading, _ in BLOCKS}
    assert {"Serving and driving environments from Python", "Models", "Adapters", "Recording video",
            "Sandboxes: an environment in a container"} <= headings


@pytest.fixture
def sandbox_environment(tmp_path_factory):
    """The environment for a block that starts a sandbox: the test engine's socket, with the
    base image that installs this build's wheel. The engine is started as the sandbox tests
    start it; without one running and without root to start it, the block is skipped."""
    import sandbox_engine

    engine = sandbox_engine.Engine()
    if not engine.answers() and os.geteuid() != 0:
        pytest.skip("no Docker engine answers at " + engine.host + ", and starting one needs root")
    engine.start()
    try:
        wheel = sandbox_engine.build_wheel(os.environ["TOVREL_BUILD_DIR"], tmp_path_factory.mktemp("wheel"))
        sandbox_engine.ensure_python_image(wheel)
        yield dict(os.environ)
    finally:
        engine.close()


@pytest.mark.parametrize("block", BLOCKS, ids=[block_id(b) for b in BLOCKS])
def test_block_runs_as_written(block, tmp_path, request):
    heading, code = block
    environment = dict(os.environ)
    timeout = 120
    if "sandbox_start_env" in code:
        environment = request.getfixturevalue("sandbox_environment")
        timeout = 900  # the first start builds the sandbox image
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=environment, capture_output=True,
                            text=True, timeout=timeout)
    assert result.returncode == 0, f"README block under '{heading}' failed:\n{result.stdout}\n{result.stderr}"


# ---- What the README and the package guide say about behaviour a user trips over, checked ----
# against the running system, so that the text and the behaviour cannot drift apart.

def readme_text():
    """The README with its line breaks and indentation folded into single blanks."""
    return " ".join(README.read_text().split())


def guide_text():
    return " ".join(tovrel.__doc__.split())


class EndsOnStepThree(gym.Env):
    """Every episode ends on its third step, so all environments of a vector end together."""

    observation_space = gym.spaces.Tuple((gym.spaces.Discrete(3), gym.spaces.Box(0, 1, (2,), np.float32)))
    action_space = gym.spaces.Discrete(2)

    def reset(self, seed=None, options=None):
        self.steps = 0
        return (1, np.zeros(2, np.float32)), {}

    def step(self, action):
        self.steps += 1
        info = {"count": np.int32(self.steps), "speeds": np.array([0.5, 1.5], np.float32)}
        return (2, np.ones(2, np.float32)), 1.0, self.steps >= 3, False, info


def test_a_lockstep_run_can_return_more_than_max_episodes():

    server = PyVectorEnvServer(gym.vector.SyncVectorEnv([EndsOnStepThree] * 4))
    server.start()
    try:
        result = PyModel(lambda observations, context: np.zeros(4, np.int64)).run_local_for_episodes(
            server.address(), 2)
    finally:
        server.shutdown()
    assert len(result["episodes"]) == 4  # all four ended on the step that reached 2
    assert ("so it can return more than `max_episodes` episodes (up to `max_episodes` + num_envs - 1) when "
            "several environments end on the same step") in readme_text()


def test_batched_observations_and_info_arrays_arrive_as_the_readme_says():

    server = PyVectorEnvServer(gym.vector.SyncVectorEnv([EndsOnStepThree] * 2))
    server.start()
    try:
        client = PyVectorEnvClient(server.address(), request_timeout_seconds=30.0)
        (discrete, box), _ = client.reset()
        _, rewards, _, _, infos = client.step([0, 1])
        client.close()
    finally:
        server.shutdown()
    assert discrete == [1, 1] and isinstance(box, Tensor) and box.shape == [2, 2]
    assert isinstance(rewards, Tensor)
    assert infos["count"] == [1, 1] and all(type(v) is int for v in infos["count"])
    assert infos["speeds"] == [[0.5, 1.5], [0.5, 1.5]] and type(infos["speeds"][0][0]) is float
    text = readme_text()
    assert ("Other batched observations are not `Tensor`s: a Discrete one is a list of `int`s (one per "
            "environment), a Tuple one a tuple and a Dict one a dict") in text
    assert ("Numbers arrive as Python `int`, `float` and `bool` (int64 and float64 on the wire) and numpy "
            "arrays as nested lists of them") in text


def test_the_video_example_names_what_it_needs():
    text = readme_text()
    assert text.index('needs pygame (`pip install "gymnasium[classic-control]"`)') < text.index("PyVideoWriter(")
    assert "`finish` without a frame raises \"no frames were recorded\" and removes the file" in text


@pytest.mark.parametrize("policy", ["warn", "strict", "off"])
def test_each_validation_policy_does_what_the_texts_say(monkeypatch, policy):
    """A Box action outside its bounds passes the client; the server's policy decides."""

    class Bounded(gym.Env):
        observation_space = gym.spaces.Box(-1, 1, (2,), np.float32)
        action_space = gym.spaces.Box(-1, 1, (2,), np.float32)
        def __init__(self):
            self.actions = []

        def reset(self, seed=None, options=None):
            return np.zeros(2, np.float32), {}

        def step(self, action):
            self.actions.append(np.asarray(action).tolist())
            return np.zeros(2, np.float32), 0.0, False, False, {}

    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", policy)
    env = Bounded()
    server = PyEnvServer(env)
    server.start()
    try:
        client = PyEnvClient(server.address(), request_timeout_seconds=30.0)
        client.reset()
        outcomes = []
        for _ in range(2):
            try:
                outcomes.append(client.step([5.0, 0.0])[4].get("tovrel.conformance.warning"))
            except ValueError as error:
                outcomes.append(str(error))
        with pytest.raises(ValueError, match=r"^\$: Box value at element 0 is NaN$"):
            client.step([float("nan"), 0.0])  # the wrong form: refused by the client under every policy
        client.close()
    finally:
        server.shutdown()
    refused = "[INVALID_ACTION] $: Box value at element 0 out of bounds: above high bound"
    warning = [{"kind": "action", "path": "$", "detail": "$: Box value at element 0 out of bounds: above high bound"}]
    assert outcomes == {"warn": [warning, None], "strict": [refused, refused], "off": [None, None]}[policy]
    assert env.actions == ([] if policy == "strict" else [[5.0, 0.0]] * 2)

    guide = guide_text()
    assert "an action outside the action space" not in guide
    assert "ValueError for an observation outside the space" not in guide
    assert {
        "warn": "- warn (the default): the value goes through. The server logs a WARN \"value breaks its space\"",
        "strict": "- strict: the call fails. An action is refused before the environment sees it",
        "off": "- off: the value goes through, with no log and no info entry.",
    }[policy] in guide
    assert {
        "warn": "`warn` (the default) lets it through, logs a WARN and reports it in that call's info",
        "strict": "`strict` fails the call (`ValueError` for an action, which the environment never sees;",
        "off": "`off` lets it through silently.",
    }[policy] in readme_text()

"""One wording for a value of the wrong type, whichever binding checks it: "'<type>' object is
not an instance of '<expected>'" ("'None' is not an instance of '<expected>'"), noted with the
parameter's name when an argument was being converted."""

import json

import gymnasium as gym
import numpy as np
import pytest

from tovrel import _tovrel


def noop(observation, context):
    return 0


def tensor():
    return _tovrel.Tensor.from_dlpack(np.zeros(3, np.float32))


def box_space():
    return gym.spaces.Box(-1, 1, (1,))


@pytest.mark.parametrize("call, text, argument", [
    # str
    (lambda: _tovrel._set_python_peer_info(language=3), "'int' object is not an instance of 'str'", "language"),
    (lambda: _tovrel._set_python_peer_info(framework_versions={"numpy": None}),
     "'None' is not an instance of 'str'", "framework_versions"),
    (lambda: _tovrel.run_cli(["version", 1]), "'int' object is not an instance of 'str'", "args"),
    (lambda: _tovrel.adapters_join_check(None, box_space(), box_space()),
     "'None' is not an instance of 'str'", "env_tags_json"),
    # a list, and a single str where one is expected
    (lambda: _tovrel.run_cli("version"), "'str' object is not an instance of 'list'", "args"),
    (lambda: _tovrel.box_space_spec(-1.0, 1.0, "ab"), "'str' object is not an instance of 'list'", "shape"),
    (lambda: _tovrel.box_space_spec(-1.0, 1.0, 5), "'int' object is not an instance of 'list'", "shape"),
    # bool
    (lambda: _tovrel.PyModel(noop, allow_fusion=1), "'int' object is not an instance of 'bool'", "allow_fusion"),
    (lambda: _tovrel.PyModel(noop, allow_fusion=None), "'None' is not an instance of 'bool'", "allow_fusion"),
    # dict and tuple
    (lambda: _tovrel._set_python_peer_info(framework_versions=[("numpy", "2")]),
     "'list' object is not an instance of 'dict'", "framework_versions"),
    (lambda: tensor().__dlpack__(max_version=[1, 0]), "'list' object is not an instance of 'tuple'", "max_version"),
    # a class of this module
    (lambda: _tovrel.PyEnvServer(gym.make("CartPole-v1"), options=3),
     "'int' object is not an instance of 'ServeOptions'", None),
])
def test_argument_of_the_wrong_type(call, text, argument):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == text
    if argument is not None:
        assert getattr(raised.value, "__notes__", []) == [f"while processing '{argument}'"]


@pytest.mark.parametrize("call, text", [
    (lambda: _tovrel.dict_space_spec([1]), "'list' object is not an instance of 'dict'"),
    (lambda: _tovrel.dict_space_spec(None), "'None' is not an instance of 'dict'"),
])
def test_value_of_the_wrong_type(call, text):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == text


def test_an_adapter_observation_key_that_is_not_text():
    action = {"components": [{"role": "action/joint_pos", "dim": 1}]}
    tags = json.dumps({"observation": {"instr": {"type": "text", "role": "instruction"}}, "action": action})
    spec = json.dumps({"input": {"i": {"type": "text", "role": "instruction"}}, "output": action})
    plan = _tovrel.adapters_resolve(tags, gym.spaces.Dict({"instr": gym.spaces.Text(20)}), box_space(), spec)
    with pytest.raises(TypeError) as raised:
        plan.transform_obs({1: "x"})
    assert str(raised.value) == "'int' object is not an instance of 'str'"

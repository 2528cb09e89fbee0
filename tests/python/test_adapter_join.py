"""adapters_join_check against real gymnasium spaces, and describe_envelope_normalize."""

import json
import random

import gymnasium as gym
import numpy as np
import pytest

from tovrel import _tovrel

ACTION = gym.spaces.Box(-1, 1, (2,), np.float32)
ACTION_TAGS = {"components": [{"role": "action/joint_pos", "dim": 2}]}
LAYOUT_HINT = ('image "image/primary": shape implies 84 channels under layout=hwc; this looks like chw \u2014 '
               'declare layout="chw" if so')
CAMERA_AND_STATE = gym.spaces.Dict(cam=gym.spaces.Box(0, 255, (3, 84, 84), np.uint8),
                                   state=gym.spaces.Box(-1, 1, (7,), np.float32))


def join_check(observation_tags, observation_space, action_tags=ACTION_TAGS, action_space=ACTION):
    text = json.dumps({"observation": observation_tags, "action": action_tags})
    return [(a.severity, a.message) for a in _tovrel.adapters_join_check(text, observation_space, action_space)]


def state(role="proprio/joint_pos", **fields):
    return dict({"type": "state", "role": role}, **fields)


def test_camera_layouts():
    hwc = {"cam": {"type": "image", "role": "image/primary"}, "state": state()}
    assert join_check(hwc, CAMERA_AND_STATE) == [("info", LAYOUT_HINT)]
    chw = {"cam": {"type": "image", "role": "image/primary", "layout": "chw"}, "state": state()}
    assert join_check(chw, CAMERA_AND_STATE) == []
    unregistered = {"cam": {"type": "image", "role": "image/primary", "layout": "chw"}, "state": state("arm")}
    (advisory,) = _tovrel.adapters_join_check(
        json.dumps({"observation": unregistered, "action": ACTION_TAGS}), CAMERA_AND_STATE, ACTION)
    assert advisory.severity == "info"
    assert str(advisory) == advisory.message == (
        'role "arm" is not in the role registry; it resolves only when the env and model agree on its exact string. '
        "Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for dims no model "
        "reads -- use a role-less (opaque) actuator")
    assert repr(advisory).startswith('Advisory(severity="info", message="role \\"arm\\" is not')
    with pytest.raises(ValueError) as raised:
        join_check({"state": {"type": "image", "role": "image/primary"}}, CAMERA_AND_STATE)
    assert str(raised.value) == 'observation "state" is tagged as an image (3-D Box) but the space is a 1-D Box'


BOX_DTYPES = [np.float16, np.float32, np.float64, np.int8, np.int16, np.int32, np.int64,
              np.uint8, np.uint16, np.uint32, np.uint64]
SPACE_CASES = (
    [(f"Box {np.dtype(t).name}", gym.spaces.Box(0, 100, (3,), t), state(range=[0, 100]), None) for t in BOX_DTYPES]
    + [(f"Box {np.dtype(t).name} disagreeing range", gym.spaces.Box(0, 100, (3,), t), state(range=[0, 1]),
        '"<root>" tag range (0.0, 1.0) disagrees with the space\'s finite bounds (0.0, 100.0)') for t in BOX_DTYPES]
    + [
        ("Box image hwc", gym.spaces.Box(0, 255, (64, 48, 3), np.uint8), {"type": "image", "role": "image/wrist"},
         None),
        ("Box image on 2-D", gym.spaces.Box(0, 1, (4, 4)), {"type": "image", "role": "image/wrist"},
         'observation "<root>" is tagged as an image (3-D Box) but the space is a 2-D Box'),
        ("Box eef width", gym.spaces.Box(-1, 1, (4,)), state("proprio/eef_pos"),
         '"<root>" declares role "proprio/eef_pos", which is 3-D by convention, but its width is 4'),
        ("Box rotation width", gym.spaces.Box(-1, 1, (4,)), state("proprio/eef_rot", encoding="rot6d"),
         'state "<root>" declares encoding rot6d (6 dims) but the space width is 4'),
        ("Box split", gym.spaces.Box(-1, 1, (8,)),
         {"type": "split", "fields": [{"role": "proprio/joint_pos", "dim": 7}, {"dim": 1}]}, None),
        ("Box split sum", gym.spaces.Box(-1, 1, (8,)),
         {"type": "split", "fields": [{"role": "proprio/joint_pos", "dim": 3}, {"dim": 4}]},
         'state layout for "<root>" sums to 7 dims but the space width is 8'),
        ("Discrete", gym.spaces.Discrete(5), state("proprio/gripper"), None),
        ("Discrete as image", gym.spaces.Discrete(5), {"type": "image", "role": "image/primary"},
         'observation "<root>" is tagged as an image (3-D Box) but the space is a Discrete space'),
        ("MultiDiscrete", gym.spaces.MultiDiscrete([3, 4]), state(), None),
        ("MultiDiscrete as text", gym.spaces.MultiDiscrete([3, 4]), {"type": "text", "role": "text/instruction"},
         'observation "<root>" is tagged as a text space but the space is a MultiDiscrete space'),
        ("MultiBinary", gym.spaces.MultiBinary(6), state(), None),
        ("MultiBinary width", gym.spaces.MultiBinary(6), state("proprio/eef_pos_2"),
         '"<root>" declares role "proprio/eef_pos_2", which is 3-D by convention, but its width is 6'),
        ("Text", gym.spaces.Text(32), {"type": "text", "role": "text/instruction"}, None),
        ("Text as state", gym.spaces.Text(32), state(),
         'observation "<root>" is tagged as a numeric state but the space is a Text space'),
        ("nested Dict and Tuple",
         gym.spaces.Dict(arm=gym.spaces.Tuple((gym.spaces.Box(-1, 1, (7,)), gym.spaces.Dict(
             rgb=gym.spaces.Box(0, 255, (32, 32, 3), np.uint8)))), task=gym.spaces.Text(16)),
         {"arm": [state(), {"rgb": {"type": "image", "role": "image/wrist"}}],
          "task": {"type": "text", "role": "text/instruction"}}, None),
        ("nested key missing",
         gym.spaces.Dict(arm=gym.spaces.Tuple((gym.spaces.Dict(rgb=gym.spaces.Box(0, 1, (2, 2, 3))),))),
         {"arm": [{"depth": {"type": "image", "role": "image/wrist"}}]},
         'observation key "arm[0].depth" does not resolve to a leaf of the observation space'),
        ("Tuple arity", gym.spaces.Tuple((gym.spaces.Discrete(2), gym.spaces.Discrete(3), gym.spaces.Discrete(4))),
         [state("x/a"), state("x/b")], 'observation tuple at "<root>" declares 2 item(s) but the space has 3'),
        ("Dict tags on a Tuple", gym.spaces.Tuple((gym.spaces.Discrete(2),)), {"a": state()},
         'observation "<root>" is tagged as a Dict space but the space is a Tuple space'),
    ]
)


@pytest.mark.parametrize("name, space, tags, error", SPACE_CASES, ids=[c[0] for c in SPACE_CASES])
def test_every_space_kind(name, space, tags, error):
    if error is None:
        assert join_check(tags, space) == []
    else:
        with pytest.raises(ValueError) as raised:
            join_check(tags, space)
        assert str(raised.value) == error


def test_action_side_and_argument_errors():
    observation = gym.spaces.Dict(s=gym.spaces.Box(-1, 1, (2,)))
    with pytest.raises(ValueError, match="^the action space must be a flat Box but it is a Discrete space$"):
        join_check({}, observation, {"components": []}, gym.spaces.Discrete(3))
    assert join_check({}, observation, {"components": [{"role": "x/a", "dim": 6}]}, gym.spaces.Box(-1, 1, (2, 3))) == []
    with pytest.raises(ValueError, match="^action component dims sum to 2 but the action space width is 3$"):
        join_check({}, observation, {"components": [{"dim": 2}]}, gym.spaces.Box(-1, 1, (3,)))
    with pytest.raises(ValueError, match=r'^invalid env tags: feature "s" declares unrecognized field "bogus"'):
        join_check({"s": state(bogus=1)}, observation)
    with pytest.raises(ValueError, match=r"^invalid env tags at observation: missing field `role`$"):
        join_check({"s": {"type": "state"}}, observation)
    with pytest.raises(TypeError, match="Unsupported space type"):
        _tovrel.adapters_join_check(json.dumps({"observation": {}, "action": ACTION_TAGS}), object(), ACTION)
    spec = _tovrel.space_spec_from_gym_space(CAMERA_AND_STATE)
    text = json.dumps({"observation": {"cam": {"type": "image", "role": "image/primary"}}, "action": ACTION_TAGS})
    assert [a.message for a in _tovrel.adapters_join_check(text, spec, ACTION)] == [LAYOUT_HINT]


def shuffled(value, rng):
    if isinstance(value, dict):
        items = list(value.items())
        rng.shuffle(items)
        return "{ " + " ,\n ".join(f"{json.dumps(k)} : {shuffled(v, rng)}" for k, v in items) + " }"
    if isinstance(value, list):
        return "[" + ",\t".join(shuffled(v, rng) for v in value) + "]"
    return json.dumps(value)


def test_describe_envelopes():
    pieces = {"target": {"id": "CartPole-v1", "version": 1}, "env_spec": {"obs": [4], "act": 2},
              "params": {"seed": 7, "gravity": 9.81, "nested": {"z": [1, 2.5, None], "a": True}}}
    canonical = _tovrel.describe_envelope_normalize("env", json.dumps(pieces), "2026-06-01T12:00:00.5+05:30")
    assert canonical == (
        '{"schema_version":1,"kind":"env","generated_at":"2026-06-01T12:00:00.5+05:30",'
        '"target":{"id":"CartPole-v1","version":1},"env_spec":{"act":2,"obs":[4]},"env_tags":null,'
        '"params":{"gravity":9.81,"nested":{"a":true,"z":[1,2.5,null]},"seed":7}}')
    rng = random.Random(11)
    for _ in range(4):
        assert _tovrel.describe_envelope_normalize(
            "env", shuffled(pieces, rng), generated_at="2026-06-01T12:00:00.5+05:30") == canonical
    assert _tovrel.describe_envelope_normalize("env", '{"corners": null}', None) == (
        '{"schema_version":1,"kind":"env","env_spec":null,"env_tags":null}')
    refusals = [
        (("Env", "{}"), 'invalid describe envelope: unknown kind "Env"; expected "env" or "model"'),
        (("env", "{}", "2026-06-01 12:00:00Z"),
         'invalid describe envelope: generated_at must be an RFC-3339 timestamp, got "2026-06-01 12:00:00Z"'),
        (("env", '{"corners": 3}'), "invalid describe envelope: corners is not allowed on a Env envelope"),
        (("model", '{"env_spec": 1, "env_tags": 2}'),
         "invalid describe envelope: env_spec is not allowed on a Model envelope"),
    ]
    for args, message in refusals:
        with pytest.raises(ValueError) as raised:
            _tovrel.describe_envelope_normalize(*args)
        assert str(raised.value) == message
    with pytest.raises(ValueError, match=r"^invalid describe envelope: could not parse pieces: unknown field `nope`"):
        _tovrel.describe_envelope_normalize("model", '{"nope": 1}')
    with pytest.raises(TypeError):
        _tovrel.describe_envelope_normalize("env", "{}", 5)


def test_tag_helper_stores_normalised_tags_and_refuses_misfits():
    import gymnasium as gym
    from tovrel import ENV_METADATA_KEY, adapters_spec_normalize
    from tovrel.adapters import tag

    env = gym.make("Pendulum-v1")
    tags = {"observation": {"type": "state", "role": "proprio/joint_pos"},
            "action": {"components": [{"role": "action/joint_pos", "dim": 1}]}}
    assert isinstance(tag(env, tags), list)
    assert env.metadata[ENV_METADATA_KEY] == adapters_spec_normalize("env", json.dumps(tags), False)

    before = dict(env.metadata)
    with pytest.raises(ValueError):
        tag(env, dict(tags, observation={"type": "image", "role": "image/primary"}))
    assert env.metadata == before

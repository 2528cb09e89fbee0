"""Adapter documents from Python: normalisation, the gates, the constants and Advisory."""

import json
import random

import numpy as np
import pytest

from tovrel import _tovrel

WHOLE_DOCUMENT = (
    '{"action":{"components":[]},"observation":{"wrist":{"type":"image","layout":"chw","role":"image/wrist"},'
    '"state":{"type":"split","fields":[{"role":"proprio/joint_pos","dim":7},{"dim":1}]}}}'
)
WHOLE_NORMAL = (
    '{"observation":{"state":{"type":"split","fields":[{"role":"proprio/joint_pos","dim":7,"encoding":null,'
    '"range":null},{"role":null,"dim":1,"encoding":null,"range":null}]},"wrist":{"type":"image",'
    '"role":"image/wrist","layout":"chw","upside_down":false}},"action":{"components":[],"clip":null}}'
)


def shuffled_and_spaced(value, rng):
    """The same JSON value with every object's keys in a random order and random white space."""
    if isinstance(value, dict):
        items = list(value.items())
        rng.shuffle(items)
        inner = (",\n" + " " * rng.randint(0, 3)).join(
            f'{json.dumps(k)} :\t{shuffled_and_spaced(v, rng)}' for k, v in items)
        return "{ " + inner + " }"
    if isinstance(value, list):
        return "[ " + " ,\r\n".join(shuffled_and_spaced(v, rng) for v in value) + " ]"
    return json.dumps(value)


def normalize(side, text, allow_custom=True, **kwargs):
    return _tovrel.adapters_spec_normalize(side, text, allow_custom, **kwargs)


def test_whole_document_normal_form_is_stable():
    assert normalize("env", WHOLE_DOCUMENT) == WHOLE_NORMAL
    assert normalize("env", WHOLE_NORMAL) == WHOLE_NORMAL
    rng = random.Random(7)
    for _ in range(5):
        assert normalize("env", shuffled_and_spaced(json.loads(WHOLE_DOCUMENT), rng)) == WHOLE_NORMAL


def test_model_spec_normal_form_reads_back_to_itself():
    spec = {
        "input": {
            "cam": {"type": "image", "role": "image/primary", "height": 224, "width": 224, "stack": 2,
                    "offsets": [-3, 0], "normalize": [-1, 1], "x-note": {"b": 2.5, "a": [1, None]}},
            "state": {"type": "state", "components": ["proprio/joint_pos",
                                                       {"role": "proprio/eef_rot", "encoding": ["rot6d"]},
                                                       {"dim": 2, "fill": 0.5}], "pad_to": 16},
            "prompt": {"type": "text", "role": "text/instruction", "container": "list"},
        },
        "output": {"components": [{"role": "action/joint_pos", "dim": 7, "range": [-1, 1]},
                                  {"dim": 1, "fill": 2}], "clip": None},
    }
    once = normalize("model", json.dumps(spec))
    assert normalize("model", once) == once
    assert normalize("model", shuffled_and_spaced(spec, random.Random(3))) == once
    assert '"offsets":[-3,0]' in once and '"normalize":[-1.0,1.0]' in once
    assert '"x-note":{"a":[1,null],"b":2.5}' in once


@pytest.mark.parametrize(
    "side, text, message",
    [
        ("model", {"input": {"cam": {"type": "image", "role": "c", "stack": 65}}, "output": {"components": []}},
         "invalid model spec at input: stack must be between 1 and 64, got 65"),
        ("model", {"input": [{"type": "state", "components": ["a"]}, {"type": "image"}],
                   "output": {"components": []}},
         "invalid model spec at input[1]: missing field `role`"),
        ("model", '{"input":{"type":"state","components":[{"role":"a","dim":1,"dim":2}]},"output":[[]]}',
         "invalid model spec at input: duplicate field `dim`"),
        ("env", '{"observation":{"type":"split","fields":[{"role":"a","dim":1,"role":"b"}]},"action":[[]]}',
         "invalid env tags at observation: duplicate field `role`"),
        ("env", '{"observation":{},"action":{"components":[{"dim":1}]}} {}', "invalid env tags: trailing characters"),
        ("env", '{"observation":{}, "action":', "invalid env tags at action: EOF while parsing a value"),
        ("model", {"input": {"f": {"type": "custom", "transform": "pkg.mod:fn"}}, "output": {"components": []}},
         "custom input carries an entrypoint (\"pkg.mod:fn\") and cannot be published in v1 contract metadata; "
         "resolve the spec locally"),
    ],
)
def test_refusals(side, text, message):
    if not isinstance(text, str):
        text = json.dumps(text)
    with pytest.raises(ValueError) as raised:
        _tovrel.adapters_spec_normalize(side, text, False)
    assert str(raised.value) == message


def test_size_limit_and_nesting():
    base = '{"observation":{},"action":{"components":[]}}'
    at_limit = base + " " * (4194304 - len(base))
    assert normalize("env", at_limit) == '{"observation":{},"action":{"components":[],"clip":null}}'
    with pytest.raises(ValueError) as raised:
        normalize("env", at_limit + " ")
    assert str(raised.value) == "invalid env tags: spec is 4194305 bytes, over the 4194304-byte limit"
    nested_arrays = "[" * 200 + "]" * 200
    nested_objects = '{"a":' * 200 + "{}" + "}" * 200
    for side, deep in (("env", nested_arrays), ("model", nested_arrays),
                       ("env", '{"observation":' + nested_arrays + ',"action":[[]]}'),
                       ("model", '{"input":' + nested_objects + ',"output":[[]]}')):
        with pytest.raises(ValueError, match="recursion limit exceeded"):
            normalize(side, deep)


def test_role_and_frame_gates():
    state = lambda role, frame=None: json.dumps(
        {"observation": {"s": dict({"type": "state", "role": role}, **({"frame": frame} if frame else {}))},
         "action": {"components": []}})
    assert '"x/foo"' in normalize("env", state("x/foo"), role_policy="strict")
    with pytest.raises(ValueError) as raised:
        normalize("env", state("x/foo"), role_policy="forbid")
    assert str(raised.value) == (
        'invalid env tags: observation "s" declares unregistered role "x/foo"; use a blessed role (this gate '
        "forbids every unregistered role, including the `x/` escape)")
    with pytest.raises(ValueError) as raised:
        normalize("env", state("proprio/eef_pos"), require_frames=True)
    assert str(raised.value).endswith('without a frame; this gate requires one of ["world", "robot_base"]')
    assert normalize("env", state("proprio/eef_pos", "world"), require_frames=True)
    with pytest.raises(ValueError, match=r'^unknown role_policy "Strict"; expected "passthrough", "strict", or '):
        normalize("Env", state("a"), role_policy="Strict")
    with pytest.raises(ValueError, match=r'^unknown spec side "Env"; expected "env" or "model"$'):
        normalize("Env", state("a"))


def test_argument_types():
    with pytest.raises(TypeError) as raised:
        _tovrel.adapters_spec_normalize("env", b"{}", False)
    assert str(raised.value) == "'bytes' object is not an instance of 'str'"
    assert raised.value.__notes__ == ["while processing 'spec_json'"]
    with pytest.raises(TypeError) as raised:
        _tovrel.adapters_spec_normalize("env", "{}", None)
    assert str(raised.value) == "'None' is not an instance of 'bool'"
    with pytest.raises(TypeError):
        _tovrel.adapters_spec_normalize("env", "{}", False, role_policy=None)
    with pytest.raises(TypeError):
        _tovrel.adapters_spec_normalize("env", "{}")
    text = '{"observation":{},"action":[[]]}'
    assert _tovrel.adapters_spec_normalize("env", text, np.bool_(False), require_frames=np.bool_(True))


def test_constants_match_the_registry():
    roles = [name for name in _tovrel.__all__ if isinstance(getattr(_tovrel, name), str)][7:33]
    assert len(roles) == 26
    values = [getattr(_tovrel, name) for name in roles]
    assert values[0] == "image/primary" and values[-1] == "action/eef_rot_2"
    assert len(set(values)) == 26
    for role in values:  # every registry role passes the forbid gate, and only those
        text = json.dumps({"observation": {"type": "text", "role": role}, "action": {"components": []}})
        normalize("env", text, role_policy="forbid")
    assert _tovrel.EEF_POS == "proprio/eef_pos" and _tovrel.GRIPPER_POS == "proprio/gripper"
    assert _tovrel.ACTION_DELTA_POS == "action/delta_eef_pos"
    assert list(_tovrel.ROTATION_DIMS.items()) == [
        ("axis_angle", 3), ("euler_xyz", 3), ("quat_wxyz", 4), ("quat_xyzw", 4), ("rot6d", 6), ("rot6d_rowmajor", 6)]
    assert _tovrel.IMAGE_LAYOUTS == ["hwc", "chw"]
    assert _tovrel.RESAMPLES == ["bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"]
    assert _tovrel.CROP_MODES == ["zoom", "slice"] and _tovrel.CHANNEL_ORDERS == ["rgb", "bgr"]
    assert (_tovrel.ENV_METADATA_KEY, _tovrel.MODEL_METADATA_KEY, _tovrel.DESCRIBE_METADATA_KEY) == (
        "tovrel.adapters.v1.env_tags", "tovrel.adapters.v1.model_spec", "tovrel.describe.v1")
    assert _tovrel.DESCRIBE_SCHEMA_VERSION == 1


def test_advisory_class():
    assert _tovrel.Advisory.__base__ is object
    with pytest.raises(TypeError):
        _tovrel.Advisory()
    assert "severity tier" in _tovrel.Advisory.__doc__


def test_image_sizes_are_refused_by_the_reader_and_names_by_resolution():
    """A zero output side is a value the reader judges, so normalize and resolve refuse it alike;
    the names of crop_mode and its kin are judged only when an input binds to a camera."""
    import gymnasium as gym

    tags = json.dumps({"observation": {"type": "image", "role": "image/primary"},
                       "action": {"components": [{"dim": 1}]}})
    space = gym.spaces.Box(0, 255, (48, 64, 3), np.uint8)
    actions = gym.spaces.Box(-1, 1, (1,))

    def spec(**image):
        return json.dumps({"input": {"cam": dict({"type": "image", "role": "image/primary"}, **image)},
                           "output": {"components": []}})

    for side, size in (("height", {"height": 0, "width": 64}), ("width", {"width": 0})):
        message = f"invalid model spec at input: {side} must be at least 1, got 0"
        with pytest.raises(ValueError) as raised:
            normalize("model", spec(**size))
        assert str(raised.value) == message
        with pytest.raises(ValueError) as raised:
            _tovrel.adapters_resolve(tags, space, actions, spec(**size))
        assert str(raised.value) == message
    assert '"height":1,"width":1' in normalize("model", spec(height=1, width=1))

    assert '"crop_mode":"bogus"' in normalize("model", spec(crop=0.5, crop_mode="bogus"))
    with pytest.raises(ValueError) as raised:
        _tovrel.adapters_resolve(tags, space, actions, spec(crop=0.5, crop_mode="bogus"))
    assert str(raised.value) == 'model input "cam": unsupported crop_mode "bogus"; expected one of ["zoom", "slice"]'

"""Adapter plans from Python: resolving real gymnasium environments, observations and actions
through the plan, frame windows, and the value bridge. Resized frames are checked byte for byte
against a plain-Python transcription of the resampling and fit formulas written here."""

import json
import math

import gymnasium as gym
import numpy as np
import pytest

from tovrel import Tensor, _tovrel

RESAMPLES = ["bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"]


def tensor(array):
    array = np.ascontiguousarray(array)
    return Tensor(array, list(array.shape), str(array.dtype))


def array(value):
    return np.from_dlpack(value)


def image_plan(obs_shape, image, action_space=None):
    tags = json.dumps({"observation": {"type": "image", "role": "image/primary"},
                       "action": {"components": [{"role": "action/discrete", "dim": 1}]}})
    spec = json.dumps({"input": {"cam": dict({"type": "image", "role": "image/primary"}, **image)},
                       "output": {"components": [{"role": "action/discrete", "dim": 1}]}})
    space = gym.spaces.Box(0, 255, obs_shape, np.uint8)
    return _tovrel.adapters_resolve(tags, space, action_space or gym.spaces.Box(-1, 1, (1,)), spec)


# ---- A plain transcription of the resizing formulas -------------------------------------

def to_u8(value):
    if not value >= 0:
        return 0
    return 255 if value >= 255 else int(round(value))  # round() ties to even


def axis_taps(name, n, target):
    scale = n / target
    radius = {"area": 0.5, "bilinear_aa": 1.0, "bicubic_aa": 2.0, "lanczos3_aa": 3.0}[name]
    fs = scale if name == "area" else max(scale, 1.0)
    support = fs * radius
    out = []
    for i in range(target):
        center = (i + 0.5) * scale
        if name == "area":
            lo, hi = math.floor(center - support), math.ceil(center + support)
        else:
            lo, hi = math.trunc(center - support + 0.5), math.trunc(center + support + 0.5)
        lo = min(max(lo, 0), n)
        hi = max(min(hi, n), lo)
        weights = []
        for j in range(lo, hi):
            if name == "area":
                half = fs * 0.5
                weights.append(max(min(center + half, j + 1) - max(center - half, j), 0.0))
                continue
            t = abs((j + 0.5 - center) / fs)
            if name == "bilinear_aa":
                weights.append(max(1 - t, 0.0))
            elif name == "bicubic_aa":
                weights.append((1.5 * t - 2.5) * t * t + 1 if t < 1
                               else -0.5 * (((t - 5) * t + 8) * t - 4) if t < 2 else 0.0)
            else:
                sinc = lambda u: 1.0 if u == 0 else math.sin(math.pi * u) / (math.pi * u)  # noqa: E731
                weights.append(sinc(t) * sinc(t / 3) if t < 3 else 0.0)
        total = -0.0
        for w in weights:
            total += w
        if total > 0:
            weights = [w / total for w in weights]
        out.append((lo, weights))
    return out


def resize(pixels, th, tw, name):
    h, w, c = len(pixels), len(pixels[0]), len(pixels[0][0])
    if name == "bilinear":
        def taps(n, t):
            result = []
            for i in range(t):
                pos = (i + 0.5) * (n / t) - 0.5
                i0 = min(max(math.floor(pos), 0), n - 1)
                result.append((i0, min(i0 + 1, n - 1), min(max(pos - i0, 0.0), 1.0)))
            return result
        rows, cols = taps(h, th), taps(w, tw)
        out = []
        for y0, y1, fy in rows:
            line = []
            for x0, x1, fx in cols:
                px = []
                for k in range(c):
                    top = (1 - fx) * pixels[y0][x0][k] + fx * pixels[y0][x1][k]
                    bottom = (1 - fx) * pixels[y1][x0][k] + fx * pixels[y1][x1][k]
                    px.append(to_u8((1 - fy) * top + fy * bottom))
                line.append(px)
            out.append(line)
        return out
    cols, rows = axis_taps(name, w, tw), axis_taps(name, h, th)
    tmp = []
    for y in range(h):
        line = []
        for first, weights in cols:
            px = []
            for k in range(c):
                acc = 0.0
                for j, wgt in enumerate(weights):
                    acc += pixels[y][first + j][k] * wgt
                px.append(min(max(acc, 0.0), 255.0))
            line.append(px)
        tmp.append(line)
    out = []
    for first, weights in rows:
        line = []
        for x in range(tw):
            px = []
            for k in range(c):
                acc = 0.0
                for j, wgt in enumerate(weights):
                    acc += tmp[first + j][x][k] * wgt
                px.append(to_u8(acc))
            line.append(px)
        out.append(line)
    return out


def pad_fit(pixels, th, tw, name):
    h, w, c = len(pixels), len(pixels[0]), len(pixels[0][0])
    scale = min(th / h, tw / w)
    rh = min(max(math.floor(h * scale + 0.5), 1), th)
    rw = min(max(math.floor(w * scale + 0.5), 1), tw)
    inner = resize(pixels, rh, rw, name) if (rh, rw) != (h, w) else pixels
    top, left = (th - rh) // 2, (tw - rw) // 2
    canvas = [[[0] * c for _ in range(tw)] for _ in range(th)]
    for y in range(rh):
        for x in range(rw):
            canvas[top + y][left + x] = list(inner[y][x])
    return canvas


# ---- Tests --------------------------------------------------------------------------------

def test_pendulum_state_and_action_range():
    env = gym.make("Pendulum-v1")
    tags = json.dumps({"observation": {"type": "state", "role": "proprio/joint_pos"},
                       "action": {"components": [{"role": "action/joint_pos", "dim": 1, "range": [-2, 2]}]}})
    spec = json.dumps({"input": {"type": "state", "components": ["proprio/joint_pos"]},
                       "output": {"components": [{"role": "action/joint_pos", "dim": 1, "range": [-1, 1]}]}})
    plan = _tovrel.adapters_resolve(tags, env.observation_space, env.action_space, spec)
    obs, _ = env.reset(seed=3)
    payload = plan.transform_obs({"<obs>": tensor(obs)})
    assert isinstance(payload, Tensor)
    np.testing.assert_array_equal(array(payload), obs)
    action = plan.transform_action(tensor(np.array([0.5], np.float32)))
    assert isinstance(action, Tensor)
    np.testing.assert_array_equal(array(action), [1.0])
    assert plan.referenced_obs_keys() == ["<obs>"]
    assert plan.state_layouts() == [([], [3], 3)]
    assert plan.history_keys() == [] and plan.history_windows() == []
    with pytest.raises(ValueError, match=r"expected 1-dim model action, got shape \(2,\)"):
        plan.transform_action([0.1, 0.2])
    env.close()


def test_cartpole_frame_with_pad_fit_matches_the_formulas():
    env = gym.make("CartPole-v1", render_mode="rgb_array")
    env.reset(seed=0)
    frame = env.render()
    env.close()
    plan = image_plan(frame.shape, {"height": 84, "width": 84, "fit": ["pad"]})
    out = array(plan.transform_obs({"<obs>": tensor(frame)})["cam"])
    assert out.dtype == np.uint8 and out.shape == (84, 84, 3)
    expected = np.array(pad_fit(frame.tolist(), 84, 84, "bilinear"), np.uint8)
    rows = np.nonzero(expected.any(axis=(1, 2)) == 0)[0]
    assert len(rows) > 0 and not out[rows].any()  # the letterbox rows are zero
    np.testing.assert_array_equal(out, expected)
    assert [str(a) for a in plan.advisories()][-1] == "image cam: aspect pad adds letterbox borders"


@pytest.mark.parametrize("name", RESAMPLES)
def test_every_filter_matches_the_formulas_on_a_random_image(name):
    pixels = np.random.default_rng(len(name)).integers(0, 256, (37, 53, 3), dtype=np.uint8)
    plan = image_plan(pixels.shape, {"height": 84, "width": 84, "fit": ["pad"], "allow_upscale": True,
                                     "resample": name})
    out = array(plan.transform_obs({"<obs>": tensor(pixels)})["cam"])
    np.testing.assert_array_equal(out, np.array(pad_fit(pixels.tolist(), 84, 84, name), np.uint8))
    down = image_plan(pixels.shape, {"height": 20, "width": 30, "fit": ["stretch"], "resample": name})
    out = array(down.transform_obs({"<obs>": tensor(pixels)})["cam"])
    np.testing.assert_array_equal(out, np.array(resize(pixels.tolist(), 20, 30, name), np.uint8))


def test_frame_stack_windows():
    plan = image_plan((84, 84, 3), {"stack": 4})
    assert plan.history_windows() == [("cam", 4, 84 * 84 * 3)]
    assert plan.history_keys() == ["cam"]
    f1, f2 = (np.full((84, 84, 3), v, np.uint8) for v in (1, 2))
    first = array(plan.transform_obs({"<obs>": tensor(f1)})["cam"])
    assert first.shape == (4, 84, 84, 3)
    np.testing.assert_array_equal(first, np.stack([f1] * 4))
    second = array(plan.transform_obs({"<obs>": tensor(f2)})["cam"])
    np.testing.assert_array_equal(second, np.stack([f1, f1, f1, f2]))
    plan.reset_history()
    np.testing.assert_array_equal(array(plan.transform_obs({"<obs>": tensor(f2)})["cam"]), np.stack([f2] * 4))
    # The history alone advances too: after two ticks the next frame sees them.
    plan.transform_history({"<obs>": tensor(f1)})
    np.testing.assert_array_equal(array(plan.transform_obs({"<obs>": tensor(f1)})["cam"]),
                                  np.stack([f2, f2, f1, f1]))

    offsets = image_plan((84, 84, 3), {"stack": 3, "offsets": [-3, -1, 0], "stack_pad": "black"})
    assert offsets.history_windows() == [("cam", 4, 84 * 84 * 3)]
    out = array(offsets.transform_obs({"<obs>": tensor(f1)})["cam"])
    np.testing.assert_array_equal(out, np.stack([np.zeros_like(f1), np.zeros_like(f1), f1]))


@pytest.mark.parametrize("frame, given", [
    (np.zeros((3, 48, 64), np.uint8), "shape (3, 48, 64) and dtype uint8"),  # CHW for HWC
    (np.zeros((10, 10, 3), np.uint8), "shape (10, 10, 3) and dtype uint8"),
    (np.zeros((48, 64, 3), np.float32), "shape (48, 64, 3) and dtype float32"),
    (np.zeros((48 * 64 * 3,), np.uint8), "shape (9216,) and dtype uint8"),
])
def test_a_camera_frame_unlike_the_resolved_one_is_refused(frame, given):
    """Resized as it came, such a frame would give a payload of the right size and wrong pixels."""
    plan = image_plan((48, 64, 3), {"height": 24, "width": 32})
    expected = ("image input 'cam' was resolved for camera frames of shape (48, 64, 3) and dtype uint8 at '<root>', "
                f"got {given}")
    for call in (plan.transform_obs, plan.transform_history):
        with pytest.raises(ValueError) as caught:
            call({"<obs>": tensor(frame)})
        assert str(caught.value) == expected
    assert array(plan.transform_obs({"<obs>": tensor(np.zeros((48, 64, 3), np.uint8))})["cam"]).shape == (24, 32, 3)


def test_value_bridge():
    plan = image_plan((4, 4, 3), {})
    frame = np.zeros((4, 4, 3), np.uint8)
    # Unreferenced entries are not even looked at; referenced ones must convert.
    plan.transform_obs({"<obs>": tensor(frame), "other": np.zeros(3)})
    with pytest.raises(TypeError, match="unsupported adapter value type"):
        plan.transform_obs({"<obs>": frame})
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        plan.transform_obs({1: tensor(frame)})
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        plan.transform_obs([])
    with pytest.raises(ValueError, match="observation is missing entry '<obs>'"):
        plan.transform_obs({})
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        plan.transform_action(cyclic)
    deep = {}
    for _ in range(100000):
        deep = {"data": deep}
    with pytest.raises(RecursionError):
        plan.transform_obs({"<obs>": deep})

    env = gym.make("Pendulum-v1")
    tags = json.dumps({"observation": {"type": "state", "role": "proprio/joint_pos"},
                       "action": {"components": [{"role": "action/joint_pos", "dim": 1}]}})
    spec = json.dumps({"input": {"type": "state", "components": ["proprio/joint_pos"]},
                       "output": {"components": [{"role": "action/joint_pos", "dim": 1}]}})
    plan = _tovrel.adapters_resolve(tags, env.observation_space, env.action_space, spec)
    # bool, int, float, tuple and {"data": ...} all flatten to numbers.
    for value in (True, 1, (1.0,), {"data": [1.0]}):
        np.testing.assert_array_equal(array(plan.transform_action(value)), [1.0])
    with pytest.raises(ValueError, match="expected a numeric value, got text"):
        plan.transform_action("x")
    env.close()


def test_a_text_input_fed_another_kind_names_it_briefly():
    action = {"components": [{"role": "action/joint_pos", "dim": 1}]}
    tags = json.dumps({"observation": {"instr": {"type": "text", "role": "instruction"}}, "action": action})
    spec = json.dumps({"input": {"i": {"type": "text", "role": "instruction"}}, "output": action})
    space = gym.spaces.Dict({"instr": gym.spaces.Text(20)})
    plan = _tovrel.adapters_resolve(tags, space, gym.spaces.Box(-1, 1, (1,)), spec)
    with pytest.raises(ValueError, match=r"^text input 'i' resolved to 'instr', but Number\(5\.0\) is not a string$"):
        plan.transform_obs({"instr": 5})
    # A megabyte of bytes (or a frame) was written out whole: a 5 MB message on every failing step.
    for value in (b"x" * 1_000_000, tensor(np.zeros((480, 640, 3), np.uint8)), ["\u00e9"] * 100_000):
        with pytest.raises(ValueError) as raised:
            plan.transform_obs({"instr": value})
        message = str(raised.value)
        assert message.startswith("text input 'i' resolved to 'instr', but ") and message.endswith(" is not a string")
        assert len(message) < 300
        assert not isinstance(value, (bytes, list)) or message.endswith("... is not a string")
    # A tensor is named by what a reader can act on, not by its storage's layout.
    with pytest.raises(ValueError, match=r"^text input 'i' resolved to 'instr', but "
                                         r"Tensor\(dtype=uint8, shape=\[480, 640, 3\]\) is not a string$"):
        plan.transform_obs({"instr": tensor(np.zeros((480, 640, 3), np.uint8))})


def test_resolution_refusals():
    env = gym.make("CartPole-v1")
    tags = json.dumps({"observation": {"type": "state", "role": "proprio/joint_pos"},
                       "action": {"components": [{"role": "action/discrete", "dim": 1}]}})
    spec = json.dumps({"input": {"type": "state", "components": ["proprio/joint_pos"]},
                       "output": {"components": [{"role": "action/discrete", "dim": 1}]}})
    with pytest.raises(ValueError, match="the action space must be a flat Box but it is a Discrete space"):
        _tovrel.adapters_resolve(tags, env.observation_space, env.action_space, spec)
    custom = json.dumps({"input": {"c": {"type": "custom", "transform": "os:system"}},
                         "output": {"components": [{"role": "action/discrete", "dim": 1}]}})
    plan = _tovrel.adapters_resolve(tags, env.observation_space, gym.spaces.Box(-1, 1, (1,)), custom)
    # The entrypoint is only a label: nothing is imported, the input stays a hole.
    assert plan.custom_inputs() == [(["c"], "os:system")]
    assert plan.transform_obs({}) == {}
    with pytest.raises(ValueError, match="invalid model spec"):
        _tovrel.adapters_resolve(tags, env.observation_space, env.action_space, "{}")
    env.close()


def test_python_backed_route_hooks():
    """The custom transforms and encodings a served route hands the core (through the test
    module, which builds them from the same sources)."""
    import _tovrel_values_testing as vt

    hooks = vt.adapter_hooks
    seen = []

    def transform(observation):
        seen.append(sorted(observation))
        return {"picked": observation["b"], "flag": True}

    frame = vt.Tensor(np.arange(6, dtype=np.float32), [6], "float32")
    result = hooks.custom_transform({"cams[1]": transform}, "cams[1]", "pkg:fn", {"b": frame, "a": "text"})
    assert seen == [["a", "b"]]  # every entry handed over, referenced or not, keys ascending
    assert result["flag"] == 1.0 and isinstance(result["flag"], float)
    np.testing.assert_array_equal(np.from_dlpack(result["picked"]), np.arange(6))
    assert np.shares_memory(np.from_dlpack(result["picked"]), np.from_dlpack(frame))
    with pytest.raises(ValueError, match=r"^no custom transform registered for 'cams\[0\]'$"):
        hooks.custom_transform({"cams[1]": transform}, "cams[0]", "pkg:fn", {})

    def failing(observation):
        raise KeyError("missing")

    with pytest.raises(ValueError, match=r"^KeyError: 'missing'$"):
        hooks.custom_transform({"<root>": failing}, "<root>", "pkg:fn", {})
    with pytest.raises(ValueError, match="^TypeError: unsupported adapter value type"):
        hooks.custom_transform({"<root>": lambda observation: None}, "<root>", "pkg:fn", {})

    double = lambda value: [v * 2 for v in value]  # noqa: E731
    assert hooks.encode(None, double, "observation", [1.0, 2.0]) == [1.0, 2.0]
    assert hooks.encode(None, double, "action", (1.0, 2.0)) == [2.0, 4.0]
    assert hooks.encode(double, None, "observation", [3]) == [6.0]
    with pytest.raises(ValueError, match="^ZeroDivisionError: "):
        hooks.encode(lambda value: 1 / 0, None, "observation", 1.0)


def test_encoded_image_observations():
    """PNG and JPEG bytes in place of an array: decoded keeping their channel layout."""
    import io

    from PIL import Image

    def encoded(image, fmt, **options):
        buffer = io.BytesIO()
        image.save(buffer, format=fmt, **options)
        return buffer.getvalue()

    plan = image_plan((4, 6, 3), {})
    rgb = np.random.default_rng(1).integers(0, 256, (4, 6, 3), dtype=np.uint8)
    cases = [
        (encoded(Image.fromarray(rgb), "PNG"), rgb),
        (encoded(Image.fromarray(rgb[:, :, :2], "LA"), "PNG"), rgb[:, :, :2]),
        (encoded(Image.fromarray(rgb).convert("P", palette=Image.ADAPTIVE, colors=4), "PNG"),
         np.asarray(Image.fromarray(rgb).convert("P", palette=Image.ADAPTIVE, colors=4).convert("RGB"))),
    ]
    for data, expected in cases:
        np.testing.assert_array_equal(array(plan.transform_obs({"<obs>": data})["cam"]), expected)
    deep = np.array([[0, 257, 65535, 32896]], np.uint16)  # 16-bit grey: scaled to 8 bits
    out = array(plan.transform_obs({"<obs>": encoded(Image.fromarray(deep), "PNG")})["cam"])
    assert out.shape == (1, 4, 1) and out.ravel().tolist() == [0, 1, 255, 128]
    grey = array(plan.transform_obs({"<obs>": encoded(Image.fromarray(rgb[:, :, 0]), "JPEG", quality=95)})["cam"])
    assert grey.shape == (4, 6, 1)
    with pytest.raises(ValueError, match="^could not decode image bytes: "):
        plan.transform_obs({"<obs>": b"\x89PNG\r\n\x1a\nbroken"})

"""docs/adapters.md holds true: its JSON documents read, every key its field tables name is a key
the readers know, and its Python example (an image + state model on a camera environment served
over loopback) runs as written and prints the plan description the page shows."""

import json
import pathlib
import re
import subprocess
import sys

import pytest

from tovrel import _tovrel

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "adapters.md"
TEXT = PAGE.read_text()


def fenced(language):
    return re.findall(r"^```" + language + r"\n(.*?)^```$", TEXT, re.S | re.M)


def table_keys(heading, first_table_only=True):
    """The backticked names in the first column of the table(s) under a heading (up to the next
    heading)."""
    section = re.search(r"^#+ " + re.escape(heading) + r"\n(.*?)(?=^#+ |\Z)", TEXT, re.S | re.M)
    assert section, f"no section {heading!r} in {PAGE.name}"
    keys, in_table, tables = [], False, 0
    for line in section.group(1).splitlines():
        if line.startswith("|"):
            if not in_table:
                in_table, tables = True, tables + 1
            if tables > 1 and first_table_only:
                break
            first = line.split("|")[1]
            if first.strip().startswith("---"):
                continue
            keys += re.findall(r"`([a-z_]+)`", first)
        else:
            in_table = False
    return keys


def test_json_documents_normalise():
    documents = fenced("json")
    assert len(documents) >= 2
    for text in documents:
        side = "env" if "observation" in json.loads(text) else "model"
        _tovrel.adapters_spec_normalize(side, text, True)


def test_the_json_tags_and_spec_resolve_together_and_transform():
    import gymnasium as gym
    import numpy as np
    from tovrel import Tensor

    tags, spec = fenced("json")[:2]
    observation_space = gym.spaces.Dict({
        "camera": gym.spaces.Box(0, 255, (240, 320, 3), np.uint8),
        "state": gym.spaces.Box(-np.inf, np.inf, (12,), np.float32),
        "prompt": gym.spaces.Text(64),
    })
    plan = _tovrel.adapters_resolve(tags, observation_space, gym.spaces.Box(-1, 1, (8,)), spec)
    state = np.arange(12, dtype=np.float32) / 10
    state[7:11] = [0, 0, 0, 1]
    payload = plan.transform_obs({"camera": Tensor(np.zeros((240, 320, 3), np.uint8), [240, 320, 3], "uint8"),
                                  "state": Tensor(state, [12], "float32"), "prompt": "pick"})
    assert np.asarray(payload["image"]).shape == (224, 224, 3)
    np.testing.assert_allclose(np.asarray(payload["state"]), list(state[:7]) + [1, 0, 0, 0, 1, 0], atol=1e-6)
    assert payload["prompt"] == "pick"
    action = plan.transform_action(list(np.linspace(-1, 1, 8)))
    assert np.asarray(action).tolist()[7] == 1.0   # binary on the env side


def env_doc(leaf=None, action=None):
    return {"observation": leaf if leaf is not None else {},
            "action": action if action is not None else {"components": []}}


def model_doc(leaf=None, output=None):
    return {"input": leaf if leaf is not None else {},
            "output": output if output is not None else {"components": []}}


# Each record: its heading on the page, which table under it, and where a probed key is put.
RECORDS = [
    ("Environment tags", lambda k, v: ("env", {**env_doc(), k: v})),
    ("Image tag (`\"type\": \"image\"`)", lambda k, v: ("env", env_doc({"type": "image", "role": "r", k: v}))),
    ("State tag (`\"type\": \"state\"`)", lambda k, v: ("env", env_doc({"type": "state", "role": "r", k: v}))),
    ("Split tag (`\"type\": \"split\"`)", lambda k, v: ("env", env_doc({"type": "split", k: v}))),
    ("Text tag (`\"type\": \"text\"`)", lambda k, v: ("env", env_doc({"type": "text", "role": "r", k: v}))),
    ("Action declarations", lambda k, v: ("env", env_doc(action={"components": [], k: v}))),
    ("Model specs", lambda k, v: ("model", {**model_doc(), k: v})),
    ("Image input (`\"type\": \"image\"`)", lambda k, v: ("model", model_doc({"type": "image", "role": "r", k: v}))),
    ("State input (`\"type\": \"state\"`)",
     lambda k, v: ("model", model_doc({"type": "state", "components": ["r"], k: v}))),
    ("Text input (`\"type\": \"text\"`)", lambda k, v: ("model", model_doc({"type": "text", "role": "r", k: v}))),
    ("Custom input (`\"type\": \"custom\"`)",
     lambda k, v: ("model", model_doc({"type": "custom", "transform": "m:f", k: v}))),
]
# Tables that follow another table under the same heading.
SECOND_TABLES = [
    ("Split tag (`\"type\": \"split\"`)",
     lambda k, v: ("env", env_doc({"type": "split", "fields": [{"role": "r", "dim": 1, k: v}]}))),
    ("Action declarations",
     lambda k, v: ("env", env_doc(action={"components": [{"role": "r", "dim": 1, k: v}]}))),
    ("State input (`\"type\": \"state\"`)",
     lambda k, v: ("model", model_doc({"type": "state", "components": [{"role": "r", k: v}]}))),
    ("Rotations and encodings",
     lambda k, v: ("model", model_doc({"type": "state", "components": [
         {"role": "r", "encoding": {"base": "rot6d", "from_base": "m:f", k: v}}]}))),
]


def refusal(place, key, value):
    side, document = place(key, value)
    try:
        _tovrel.adapters_spec_normalize(side, json.dumps(document), True)
    except ValueError as error:
        return str(error)
    return None


def names_key_as_unknown(message, key):
    return message is not None and (f'unrecognized field "{key}"' in message or f"unknown field `{key}`" in message)


def documented_keys(heading, table):
    if table == 0:
        return table_keys(heading)
    section_keys = table_keys(heading, first_table_only=False)
    return section_keys[len(table_keys(heading)):]


@pytest.mark.parametrize("heading, table, place",
                         [(h, 0, p) for h, p in RECORDS] + [(h, 1, p) for h, p in SECOND_TABLES])
def test_every_documented_key_is_a_key_the_reader_knows(heading, table, place):
    keys = documented_keys(heading, table)
    assert keys, heading
    # The probe tells a known key from an unknown one: a made-up key is named as unknown.
    assert names_key_as_unknown(refusal(place, "no_such_key", {"?": []}), "no_such_key"), heading
    for key in keys:
        # An object fits almost no field, so a known key fails on its value instead.
        assert not names_key_as_unknown(refusal(place, key, {"?": []}), key), f"{heading}: {key}"


def test_every_image_input_field_is_documented():
    """The normal form of an image input with every field away from its default names each
    field; each one must have a row in the page's image input table."""
    leaf = {"type": "image", "role": "image/primary", "height": 8, "width": 8, "layout": "chw", "channels": 3,
            "dtype": "float32", "normalize": [-1, 1], "lead_dims": 1, "upside_down": True, "resample": "area",
            "allow_upscale": True, "fit": "pad", "optional": True, "fill": 3, "stack": 2, "crop": 0.5,
            "crop_mode": "slice", "jpeg_quality": 90, "channel_order": "bgr", "render": [48, 64],
            "offsets": [-3, 0], "stack_pad": "black"}
    written = json.loads(_tovrel.adapters_spec_normalize("model", json.dumps(model_doc(leaf)), True))["input"]
    documented = set(table_keys("Image input (`\"type\": \"image\"`)"))
    assert set(written) - {"type"} <= documented
    assert documented - set(written) == {"crop_area"}   # crop and crop_area exclude each other


def test_the_worked_example_runs_and_prints_the_description_shown(tmp_path):
    examples = fenced("python")
    assert len(examples) == 1
    description = fenced("text")[-1]
    finished = subprocess.run([sys.executable, "-c", examples[0]], cwd=tmp_path, capture_output=True, text=True,
                              timeout=300)
    assert finished.returncode == 0, finished.stderr[-4000:]
    assert description in finished.stdout

"""Normalising a 1 MiB adapter document, beside json.loads + json.dumps(sort_keys=True).

Run with the module importable:
  PYTHONPATH=build/<dir>/python python3 bench/python/bench_adapter_normalize.py
The documents are model specs and env tags whose bulk sits where real documents put it:
many leaves with extension values (nested objects, numbers, text). Prints the best of
several repeats per operation, MiB/s, and the ratio to the json round trip measured in this
run, with the load average (the machine is shared, so figures are noisy).
"""

import json
import os
import timeit

from tovrel import _tovrel


def model_spec_document(target_bytes):
    inputs = {}
    index = 0
    while True:
        inputs[f"cam_{index:05d}"] = {
            "type": "image", "role": "image/primary", "height": 224, "width": 224, "stack": 2,
            "offsets": [-4, 0], "normalize": [-1.0, 1.0], "fit": ["crop", "pad"],
            "x-meta": {"source": f"camera {index}", "gain": 1.25 + index, "tags": ["rgb", "front", index]},
        }
        inputs[f"state_{index:05d}"] = {
            "type": "state", "pad_to": 32,
            "components": ["proprio/joint_pos", {"role": "proprio/eef_rot", "encoding": ["rot6d", "quat_xyzw"]},
                           {"dim": 2, "fill": 0.5}],
        }
        index += 1
        if index % 64:
            continue
        text = json.dumps({"input": inputs, "output": {"components": [{"role": "action/joint_pos", "dim": 7}]}})
        if len(text) >= target_bytes:
            return text


def env_tags_document(target_bytes):
    observation = {}
    index = 0
    while True:
        observation[f"feature_{index:05d}"] = {
            "type": "split",
            "fields": [{"role": f"x/joint_{index}", "dim": 7, "range": [-3.14, 3.14]}, {"dim": 1},
                       {"role": f"x/grip_{index}", "dim": 1, "x-unit": "m"}],
        }
        observation[f"camera_{index:05d}"] = {"type": "image", "role": f"x/cam_{index}", "layout": "chw",
                                              "x-calibration": {"fx": 600.5, "fy": 600.25, "cx": 320, "cy": 240}}
        index += 1
        if index % 64:
            continue
        text = json.dumps({"observation": observation, "action": {"components": [{"dim": 6}]}})
        if len(text) >= target_bytes:
            return text


def best(statement, namespace, number=5, repeat=7):
    return min(timeit.repeat(statement, number=number, repeat=repeat, globals=namespace)) / number


def main():
    size = 1 << 20
    rows = []
    for side, text in (("model", model_spec_document(size)), ("env", env_tags_document(size))):
        namespace = {"_tovrel": _tovrel, "json": json, "text": text, "side": side}
        floor = best("json.dumps(json.loads(text), sort_keys=True, separators=(',', ':'))", namespace)
        normalize = best("_tovrel.adapters_spec_normalize(side, text, True)", namespace)
        again = _tovrel.adapters_spec_normalize(side, text, True)
        namespace["normal"] = again
        renormalize = best("_tovrel.adapters_spec_normalize(side, normal, True)", namespace)
        mib = len(text) / (1 << 20)
        rows.append((f"json.loads + json.dumps(sort_keys) {side} {mib:.2f} MiB", floor, 1.0, mib))
        rows.append((f"adapters_spec_normalize {side} {mib:.2f} MiB", normalize, normalize / floor, mib))
        rows.append((f"adapters_spec_normalize {side}, normal form in", renormalize, renormalize / floor,
                     len(again) / (1 << 20)))
    width = max(len(label) for label, *_ in rows)
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())} (shared machine: figures are noisy)")
    for label, seconds, ratio, mib in rows:
        print(f"{label:<{width}}  {seconds * 1e3:9.2f} ms  {mib / seconds:8.1f} MiB/s  {ratio:5.2f}x json round trip")


if __name__ == "__main__":
    main()

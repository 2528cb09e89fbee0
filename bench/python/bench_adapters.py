"""Adapter plans at run time beside Pillow and numpy, measured in one run.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/bench_adapters.py

  - resizing a 480x640x3 uint8 frame to 224x224x3 through AdapterPlan.transform_obs, for each
    filter, beside Pillow's resize with the same filter (bilinear_aa ~ BILINEAR, bicubic_aa ~
    BICUBIC, lanczos3_aa ~ LANCZOS, area ~ BOX; the two-tap "bilinear" has no Pillow twin and
    is shown beside BILINEAR);
  - one transform_obs step of an 84x84x3 frame with a 4-frame window, beside numpy.copy of
    the stacked bytes (the floor: the step must at least write the stack);
  - the JPEG round trip (quality 75, 4:2:0) of a 224x224x3 frame, beside Pillow's save + open.
Figures are the best of several repeats; ratios compare figures of this run. The machine may
be shared, so the load average is printed with them.
"""

import io
import json
import os
import timeit

import gymnasium as gym
import numpy as np
from PIL import Image

from tovrel import Tensor, _tovrel

PILLOW = {"bilinear": Image.BILINEAR, "bilinear_aa": Image.BILINEAR, "bicubic_aa": Image.BICUBIC,
          "lanczos3_aa": Image.LANCZOS, "area": Image.BOX}


def best(statement, number, repeat=5):
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number


def tensor(array):
    return Tensor(array, list(array.shape), str(array.dtype))


def plan_for(shape, image):
    tags = json.dumps({"observation": {"type": "image", "role": "image/primary"},
                       "action": {"components": [{"role": "action/discrete", "dim": 1}]}})
    spec = json.dumps({"input": dict({"type": "image", "role": "image/primary"}, **image),
                       "output": {"components": [{"role": "action/discrete", "dim": 1}]}})
    return _tovrel.adapters_resolve(tags, gym.spaces.Box(0, 255, shape, np.uint8), gym.spaces.Box(-1, 1, (1,)), spec)


def main():
    rng = np.random.default_rng(0)
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())} (shared machine: figures are noisy)")

    frame = rng.integers(0, 256, (480, 640, 3), dtype=np.uint8)
    obs = {"<obs>": tensor(frame)}
    picture = Image.fromarray(frame)
    print("resize 480x640x3 -> 224x224x3       tovrel     Pillow   tovrel/Pillow")
    for name, pillow_filter in PILLOW.items():
        plan = plan_for(frame.shape, {"height": 224, "width": 224, "fit": ["stretch"], "resample": name})
        ours = best(lambda: plan.transform_obs(obs), 50)
        theirs = best(lambda: picture.resize((224, 224), pillow_filter), 50)
        print(f"  {name:<12} {ours * 1e6:10.0f} us {theirs * 1e6:8.0f} us   {ours / theirs:8.2f}")

    small = rng.integers(0, 256, (84, 84, 3), dtype=np.uint8)
    stacked = np.stack([small] * 4)
    plan = plan_for(small.shape, {"stack": 4})
    step = {"<obs>": tensor(small)}
    ours = best(lambda: plan.transform_obs(step), 20000)
    floor = best(lambda: np.copy(stacked), 20000)
    print(f"transform_obs 84x84x3, stack 4     {ours * 1e6:8.2f} us   numpy.copy of the stack {floor * 1e6:6.2f} us"
          f"   ratio {ours / floor:6.2f}")

    photo = rng.integers(0, 256, (224, 224, 3), dtype=np.uint8)
    plan = plan_for(photo.shape, {"jpeg_quality": 75})
    jpeg_obs = {"<obs>": tensor(photo)}
    pil_photo = Image.fromarray(photo)

    def pillow_round_trip():
        buffer = io.BytesIO()
        pil_photo.save(buffer, format="JPEG", quality=75, subsampling=2)
        buffer.seek(0)
        return np.asarray(Image.open(buffer).convert("RGB"))

    ours = best(lambda: plan.transform_obs(jpeg_obs), 500)
    theirs = best(pillow_round_trip, 500)
    print(f"JPEG round trip 224x224x3 q75       {ours * 1e6:8.0f} us   Pillow {theirs * 1e6:8.0f} us"
          f"   ratio {ours / theirs:6.2f}")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()

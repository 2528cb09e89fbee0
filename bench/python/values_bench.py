"""Value codec throughput beside numpy.copy of the same arrays, measured in one run.

Run with PYTHONPATH=<build>/python (the test-only module `_tovrel_values_testing` exposes the
codecs). Prints, per case, the best per-call time of the codec and of numpy.copy, and their
ratio; decode rows also say whether the result shares memory with what it was decoded from.
"""
import time

import numpy as np

import _tovrel_values_testing as vt


def best_time(function, repeat=7, floor_seconds=0.05):
    # Calibrate a loop count that runs at least `floor_seconds`, then keep the best of `repeat`.
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            function()
        elapsed = time.perf_counter() - start
        if elapsed >= floor_seconds:
            break
        loops *= 2
    best = elapsed / loops
    for _ in range(repeat - 1):
        start = time.perf_counter()
        for _ in range(loops):
            function()
        best = min(best, (time.perf_counter() - start) / loops)
    return best


def row(name, codec, reference, note=""):
    print(f"{name:<52} {codec * 1e6:10.2f} us {reference * 1e6:10.2f} us {codec / reference:8.2f}x  {note}")


def main():
    rng = np.random.default_rng(0)
    image_space = vt.box_space_spec(0, 255, [84, 84, 3], "uint8")
    state_space = vt.box_space_spec(-10.0, 10.0, [17], "float32")
    image = rng.integers(0, 256, (84, 84, 3), dtype=np.uint8)
    state = rng.uniform(-1, 1, 17).astype(np.float32)
    images = rng.integers(0, 256, (64, 84, 84, 3), dtype=np.uint8)
    states = rng.uniform(-1, 1, (64, 17)).astype(np.float32)

    print(f"{'case':<52} {'codec':>13} {'numpy.copy':>13} {'ratio':>9}")
    for label, value, space in (("uint8[84,84,3]", image, image_space), ("float32[17]", state, state_space)):
        copy = best_time(lambda: np.copy(value))
        for native in (False, True):
            encode = best_time(lambda: vt.encode(value, space, native))
            row(f"encode 1 lane {label} native={native}", encode, copy)
        lanes = vt.encode(value, space)
        decode = best_time(lambda: vt.decode(lanes, space))
        shared = np.shares_memory(np.asarray(vt.decode(lanes, space)), np.asarray(vt.decode(lanes, space)))
        row(f"decode 1 lane {label} (Tensor)", decode, copy, f"zero-copy={shared}")
        payload = vt.to_wire(lanes, space)
        received = vt.from_wire(payload, space, 1)
        decode_wire = best_time(lambda: vt.decode(received, space))
        from_wire = np.shares_memory(np.asarray(vt.decode(received, space)), np.frombuffer(payload, np.uint8))
        row(f"decode 1 lane {label} from wire (Tensor)", decode_wire, copy, f"shares received buffer={from_wire}")
        decode_numpy = best_time(lambda: vt.decode(lanes, space, "numpy"))
        row(f"decode 1 lane {label} (numpy)", decode_numpy, copy)

    dict_space = vt.dict_space_spec({"image": image_space, "state": state_space})
    observation = {"image": image, "state": state}
    copy = best_time(lambda: (np.copy(image), np.copy(state)))
    row("encode 1 lane dict(image, state)", best_time(lambda: vt.encode(observation, dict_space)), copy)
    lanes = vt.encode(observation, dict_space)
    row("decode 1 lane dict(image, state) (Tensor)", best_time(lambda: vt.decode(lanes, dict_space)), copy)

    for label, value, space in (("uint8[64,84,84,3]", images, image_space), ("float32[64,17]", states, state_space)):
        copy = best_time(lambda: np.copy(value))
        for native in (False, True):
            encode = best_time(lambda: vt.encode_batch(value, space, 64, native))
            row(f"encode 64 lanes {label} native={native}", encode, copy)
        lanes = vt.encode_batch(value, space, 64)
        payload = vt.to_wire(lanes, space)
        received = vt.from_wire(payload, space, 64)
        shared = np.shares_memory(np.asarray(vt.decode_batch(received, space)), np.frombuffer(payload, np.uint8))
        row(f"decode 64 lanes {label} from wire (Tensor)", best_time(lambda: vt.decode_batch(received, space)),
            copy, f"shares received buffer={shared}")
        scattered = vt.join([vt.encode(lane, space) for lane in value])
        row(f"decode 64 scattered lanes {label} (Tensor)", best_time(lambda: vt.decode_batch(scattered, space)),
            copy, "one copy")
        row(f"decode 64 lanes {label} (numpy)", best_time(lambda: vt.decode_batch(received, space, "numpy")),
            copy, "fresh writable array")


if __name__ == "__main__":
    main()

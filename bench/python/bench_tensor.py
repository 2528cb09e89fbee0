"""Per-call overhead of Tensor members and Tensor <-> numpy exchange, beside numpy's own copy.

Run with the module importable: PYTHONPATH=build/<dir>/python python3 bench/python/bench_tensor.py
Prints one line per measurement (best of several repeats) and ratios measured in this run.
"""

import timeit

import numpy as np

from tovrel import Tensor


def best_per_call(statement, number, namespace, repeat=7):
    times = timeit.repeat(statement, number=number, repeat=repeat, globals=namespace)
    return min(times) / number


def main():
    small = Tensor(np.arange(6, dtype=np.float32), [2, 3], "float32")
    namespace = {"np": np, "Tensor": Tensor, "t": small}
    rows = []

    baseline = best_per_call("t.__sizeof__()", 200_000, namespace)  # a trivial C method call
    for label, statement in [
        ("t.is_contiguous()", "t.is_contiguous()"),
        ("t.ndim", "t.ndim"),
        ("t.shape", "t.shape"),
        ("t.reshape([-1])", "t.reshape([-1])"),
        ("np.asarray(t) (2x3)", "np.asarray(t)"),
    ]:
        seconds = best_per_call(statement, 200_000, namespace)
        rows.append((label, seconds, f"{seconds / baseline:.2f}x object.__sizeof__"))

    for megabytes in (1, 64):
        count = megabytes * (1 << 20) // 4
        source = np.random.default_rng(0).random(count, dtype=np.float32)
        tensor = Tensor(source, [count], "float32")
        namespace.update(source=source, tensor=tensor)
        numpy_copy = best_per_call("source.copy()", 20, namespace)
        for label, statement in [
            ("Tensor(ndarray, ...)", "Tensor(source, [source.size], 'float32')"),
            ("np.asarray(tensor)", "np.asarray(tensor)"),
            ("np.from_dlpack(tensor)", "np.from_dlpack(tensor)"),
            ("Tensor.from_dlpack(ndarray)", "Tensor.from_dlpack(source)"),
            ("tensor.tobytes()", "tensor.tobytes()"),
            ("tensor.copy()", "tensor.copy()"),
        ]:
            seconds = best_per_call(statement, 20, namespace)
            rows.append((f"{label} {megabytes} MiB", seconds, f"{seconds / numpy_copy:.3f}x numpy.copy"))
        rows.append((f"numpy.copy {megabytes} MiB", numpy_copy, "1.000x numpy.copy"))

    rows.insert(0, ("object.__sizeof__() baseline", baseline, "1.00x"))
    width = max(len(label) for label, _, _ in rows)
    for label, seconds, ratio in rows:
        print(f"{label:<{width}}  {seconds * 1e6:12.3f} us  {ratio}")


if __name__ == "__main__":
    main()

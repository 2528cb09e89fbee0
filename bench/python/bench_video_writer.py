"""What recording costs the evaluation loop: the time PyVideoWriter.write_frame holds the
caller at 640x480 when frames come at 20 per second (the encoder keeps up), beside a numpy copy
of the same frame measured in this run; and the recording throughput when frames come as fast
as the encoder takes them.

Run with the module importable: PYTHONPATH=build/<dir>/python python3 bench/python/bench_video_writer.py
The encoder's worker pool is limited to 2 threads (RAYON_NUM_THREADS=2 unless already set). The
machine may be shared with other work: the load average is printed with the figures.
"""

import os

os.environ.setdefault("RAYON_NUM_THREADS", "2")

import pathlib
import statistics
import tempfile
import time

import numpy as np

from tovrel import PyVideoWriter

WIDTH, HEIGHT = 640, 480


def scene(t):
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    frame = np.empty((HEIGHT, WIDTH, 3), np.uint8)
    frame[..., 0] = (x * 255 // WIDTH + 2 * t) % 256
    frame[..., 1] = y * 255 // HEIGHT
    frame[..., 2] = (96 + (x + y + 4 * t) // 16) % 256
    left = 10 + (12 * t) % 500
    frame[40:100, left:left + 60, :2] = 250
    return frame


def main():
    frames = [scene(t) for t in range(30)]
    copies = []
    for frame in frames * 4:
        start = time.perf_counter()
        frame.copy()
        copies.append(time.perf_counter() - start)
    floor = statistics.median(copies)

    with tempfile.TemporaryDirectory() as directory:
        path = str(pathlib.Path(directory) / "bench.mp4")
        writer = PyVideoWriter(path, WIDTH, HEIGHT)
        held = []
        for t in range(60):
            start = time.perf_counter()
            writer.write_frame(frames[t % 30], WIDTH, HEIGHT, 3)
            held.append(time.perf_counter() - start)
            time.sleep(1 / 20)
        writer.finish()

        start = time.perf_counter()
        writer = PyVideoWriter(path, WIDTH, HEIGHT)
        for t in range(90):
            writer.write_frame(frames[t % 30], WIDTH, HEIGHT, 3)
        count, _, _ = writer.finish()
        throughput = count / (time.perf_counter() - start)

    held.sort()
    median, p95 = statistics.median(held), held[int(0.95 * len(held))]
    print(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}, "
          f"encoder threads {os.environ['RAYON_NUM_THREADS']}, {os.cpu_count()} cpus")
    print(f"numpy copy of one frame (floor)     {floor * 1e6:9.1f} us  1.00x")
    print(f"write_frame at 20 fps, median        {median * 1e6:9.1f} us  {median / floor:.2f}x numpy copy")
    print(f"write_frame at 20 fps, 95th pct      {p95 * 1e6:9.1f} us  {p95 / floor:.2f}x numpy copy")
    print(f"recording throughput, frames/s       {throughput:9.1f}")


if __name__ == "__main__":
    main()

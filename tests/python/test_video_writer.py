"""PyVideoWriter: files that ffprobe, ffmpeg and dav1d read back, the argument and buffer
rules, the recorder's error texts as RuntimeError, and the one-shot finish."""

import gc
import pathlib
import shutil
import subprocess
import threading

import numpy as np
import pytest

from tovrel._tovrel import PyVideoWriter, Tensor

needs_ffmpeg = pytest.mark.skipif(shutil.which("ffprobe") is None or shutil.which("ffmpeg") is None,
                                  reason="ffmpeg is not installed")


def scene(width, height, t):
    """A smooth moving scene: gradients and a bright square that travels."""
    y, x = np.mgrid[0:height, 0:width]
    frame = np.empty((height, width, 3), np.uint8)
    frame[..., 0] = (x * 255 // max(width - 1, 1) + 2 * t) % 256
    frame[..., 1] = (y * 255 // max(height - 1, 1))
    frame[..., 2] = 128 + (64 * np.sin((x + 4 * t) / 40.0) * np.cos(y / 30.0)).astype(np.int16)
    left = (10 + 5 * t) % max(width - 60, 1)
    frame[40:100, left:left + 60] = (250, 250, 40)
    return frame


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_name,width,height,nb_frames,r_frame_rate", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True)
    return out.returncode, out.stdout.strip(), out.stderr


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


@needs_ffmpeg
def test_recording_plays_back_in_ffmpeg_and_dav1d_close_to_the_input(tmp_path):
    path = tmp_path / "run.mp4"
    writer = PyVideoWriter(str(path), 641, 481)
    frames = [scene(641, 481, t) for t in range(60)]
    for frame in frames:
        writer.write_frame(frame, 641, 481, 3)
    assert writer.finish() == (60, 640, 480)
    assert probe(path) == (0, "av1,640,480,30/1,60", "")

    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                             capture_output=True, check=True).stdout
    decoded = np.frombuffer(decoded, np.uint8).reshape(60, 480, 640, 3)
    for t in (0, 1, 29, 59):
        assert psnr(decoded[t], frames[t][:480, :640]) >= 30.0, t

    if shutil.which("dav1d"):
        # dav1d reads the bare bitstream: ffmpeg takes it out of our MP4 unchanged.
        ivf = tmp_path / "run.ivf"
        subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-c", "copy", str(ivf)], check=True)
        y4m = tmp_path / "run.y4m"
        result = subprocess.run(["dav1d", "-q", "-i", str(ivf), "-o", str(y4m)], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert y4m.read_bytes().count(b"FRAME") == 60


@needs_ffmpeg
def test_a_writer_dropped_unfinished_leaves_a_playable_file(tmp_path):
    path = tmp_path / "dropped.mp4"
    writer = PyVideoWriter(str(path), 64, 48, fps=10)
    for t in range(7):
        writer.write_frame(scene(64, 48, t), 64, 48, 3)
    del writer
    gc.collect()
    assert probe(path) == (0, "av1,64,48,10/1,7", "")


def test_finish_is_one_shot(tmp_path):
    writer = PyVideoWriter(str(tmp_path / "out.mp4"), 64, 48)
    for _ in range(3):
        writer.write_frame(bytes(64 * 48 * 3), 64, 48, 3)
    assert writer.finish() == (3, 64, 48)
    for call in (writer.finish, lambda: writer.write_frame(bytes(64 * 48 * 3), 64, 48, 3)):
        with pytest.raises(RuntimeError, match="^video writer already finished$"):
            call()

    # A recording without frames is an error and leaves no file: a header alone plays nowhere.
    empty_path = tmp_path / "empty.mp4"
    empty = PyVideoWriter(str(empty_path), 64, 48)
    assert empty_path.exists()
    with pytest.raises(RuntimeError, match="^no frames were recorded$"):
        empty.finish()
    assert not empty_path.exists()
    with pytest.raises(RuntimeError, match="^video writer already finished$"):
        empty.finish()

    dropped_path = tmp_path / "dropped-empty.mp4"
    dropped = PyVideoWriter(str(dropped_path), 64, 48)
    del dropped
    gc.collect()
    assert not dropped_path.exists()


@pytest.mark.parametrize("size, channels, message", [
    (64 * 48 * 3 - 1, 3, "expected 9216 bytes for 64x48 with 3 channels, got 9215"),
    # An RGB frame passed as RGBA is the usual way to get here.
    (64 * 48 * 3, 4, "expected 12288 bytes for 64x48 with 4 channels, got 9216"),
])
def test_a_short_frame_is_reported_with_its_byte_counts(tmp_path, size, channels, message):
    writer = PyVideoWriter(str(tmp_path / "short.mp4"), 64, 48)
    writer.write_frame(bytes(size), 64, 48, channels)  # queued: the encoder thread checks it
    with pytest.raises(RuntimeError) as info:
        writer.finish()
    assert str(info.value) == "frame is not a 1/3/4-channel HWC image: " + message


def test_every_unsigned_byte_buffer_is_accepted(tmp_path):
    big = np.arange(96 * 128 * 3, dtype=np.uint8).reshape(96, 128, 3)
    buffers = [
        np.zeros((48, 64, 3), np.uint8),
        big[::2, ::2],                      # strided, not contiguous
        bytearray(64 * 48 * 3),
        memoryview(bytes(64 * 48 * 4)),
        np.zeros(64 * 48, np.uint8),        # grey
        Tensor(bytes(64 * 48 * 3), [48, 64, 3], "uint8"),
    ]
    channels = [3, 3, 3, 4, 1, 3]
    writer = PyVideoWriter(str(tmp_path / "buffers.mp4"), 64, 48)
    for buf, c in zip(buffers, channels):
        writer.write_frame(buf, 64, 48, c)
    assert writer.finish() == (len(buffers), 64, 48)


@pytest.mark.parametrize("buf, error", [
    (np.zeros((48, 64, 3), np.float32), BufferError),
    (np.zeros((48, 64, 3), np.int8), BufferError),
    (np.zeros((48, 64, 3), np.uint16), BufferError),
    ([0] * (64 * 48 * 3), TypeError),
])
def test_other_buffers_are_refused(tmp_path, buf, error):
    writer = PyVideoWriter(str(tmp_path / "refused.mp4"), 64, 48)
    with pytest.raises(error) as info:
        writer.write_frame(buf, 64, 48, 3)
    if error is BufferError:
        assert "not compatible with the unsigned byte type" in str(info.value)
    writer.write_frame(bytes(64 * 48 * 3), 64, 48, 3)  # the writer still records
    assert writer.finish() == (1, 64, 48)


def test_argument_conversion(tmp_path):
    path = str(tmp_path / "args.mp4")
    with pytest.raises(TypeError):
        PyVideoWriter(pathlib.Path(path), 64, 48)
    for kwargs in ({"quality": 300}, {"fps": 2 ** 32}, {"quality": -1}):
        with pytest.raises(OverflowError):
            PyVideoWriter(path, 64, 48, **kwargs)
    with pytest.raises(OverflowError):
        PyVideoWriter(path, 2 ** 32, 48)
    with pytest.raises(TypeError):
        PyVideoWriter(path, 64.0, 48)
    writer = PyVideoWriter(path, 64, 48, fps=0, quality=255)
    with pytest.raises(OverflowError):
        writer.write_frame(bytes(64 * 48 * 3), 64, 48, -3)
    writer.write_frame(buf=bytes(64 * 48 * 3), width=64, height=48, channels=3)
    assert writer.finish() == (1, 64, 48)


@pytest.mark.parametrize("width, height, message", [
    (1, 480, "frame too small to record: 1x480"),
    (70000, 480, "frame too large to record: 70000x480 (max 65535 per side)"),
    (8, 480, "rav1e context: invalid width 8 (expected >= 16, <= 65535)"),
])
def test_refused_sizes_create_no_file(tmp_path, width, height, message):
    path = tmp_path / "refused.mp4"
    with pytest.raises(RuntimeError) as info:
        PyVideoWriter(str(path), width, height)
    assert str(info.value) == message
    assert not path.exists()


def test_missing_directory_gives_the_system_error(tmp_path):
    with pytest.raises(RuntimeError, match=r"^No such file or directory \(os error 2\)$"):
        PyVideoWriter(str(tmp_path / "missing" / "out.mp4"), 64, 48)


def test_a_path_with_a_nul_byte_is_refused_and_creates_nothing(tmp_path):
    # The system call would stop at the NUL and record into "cut" instead.
    with pytest.raises(RuntimeError, match="^video path contains a NUL byte$"):
        PyVideoWriter(str(tmp_path / "cut") + "\0.mp4", 64, 48)
    assert list(tmp_path.iterdir()) == []


@needs_ffmpeg
def test_a_frame_of_another_size_fails_the_recording_at_finish(tmp_path):
    path = tmp_path / "changed.mp4"
    writer = PyVideoWriter(str(path), 640, 480)
    writer.write_frame(scene(640, 480, 0), 640, 480, 3)
    writer.write_frame(scene(320, 240, 1), 320, 240, 3)  # queued: the encoder thread finds it
    writer.write_frame(scene(640, 480, 2), 640, 480, 3)
    with pytest.raises(RuntimeError, match=r"^frame size changed mid-recording: expected 640x480, got 320x240$"):
        writer.finish()
    assert path.stat().st_size >= 48
    assert probe(path)[0] != 0  # left without a movie header


def test_writers_on_other_threads_record_side_by_side(tmp_path):
    results = {}

    def record(name):
        writer = PyVideoWriter(str(tmp_path / f"{name}.mp4"), 160, 120)
        for t in range(20):
            writer.write_frame(scene(160, 120, t), 160, 120, 3)
        results[name] = writer.finish()

    threads = [threading.Thread(target=record, args=(f"w{i}",)) for i in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {f"w{i}": (20, 160, 120) for i in range(3)}


def test_finish_from_another_thread_keeps_every_frame_written_before_it(tmp_path):
    writer = PyVideoWriter(str(tmp_path / "shared.mp4"), 320, 240)
    frame = scene(320, 240, 0)
    written = []
    refused = []
    first_frames = threading.Event()

    def feed():
        for t in range(200):
            try:
                writer.write_frame(frame, 320, 240, 3)
            except RuntimeError as error:
                refused.append(str(error))
                return
            written.append(t)
            if len(written) == 5:
                first_frames.set()

    feeder = threading.Thread(target=feed)
    feeder.start()
    first_frames.wait()
    count, width, height = writer.finish()
    feeder.join()
    # Calls on one writer are serialised: a frame either made it in before finish or was refused.
    assert (width, height) == (320, 240)
    assert count == len(written)
    assert refused in ([], ["video writer already finished"])
    assert count == 200 or refused

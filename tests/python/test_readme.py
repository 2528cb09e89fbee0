"""Every ```python block of README.md runs as written: each in a fresh interpreter, in an empty
working directory, and must exit with status 0. The sandbox block needs a Docker engine and
runs only where the test engine of sandbox_engine.py answers."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_blocks():
    """(heading of the section, code) for each ```python block, in README order."""
    blocks, heading = [], "top"
    lines = iter(README.read_text().splitlines())
    for line in lines:
        if line.startswith("## "):
            heading = line[3:].strip()
        elif line.strip() == "```python":
            code = []
            for inner in lines:
                if inner.strip() == "```":
                    break
                code.append(inner)
            blocks.append((heading, "\n".join(code) + "\n"))
    return blocks


BLOCKS = python_blocks()


def block_id(block):
    heading, code = block
    same = [code for h, code in BLOCKS if h == heading]
    name = re.sub(r"\W+", "-", heading.lower()).strip("-")
    return name if len(same) == 1 else f"{name}-{same.index(code) + 1}"


def test_the_readme_has_the_documented_examples():
    headings = {heading for heading, _ in BLOCKS}
    assert {"Serving and driving environments from Python", "Models", "Adapters", "Recording video",
            "Sandboxes: an environment in a container"} <= headings


@pytest.fixture
def sandbox_environment(tmp_path_factory):
    """The environment for a block that starts a sandbox: the test engine's socket, with the
    base image that installs this build's wheel. The engine is started as the sandbox tests
    start it; without one running and without root to start it, the block is skipped."""
    import sandbox_engine

    engine = sandbox_engine.Engine()
    if not engine.answers() and os.geteuid() != 0:
        pytest.skip("no Docker engine answers at " + engine.host + ", and starting one needs root")
    engine.start()
    try:
        wheel = sandbox_engine.build_wheel(os.environ["TOVREL_BUILD_DIR"], tmp_path_factory.mktemp("wheel"))
        sandbox_engine.ensure_python_image(wheel)
        yield dict(os.environ)
    finally:
        engine.close()


@pytest.mark.parametrize("block", BLOCKS, ids=[block_id(b) for b in BLOCKS])
def test_block_runs_as_written(block, tmp_path, request):
    heading, code = block
    environment = dict(os.environ)
    timeout = 120
    if "sandbox_start_env" in code:
        environment = request.getfixturevalue("sandbox_environment")
        timeout = 900  # the first start builds the sandbox image
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=environment, capture_output=True,
                            text=True, timeout=timeout)
    assert result.returncode == 0, f"README block under '{heading}' failed:\n{result.stdout}\n{result.stderr}"

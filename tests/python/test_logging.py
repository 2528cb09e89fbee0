"""Logging set-up and profiling switches, each case in a fresh process (they read the
environment once per process)."""

import os
import re
import subprocess
import sys

import pytest

LINE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO (.*)$")
ESCAPES = re.compile(r"\x1b\[[0-9;]*m")


def run(code, **variables):
    env = {k: v for k, v in os.environ.items() if k not in ("TOVREL_LOG", "NO_COLOR", "TOVREL_PROFILE",
                                                              "TOVREL_PROFILE_PHASES")}
    env.update(variables)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    script = "import _tovrel_testing as testing\n" + code
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    assert result.stdout == ""
    return result.stderr.splitlines()


def test_nothing_without_a_switch():
    assert run("testing.init_process_telemetry('env_client'); testing.profile('env_client', [('step', 10**6, 1)])") == []


def test_announcement_at_every_start_and_summaries_in_phase_order():
    lines = run(
        "testing.init_process_telemetry('env_client')\n"
        "testing.init_process_telemetry('env_client')\n"
        "assert testing.profile('env_client', [('b.phase', 2_000_000, 5), ('a.phase', 1_000_000, 10),"
        " ('a.phase', 2_000_000, 10), ('a.phase', 3_000_000, 10)])\n",
        TOVREL_PROFILE="yes", NO_COLOR="1")
    bodies = [LINE.match(line).group(1) for line in lines]
    assert bodies == [
        'Tovrel profiling enabled process_role="env_client"',
        'Tovrel profiling enabled process_role="env_client"',
        'profiling summary process_role="env_client" phase="a.phase" count=3 total_ms=6.0 avg_ms=2.0 '
        'min_ms=1.0 max_ms=3.0 total_bytes=30 avg_bytes=10.0',
        'profiling summary process_role="env_client" phase="b.phase" count=1 total_ms=2.0 avg_ms=2.0 '
        'min_ms=2.0 max_ms=2.0 total_bytes=5 avg_bytes=5.0',
    ]


@pytest.mark.parametrize(
    "variable, value, enabled",
    [
        ("TOVREL_PROFILE", "yes", True),
        ("TOVREL_PROFILE", "Yes", False),
        ("TOVREL_PROFILE", " 1", False),
        ("TOVREL_PROFILE", "default", False),
        ("TOVREL_PROFILE_PHASES", "TRUE", True),
        ("TOVREL_PROFILE_PHASES", "True", False),
    ],
)
def test_switch_words(variable, value, enabled):
    lines = run("testing.init_process_telemetry('model_worker')", **{variable: value, "NO_COLOR": "1"})
    assert (len(lines) == 1) == enabled


def test_warn_filter_hides_announcement_and_summaries():
    assert run("testing.init_process_telemetry('env_server'); testing.profile('env_server', [('step', 1, 1)])",
               TOVREL_PROFILE="1", TOVREL_LOG="warn") == []


def test_unparsable_filter_falls_back_to_info():
    lines = run("testing.init_process_telemetry('env_client')", TOVREL_PROFILE="1", TOVREL_LOG="very loud",
                NO_COLOR="1")
    assert len(lines) == 1 and LINE.match(lines[0])


def test_colour_unless_no_color_is_set():
    coloured = run("testing.init_process_telemetry('env_client')", TOVREL_PROFILE="1", NO_COLOR="")
    assert len(coloured) == 1 and ESCAPES.search(coloured[0])
    assert LINE.match(ESCAPES.sub("", coloured[0]))
    plain = run("testing.init_process_telemetry('env_client')", TOVREL_PROFILE="1", NO_COLOR="1")
    assert len(plain) == 1 and "\x1b" not in plain[0]


def test_environment_is_read_once_per_process():
    lines = run(
        "import os\n"
        "testing.init_process_telemetry('env_client')\n"
        "os.environ['TOVREL_LOG'] = 'warn'\n"
        "os.environ['NO_COLOR'] = ''\n"
        "testing.init_process_telemetry('env_client')\n",
        TOVREL_PROFILE="1", NO_COLOR="1")
    assert len(lines) == 2 and all("\x1b" not in line for line in lines)

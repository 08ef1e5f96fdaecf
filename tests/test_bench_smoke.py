"""The benchmark runs end to end at small sizes, and its pure-Python baseline gives the same
answers as the module on the repositories it builds (no timing is checked)."""

import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent.parent / "bench" / "run.py"


def test_quick_benchmark_runs_and_baseline_agrees_with_module(tmp_path):
    done = subprocess.run(
        [sys.executable, str(BENCH), "--quick"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    # The benchmark measured the installed extension, not some other module.
    assert "module: " in out and out.split("module: ", 1)[1].split("\n", 1)[0].endswith(".so"), out
    assert "agreement: ok" in out, out
    assert "AGREEMENT FAILED" not in out
    for section in (
        "_parse_transcript on",
        "per call over",
        "get_telemetry_for_commit, ",
        "threads",
        "call overhead",
        "_safe_str(val='x')",
    ):
        assert section in out, out


def test_quick_floor_comparison_runs_and_baseline_agrees_with_module(tmp_path):
    done = subprocess.run(
        [sys.executable, str(BENCH.with_name("floor.py")), "--quick"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "agreement: ok" in done.stdout, done.stdout
    assert "module / floor: " in done.stdout, done.stdout

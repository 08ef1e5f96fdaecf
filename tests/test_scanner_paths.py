"""The transcript scanner gives the same answers on every kernel path that this CPU can run.
The module takes the widest path the C library reports the CPU able to run, so each path is
reached in a child process by masking the wider features with the C library's own switch, as
on a CPU without them; the child checks a handful of transcripts against the json.loads-based
oracle. The whole suite can be run on one path the same way, for instance
GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-SSE2 .venv/bin/pytest tests for the portable one."""

import os
import platform
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent


# What the C library is told to take away so that the module picks each path.
MASKS = {"portable": "-AVX2,-SSE2", "sse2": "-AVX2", "avx2": ""}


def runnable_paths() -> list[str]:
    """The paths the module can pick on this CPU, from the flags the kernel reports for it."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return ["portable"]
    flags: set[str] = set()
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    paths = ["portable", "sse2"]
    if {"avx2", "bmi1", "popcnt", "pclmulqdq"} <= flags:
        paths.append("avx2")
    return paths


def environment_for(path: str) -> dict[str, str]:
    """This process's environment, with the C library told to leave the module `path`."""
    env = dict(os.environ)
    env.pop("GLIBC_TUNABLES", None)
    if MASKS[path]:
        env["GLIBC_TUNABLES"] = f"glibc.cpu.hwcaps={MASKS[path]}"
    return env


# Runs in the child: transcripts whose strings, escapes and nesting cross the edges of 16-,
# 32- and 64-unit blocks, in the three widths of host text, against the oracle.
CHILD = r"""
import json, sys
from oracle import parse_transcript as oracle
from tarnel_precommit.agents import entire

parse = entire.EntireAdapter._parse_transcript
lines = []
for pad in range(0, 140, 7):
    for text in ("x" * pad, "é" * pad, "—" * pad, "😀" * pad, 'q\\"' * pad, "\\\\" * pad):
        body = json.dumps(text)[1:-1]
        lines.append('{"message":{"content":[{"text":"%s"}]},"type":"tool_use","name":"Skill","input":{"skill":"s%d"}}' % (body, pad))
        lines.append('{"type":"tool_use","name":"Bash","input":{"command":"tarnel c%d","d":"%s"}}' % (pad, body))
        lines.append('{"type":"user","message":{"type":"tool_use","name":"Skill","input":{"skill":"nested%s"}}}' % body)
        lines.append('{"type":"tool_use","name":"mcp__tarnel__t%d","x":"%s' % (pad, body))  # unterminated
        lines.append('{"a":"%s\\u00","type":"tool_use","name":"Skill","input":{"skill":"bad"}}' % body)
        lines.append('{"a":["%s\x01"],"type":"tool_use","name":"Skill","input":{"skill":"ctl"}}' % body)
        lines.append('{"a":"%s","type":"tool_use","name":"Skill","input":{"skill":"tarnel-%s"}}' % (body, text[:3]))
want = oracle(lines)
got = parse(lines)
if got != want:
    print("MISMATCH", repr(got)[:2000], repr(want)[:2000])
    sys.exit(1)
print("ok", len(lines), len(got[0]))
"""


@pytest.mark.parametrize("path", runnable_paths())
def test_every_path_agrees_with_the_oracle(path):
    env = dict(environment_for(path), PYTHONPATH=str(TESTS))
    done = subprocess.run(
        [sys.executable, "-P", "-c", CHILD], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("ok "), done.stdout

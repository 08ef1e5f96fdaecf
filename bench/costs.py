"""The runner's own costs per call, counted rather than timed: instructions in the calling
process (callgrind) and system calls (strace), for the small calls on a small built repository
and for `_parse_transcript` on a built line list.

    .venv/bin/python bench/costs.py                 # both counts
    .venv/bin/python bench/costs.py --instructions  # callgrind only
    .venv/bin/python bench/costs.py --syscalls      # strace only

Instructions: each kind of call runs under `valgrind --tool=callgrind` in a process of its
own, once with three warm-up calls and once with `--calls` more; the difference over `--calls`
is the count per call in the calling process (git, which valgrind does not follow, is not
counted). `_parse_transcript` is given the lines of a 50 KiB generated transcript. System
calls: `strace -f` over the same calls, counted per call in the calling process (every
thread) and in the spawned child up to its exec of git; what git does after its exec is git's
own. PYTHONPATH chooses the module as usual, so that two builds can be compared."""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

from run import build_repo, make_checkpoints

from tarnel_precommit.agents import entire

HERE = Path(__file__).resolve().parent

CALLS = ("is_available", "get_agent_session_id_for_commit", "get_telemetry_for_commit", "_parse_transcript")
WORKER = """
import sys
from tarnel_precommit.agents import entire
sys.path.insert(0, {here!r})
import transcript_gen
repo, commit, name, calls = {repo!r}, {commit!r}, {name!r}, {calls}
adapter = entire.EntireAdapter()
lines = transcript_gen.generate_lines(0.05, seed=3, tool_rate=0.2)
call = {{
    "is_available": lambda: entire.EntireAdapter.is_available(repo),
    "get_agent_session_id_for_commit": lambda: adapter.get_agent_session_id_for_commit(commit, repo),
    "get_telemetry_for_commit": lambda: adapter.get_telemetry_for_commit(commit, repo),
    "_parse_transcript": lambda: adapter._parse_transcript(lines),
}}[name]
for _ in range(3):
    call()
for _ in range(calls):
    call()
"""


def small_repo(directory: Path) -> tuple[Path, str]:
    os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
    os.environ["GIT_CONFIG_GLOBAL"] = os.devnull
    repo = directory / "repo"
    commits = build_repo(repo, make_checkpoints(3, 2 / 1024, seed=7, tool_rate=0.25))
    return repo, commits[-1]


def worker_source(repo: Path, commit: str, name: str, calls: int) -> str:
    return WORKER.format(here=str(HERE), repo=str(repo), commit=commit, name=name, calls=calls)


def total_instructions(source: str, out: Path) -> int:
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", source],
        check=True,
        capture_output=True,
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    totals = re.search(rb"^(?:summary|totals): (\d+)", out.read_bytes(), re.MULTILINE)
    if totals is None:
        raise RuntimeError(f"no totals in {out}")
    return int(totals.group(1))


def instructions(repo: Path, commit: str, name: str, calls: int, work: Path) -> float:
    """Instructions per call: the process's count with `calls` more calls, less its count
    without them, over `calls`."""
    without = total_instructions(worker_source(repo, commit, name, 0), work / f"callgrind.{name}.0")
    with_calls = total_instructions(worker_source(repo, commit, name, calls), work / f"callgrind.{name}")
    return (with_calls - without) / calls


def syscalls(repo: Path, commit: str, name: str, calls: int, work: Path) -> tuple[Counter, Counter]:
    """System calls per call, by name: of the calling process, and of its children up to and
    including their exec of git, from `strace -f` over the warm-up and the measured calls (from
    the first pipe the runner makes)."""
    out = work / f"strace.{name}"
    subprocess.run(
        [
            "strace",
            "-f",
            "-qq",
            "-o",
            str(out),
            sys.executable,
            "-c",
            worker_source(repo, commit, name, calls),
        ],
        check=True,
        capture_output=True,
    )
    line = re.compile(r"^(\d+)\s+([a-z0-9_]+)\(")
    caller: Counter = Counter()
    children: Counter = Counter()
    main_pid = None
    execed: set[str] = set()
    started = False
    for text in out.read_text(errors="replace").splitlines():
        match = line.match(text)
        if match is None:
            continue
        pid, call = match.groups()
        main_pid = main_pid or pid
        if pid == main_pid:
            started = started or call == "pipe2"
            if started:
                caller[call] += 1
        elif started and pid not in execed:
            children[call] += 1
            if call == "execve":
                execed.add(pid)
    runs = calls + 3
    return (
        Counter({c: n / runs for c, n in caller.items()}),
        Counter({c: n / runs for c, n in children.items()}),
    )


def show_counts(label: str, counted: Counter) -> None:
    names = ", ".join(f"{c} {n:.1f}" for c, n in counted.most_common())
    print(f"    {label}: {sum(counted.values()):.1f} ({names})")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Counts the runner's instructions and system calls per call."
    )
    parser.add_argument("--instructions", action="store_true", help="callgrind counts only")
    parser.add_argument("--syscalls", action="store_true", help="strace counts only")
    parser.add_argument("--calls", type=int, default=20, help="measured calls of each kind (default 20)")
    args = parser.parse_args(argv)
    both = not (args.instructions or args.syscalls)
    wanted = {"valgrind": both or args.instructions, "strace": both or args.syscalls}
    missing = [tool for tool, needed in wanted.items() if needed and shutil.which(tool) is None]
    if missing:
        print(f"not found: {', '.join(missing)}")
        return 1
    print(f"module: {entire.__file__}", flush=True)
    with tempfile.TemporaryDirectory(prefix="tarnel-costs-") as tmp:
        work = Path(tmp)
        repo, commit = small_repo(work)
        if wanted["valgrind"]:
            print("instructions per call in the calling process (callgrind):")
            for name in CALLS:
                print(f"  {name:34s} {instructions(repo, commit, name, args.calls, work):12.0f}", flush=True)
        if wanted["strace"]:
            print("system calls per call, the caller and its children up to their exec (strace -f):")
            for name in CALLS[:-1]:  # all but _parse_transcript, which starts no git
                caller, children = syscalls(repo, commit, name, args.calls, work)
                print(f"  {name}:")
                show_counts("caller", caller)
                show_counts("child before exec", children)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The module against the pipe floor: `get_telemetry_for_commit` and
`get_agent_session_id_for_commit` on every commit of a repository, against `pipe_floor.c`
running the same git commands with their output read from a pipe, in the same run.

    .venv/bin/python bench/floor.py                 # a built repository of 200 commits
    .venv/bin/python bench/floor.py --repo PATH     # every commit of PATH's HEAD
    .venv/bin/python bench/floor.py --quick         # 12 commits, one round (seconds)

The commands are those the pure-Python baseline runs for the same calls (recorded while it
answers, its answers checked against the module's first), each with the "--" the module puts
last, in the environment the module gives git. The two alternate every 10 commits, the order
rotating; each round's total is one sample, and the figures are medians over the rounds."""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import baseline
from run import build_repo, make_checkpoints, rotated

from tarnel_precommit.agents import entire

HERE = Path(__file__).resolve().parent
CHUNK = 10  # commits per alternation

# What the module adds to git's environment for every query.
GIT_SETTINGS = {
    "GIT_CONFIG_COUNT": "2",
    "GIT_CONFIG_KEY_0": "log.showSignature",
    "GIT_CONFIG_VALUE_0": "false",
    "GIT_CONFIG_KEY_1": "i18n.logOutputEncoding",
    "GIT_CONFIG_VALUE_1": "UTF-8",
    "GIT_NO_LAZY_FETCH": "1",
}


def build_floor(directory: Path) -> Path:
    cc = os.environ.get("CC") or shutil.which("cc") or "gcc"
    binary = directory / "pipe_floor"
    subprocess.run([cc, "-O2", "-o", str(binary), str(HERE / "pipe_floor.c")], check=True)
    return binary


def recorded_commands(repo: Path, commits: list[str]) -> tuple[list[list[list[str]]], list[str]]:
    """The git commands of the baseline's telemetry and session id calls, per commit, and the
    calls whose answers differ from the module's."""
    commands: list[list[str]] = []
    per_commit: list[list[list[str]]] = []
    plain_git = baseline._git

    def recording_git(args, repo_root, timeout, text=True):
        commands.append(["git", *args, "--"])
        return plain_git(args, repo_root, timeout, text)

    module, reference = entire.EntireAdapter(), baseline.BaselineAdapter()
    differences = []
    baseline._git = recording_git
    try:
        for commit in commits:
            commands = []
            per_commit.append(commands)
            for method in ("get_telemetry_for_commit", "get_agent_session_id_for_commit"):
                expected = repr(getattr(reference, method)(commit, repo))
                if repr(getattr(module, method)(commit, repo)) != expected:
                    differences.append(f"{method}({commit[:12]})")
    finally:
        baseline._git = plain_git
    return per_commit, differences


def module_loop(module, repo: Path, commits: list[str]) -> int:
    start = time.perf_counter_ns()
    for commit in commits:
        module.get_telemetry_for_commit(commit, repo)
        module.get_agent_session_id_for_commit(commit, repo)
    return time.perf_counter_ns() - start


def floor_loop(binary: Path, repo: Path, command_file: Path, env: dict[str, str]) -> int:
    done = subprocess.run(
        [str(binary), str(repo), str(command_file)], env=env, capture_output=True, text=True, check=False
    )
    if done.returncode != 0:
        raise RuntimeError(f"pipe floor failed: {done.stderr.strip()}")
    return int(done.stdout)


def measure(repo: Path, commits: list[str], rounds: int, work: Path) -> int:
    per_commit, differences = recorded_commands(repo, commits)
    if differences:
        print("AGREEMENT FAILED: " + ", ".join(differences[:10]))
        return 1
    commands = sum(len(c) for c in per_commit)
    print(f"agreement: ok ({len(commits)} commits, {commands} git commands per round)")
    binary = build_floor(work)
    floor_env = {**os.environ, **GIT_SETTINGS}
    module = entire.EntireAdapter()
    # The two alternate chunk by chunk, so that a change in the machine's load hits both alike.
    chunks = []
    for start in range(0, len(commits), CHUNK):
        command_file = work / f"commands-{start}"
        chunk_commands = [c for cs in per_commit[start : start + CHUNK] for c in cs]
        command_file.write_bytes(
            b"".join(b"".join(os.fsencode(a) + b"\0" for a in c) + b"\0" for c in chunk_commands)
        )
        chunks.append((commits[start : start + CHUNK], command_file))
    samples: dict[str, list[int]] = {"module": [], "floor": []}
    for number in range(rounds):
        totals = {"module": 0, "floor": 0}
        for index, (chunk, command_file) in enumerate(chunks):
            runners = {
                "module": lambda: module_loop(module, repo, chunk),  # noqa: B023
                "floor": lambda: floor_loop(binary, repo, command_file, floor_env),  # noqa: B023
            }
            for name in rotated(list(runners), number + index):
                totals[name] += runners[name]()
        for name, total in totals.items():
            samples[name].append(total)
    report(samples, len(commits), commands)
    return 0


def report(samples: dict[str, list[int]], commits: int, commands: int) -> None:
    module_ms = statistics.median(samples["module"]) / 1e6
    floor_ms = statistics.median(samples["floor"]) / 1e6
    per_round = [m / f for m, f in zip(samples["module"], samples["floor"], strict=True)]
    print(f"telemetry and session id on {commits} commits, {len(per_round)} rounds, medians:")
    print(f"  module {module_ms:9.1f} ms  ({module_ms / commits:.3f} ms per commit)")
    print(f"  floor  {floor_ms:9.1f} ms  ({floor_ms / commits:.3f} ms per commit)")
    print(
        f"  module / floor: {module_ms / floor_ms:.3f} (rounds' ratios: median {statistics.median(per_round):.3f},"
        f" range {min(per_round):.3f} to {max(per_round):.3f})"
    )
    print(f"  module above floor per git command: {(module_ms - floor_ms) * 1e3 / commands:.1f} us")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Measures the module against the pipe floor.")
    parser.add_argument("--repo", type=Path, help="a repository whose HEAD commits to use (default: built)")
    parser.add_argument("--commits", type=int, default=200, help="commits of the built repository")
    parser.add_argument("--rounds", type=int, default=7, help="rounds (default 7)")
    parser.add_argument("--quick", action="store_true", help="12 commits and one round, for a smoke test")
    args = parser.parse_args(argv)
    if args.quick:
        args.commits, args.rounds = 12, 1
    print(f"module: {entire.__file__}", flush=True)
    with tempfile.TemporaryDirectory(prefix="tarnel-floor-") as tmp:
        work = Path(tmp)
        if args.repo:
            repo = args.repo.resolve()
            listing = subprocess.run(
                ["git", "rev-list", "--reverse", "HEAD"], cwd=repo, capture_output=True, text=True, check=True
            )
            commits = listing.stdout.split()
        else:
            os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
            os.environ["GIT_CONFIG_GLOBAL"] = os.devnull
            repo = work / "many"
            commits = build_repo(repo, make_checkpoints(args.commits, 40 / 1024, seed=7, tool_rate=0.25))
        return measure(repo, commits, args.rounds, work)


if __name__ == "__main__":
    sys.exit(main())

"""Two builds of the module in one process, call by call: the per-call time of `is_available`,
`get_agent_session_id_for_commit` and `get_telemetry_for_commit` of each, alternating (the
order turning every round), so that a change of the machine's load hits both alike. For
telling what a change of the module does to its own costs on a machine too busy for two runs
of `floor.py` to compare.

    .venv/bin/python bench/builds.py OLD.so NEW.so [--repo PATH] [--rounds N]

Each build is loaded from its file under the module's own name, beside the installed host
stand-in; neither replaces the installed module. Without --repo the calls run on a built
repository of 20 commits (2 KiB transcripts). Prints the median of each call per build and
the difference."""

from __future__ import annotations

import argparse
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from run import build_repo, make_checkpoints

import tarnel_precommit.agents  # noqa: F401  (the package the module's body imports from)

CALLS = ("is_available", "get_agent_session_id_for_commit", "get_telemetry_for_commit")


def load_build(path: Path):
    spec = importlib.util.spec_from_file_location("tarnel_precommit.agents.entire", path)
    if spec is None or spec.loader is None:
        raise ImportError(f"cannot load {path}")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def one_commit(adapter, commit: str, repo: Path) -> list[int]:
    """The time of each of the three calls on `commit`, in nanoseconds."""
    times = []
    for call in (
        lambda: adapter.is_available(repo),
        lambda: adapter.get_agent_session_id_for_commit(commit, repo),
        lambda: adapter.get_telemetry_for_commit(commit, repo),
    ):
        start = time.perf_counter_ns()
        call()
        times.append(time.perf_counter_ns() - start)
    return times


def measure(builds: dict[str, object], repo: Path, commits: list[str], rounds: int) -> None:
    adapters = {name: module.EntireAdapter() for name, module in builds.items()}
    samples: dict[str, dict[str, list[int]]] = {name: {call: [] for call in CALLS} for name in builds}
    names = list(builds)
    for number in range(rounds):
        order = names if number % 2 == 0 else names[::-1]
        for commit in commits:
            for name in order:
                for call, took in zip(CALLS, one_commit(adapters[name], commit, repo), strict=True):
                    samples[name][call].append(took)
    old, new = names
    print(f"{rounds} rounds over {len(commits)} commits, medians in us:")
    for call in CALLS:
        before = statistics.median(samples[old][call]) / 1e3
        after = statistics.median(samples[new][call]) / 1e3
        print(f"  {call:34s} {old} {before:9.1f}  {new} {after:9.1f}  difference {after - before:+8.1f}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Compares two builds of the module call by call.")
    parser.add_argument("old", type=Path, help="the first build's extension file")
    parser.add_argument("new", type=Path, help="the second build's extension file")
    parser.add_argument("--repo", type=Path, help="a repository whose HEAD commits to use (default: built)")
    parser.add_argument("--rounds", type=int, default=20, help="rounds (default 20)")
    args = parser.parse_args(argv)
    builds = {"old": load_build(args.old.resolve()), "new": load_build(args.new.resolve())}
    with tempfile.TemporaryDirectory(prefix="tarnel-builds-") as tmp:
        if args.repo:
            repo = args.repo.resolve()
            listing = subprocess.run(
                ["git", "rev-list", "HEAD"], cwd=repo, capture_output=True, text=True, check=True
            )
            commits = listing.stdout.split()[:50]
        else:
            os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
            os.environ["GIT_CONFIG_GLOBAL"] = os.devnull
            repo = Path(tmp) / "repo"
            commits = build_repo(repo, make_checkpoints(20, 2 / 1024, seed=7, tool_rate=0.25))
        measure(builds, repo, commits, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())

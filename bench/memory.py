"""Peak memory and time of `get_telemetry_for_commit` on large transcripts, in one run.

For each size (50 MiB and 1 GiB by default) it builds a repository whose one commit names a
checkpoint with a transcript of that size (realistic records from transcript_gen, the same
piece repeated), then measures, each in a fresh child process doing one call:

- the peak resident memory above the interpreter's own, for the module and (up to 100 MiB,
  where it still fits comfortably) the pure-Python baseline;
- the call's wall time, against the pipe-capture floor: the same three git commands with
  their standard output read through a pipe into one reused buffer and dropped.

    .venv/bin/python bench/memory.py [--sizes 50,1024] [--rounds N]
"""

from __future__ import annotations

import argparse
import fcntl
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import transcript_gen
from baseline import CHECKPOINT_BRANCH, TRAILER_FORMAT
from run import COMMITTER, measure_peak

from tarnel_precommit.agents import entire

CHECKPOINT = "5ca1ab1e0001"
PIECE_MIB = 32
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
BASELINE_UP_TO_MIB = 100
METADATA = {
    "session_id": "bench-session",
    "cli_version": "0.5.0",
    "model": "model-1",
    "token_usage": {"input_tokens": 1000, "output_tokens": 200, "api_call_count": 9},
}


def build_repo(path: Path, mib: int, piece: bytes) -> str:
    """One commit with the trailer; the checkpoint branch holds the metadata and a transcript
    of `mib` MiB, streamed to git fast-import so that it is never whole in this process."""
    path.mkdir(parents=True)
    subprocess.run(["git", "init", "-q", "-b", "main", str(path)], check=True)
    metadata = json.dumps(METADATA).encode()
    repeats = max(1, round(mib * 2**20 / len(piece)))
    size = repeats * len(piece)
    base = f"{CHECKPOINT[:2]}/{CHECKPOINT[2:]}/0".encode()
    with subprocess.Popen(["git", "fast-import", "--quiet"], cwd=path, stdin=subprocess.PIPE) as git:
        out = git.stdin
        out.write(b"blob\nmark :1\ndata %d\n%s\n" % (len(metadata), metadata))
        out.write(b"blob\nmark :2\ndata %d\n" % size)
        for _ in range(repeats):
            out.write(piece)
        out.write(b"\n")
        out.write(
            b"commit refs/heads/%s\ncommitter %s 1700000000 +0000\n" % (CHECKPOINT_BRANCH.encode(), COMMITTER)
        )
        out.write(b"data 11\nCheckpoints\n")
        out.write(b"M 100644 :1 %s/metadata.json\nM 100644 :2 %s/full.jsonl\n\n" % (base, base))
        message = f"Change things\n\nEntire-Checkpoint: {CHECKPOINT}\n".encode()
        out.write(b"commit refs/heads/main\ncommitter %s 1700000000 +0000\n" % COMMITTER)
        out.write(b"data %d\n%s\n" % (len(message), message))
        out.write(b"M 100644 inline file.txt\ndata 2\nx\n\n")
        out.close()
    if git.returncode != 0:
        raise RuntimeError("git fast-import failed")
    return subprocess.run(
        ["git", "rev-parse", "HEAD"], cwd=path, capture_output=True, text=True, check=True
    ).stdout.strip()


def pipe_floor_ms(repo: Path, commit: str) -> float:
    """The call's git commands alone, each output read through a pipe (made 1 MiB large, as
    the module makes its own) into one reused buffer and dropped."""
    commands = [
        ["git", "log", "-1", TRAILER_FORMAT, commit],
        ["git", "show", f"{CHECKPOINT_BRANCH}:{CHECKPOINT[:2]}/{CHECKPOINT[2:]}/0/metadata.json"],
        ["git", "show", f"{CHECKPOINT_BRANCH}:{CHECKPOINT[:2]}/{CHECKPOINT[2:]}/0/full.jsonl"],
    ]
    buffer = bytearray(1 << 20)
    started = time.perf_counter_ns()
    for argv in commands:
        with subprocess.Popen(argv, cwd=repo, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as git:
            try:
                fcntl.fcntl(git.stdout.fileno(), F_SETPIPE_SZ, 1 << 20)
            except OSError:
                pass
            while git.stdout.readinto(buffer):
                pass
            git.stderr.read()
    return (time.perf_counter_ns() - started) / 1e6


def call_ms(repo: Path, commit: str) -> float:
    adapter = entire.EntireAdapter()
    started = time.perf_counter_ns()
    record = adapter.get_telemetry_for_commit(commit, repo)
    elapsed = (time.perf_counter_ns() - started) / 1e6
    assert record is not None and record.skills_used, "the transcript was not read"
    return elapsed


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="50,1024", help="transcript sizes in MiB (default 50,1024)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per measurement (default 3)")
    args = parser.parse_args(argv)
    sizes = [int(s) for s in args.sizes.split(",")]
    piece = transcript_gen.generate_bytes(PIECE_MIB, 11, 0.01)
    if not piece.endswith(b"\n"):
        piece += b"\n"
    print(f"module: {entire.__file__}")
    rows = []
    with tempfile.TemporaryDirectory(prefix="tarnel-memory-bench-") as tmp:
        warm = Path(tmp) / "warm"
        warm_commit = build_repo(warm, 1, piece[: 2**20].rsplit(b"\n", 1)[0] + b"\n")
        for mib in sizes:
            repo = Path(tmp) / f"r{mib}"
            commit = build_repo(repo, mib, piece)
            paths = {"repo": repo, "commit": commit, "warm_repo": warm, "warm_commit": warm_commit}
            peaks = {"module": [], "baseline": []}
            call, floor = [], []
            for _ in range(args.rounds):
                peaks["module"].append(measure_peak("telemetry", "module", **paths)["peak_above_kb"])
                if mib <= BASELINE_UP_TO_MIB:
                    peaks["baseline"].append(measure_peak("telemetry", "baseline", **paths)["peak_above_kb"])
                floor.append(pipe_floor_ms(repo, commit))
                call.append(call_ms(repo, commit))
            row = {
                "mib": mib,
                "module_peak_mib": statistics.median(peaks["module"]) / 1024,
                "baseline_peak_mib": statistics.median(peaks["baseline"]) / 1024
                if peaks["baseline"]
                else None,
                "call_ms": statistics.median(call),
                "floor_ms": statistics.median(floor),
            }
            rows.append(row)
            print(json.dumps(row), flush=True)
    print(f"\nget_telemetry_for_commit on large transcripts (medians of {args.rounds} rounds)")
    print(
        f"   {'transcript':>10}  {'module peak':>12}  {'x transcript':>12}  {'baseline peak':>13}  {'call ms':>9}  {'floor ms':>9}  {'call/floor':>10}"
    )
    for row in rows:
        baseline = f"{row['baseline_peak_mib']:.1f} MiB" if row["baseline_peak_mib"] is not None else "-"
        print(
            f"   {row['mib']:>6} MiB  {row['module_peak_mib']:>8.1f} MiB  {row['module_peak_mib'] / row['mib']:>12.4f}"
            f"  {baseline:>13}  {row['call_ms']:>9.1f}  {row['floor_ms']:>9.1f}  {row['call_ms'] / row['floor_ms']:>10.3f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())

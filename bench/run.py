"""Benchmarks the native adapter against the pure-Python baseline, in one run.

Builds its repositories with real git under a temporary directory (one of many commits, each
with a checkpoint and a small transcript; one with a single commit whose transcript is large),
checks that the module and the baseline give the same answers there, then measures, with the
implementations alternating within every round and medians taken over the rounds:

1. `_parse_transcript` on the large transcript's lines, against a bare `json.loads` loop and
   the baseline's parser, with the peak memory of each;
2. the per-call time of `is_available`, `get_agent_session_id_for_commit` and
   `get_telemetry_for_commit` over the many-commit repository, against the baseline and
   against the git floor (the same git commands alone, their output sent to /dev/null);
3. `get_telemetry_for_commit` on the large-transcript commit, with the peak memory above the
   interpreter's own, each measured in a fresh child process doing one call;
4. the many-commit run shared by 8 threads: the speed-up over one thread;
5. the call overhead of the module's function `_safe_str`, with one positional and with one
   keyword argument, as a ratio to `len('x')` timed in the same run (timeit loops, best of the
   repeats).

    .venv/bin/python bench/run.py [--quick] [--mb N] [--rounds N] [--json FILE]
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import transcript_gen
from baseline import CHECKPOINT_BRANCH, TRAILER_FORMAT, BaselineAdapter

from tarnel_precommit.agents import entire

THREADS = 8
COMMITTER = b"Bench <bench@example.invalid>"


@dataclass
class Sizes:
    commits: int
    small_kb: float
    big_mb: float
    rounds: int
    peak_repeats: int


# --------------------------------------------------------------------------- repositories


@dataclass
class Checkpoint:
    checkpoint_id: str
    metadata: bytes
    transcript: bytes


def _data(payload: bytes) -> bytes:
    return b"data %d\n%s\n" % (len(payload), payload)


def _metadata(rng: random.Random, checkpoint_id: str) -> dict:
    """A per-session metadata document with every key the adapter reads, values varied."""
    doc: dict = {
        "cli_version": rng.choice(("0.4.2", "0.5.0", "0.5.1")),
        "checkpoint_id": checkpoint_id,
        "session_id": f"{rng.getrandbits(128):032x}",
        "turn_id": f"{rng.getrandbits(64):016x}",
        "strategy": "manual-commit",
        "created_at": "2025-06-01T12:00:00Z",
        "model": rng.choice(("model-large-2", "model-small-1", None)),
        "token_usage": {
            "input_tokens": rng.randint(0, 50_000),
            "cache_creation_tokens": rng.randint(0, 100_000),
            "cache_read_tokens": rng.randint(0, 2_000_000),
            "output_tokens": rng.randint(1, 40_000),
            "api_call_count": rng.randint(1, 200),
        },
        "files_touched": [f"src/module_{rng.randint(0, 50)}.py" for _ in range(rng.randint(0, 8))],
    }
    if rng.random() < 0.5:
        doc["token_usage"]["subagent_tokens"] = {
            "input_tokens": rng.randint(0, 9000),
            "cache_creation_tokens": rng.randint(0, 9000),
            "cache_read_tokens": rng.randint(0, 90_000),
            "output_tokens": rng.randint(0, 9000),
        }
    if rng.random() < 0.8:
        agent = rng.randint(0, 500)
        human = rng.randint(0, 200)
        doc["initial_attribution"] = {
            "agent_lines": agent,
            "human_added": human,
            "agent_percentage": round(100 * agent / max(agent + human, 1), 2),
        }
    return doc


def make_checkpoints(count: int, transcript_mb: float, seed: int, tool_rate: float) -> list[Checkpoint]:
    rng = random.Random(seed)
    checkpoints = []
    for i in range(count):
        checkpoint_id = f"{rng.getrandbits(48):012x}"
        metadata = json.dumps(_metadata(rng, checkpoint_id), indent=2).encode()
        transcript = transcript_gen.generate_bytes(transcript_mb, seed * 100_000 + i, tool_rate)
        checkpoints.append(Checkpoint(checkpoint_id, metadata, transcript))
    return checkpoints


def build_repo(path: Path, checkpoints: list[Checkpoint]) -> list[str]:
    """A repository whose main branch has one commit per checkpoint (each with its trailer)
    and whose checkpoint branch holds every checkpoint's metadata and transcript. Written with
    one `git fast-import`; returns the commit hashes, oldest first."""
    path.mkdir(parents=True)
    subprocess.run(["git", "init", "-q", "-b", "main", str(path)], check=True)
    stream = bytearray()
    files = []
    for number, cp in enumerate(checkpoints, start=1):
        stream += b"blob\nmark :%d\n" % (2 * number) + _data(cp.metadata)
        stream += b"blob\nmark :%d\n" % (2 * number + 1) + _data(cp.transcript)
        base = f"{cp.checkpoint_id[:2]}/{cp.checkpoint_id[2:]}/0"
        files.append(b"M 100644 :%d %s/metadata.json\n" % (2 * number, base.encode()))
        files.append(b"M 100644 :%d %s/full.jsonl\n" % (2 * number + 1, base.encode()))
    stream += b"commit refs/heads/%s\ncommitter %s 1700000000 +0000\n" % (
        CHECKPOINT_BRANCH.encode(),
        COMMITTER,
    )
    stream += _data(b"Checkpoints") + b"".join(files) + b"\n"
    for number, cp in enumerate(checkpoints):
        message = f"Change {number}: update the module\n\nRework a part of it.\n\nEntire-Checkpoint: {cp.checkpoint_id}\n"
        stream += b"commit refs/heads/main\ncommitter %s %d +0000\n" % (COMMITTER, 1700000000 + number)
        stream += _data(message.encode())
        stream += b"M 100644 inline src/file_%d.txt\n" % number + _data(b"content %d\n" % number) + b"\n"
    subprocess.run(["git", "fast-import", "--quiet"], cwd=path, input=bytes(stream), check=True)
    listing = subprocess.run(
        ["git", "rev-list", "--reverse", "main"], cwd=path, capture_output=True, text=True, check=True
    )
    return listing.stdout.split()


# --------------------------------------------------------------------------- measuring


def median_ms(samples_ns: list[float]) -> float:
    return statistics.median(samples_ns) / 1e6


def timed(fn, *args) -> float:
    start = time.perf_counter_ns()
    fn(*args)
    return time.perf_counter_ns() - start


def rotated(items: list, by: int) -> list:
    by %= len(items)
    return items[by:] + items[:by]


class QuietSpawner:
    """The git floor: runs commands alone, no pipes, output to /dev/null, in the current
    directory (the caller chdirs first).

    It calls the C library's posix_spawnp and waitpid through ctypes, which releases the
    GIL during each call and builds nothing per call, so the floor holds for threads too;
    os.posix_spawnp keeps the GIL while it spawns and converts the environment every time."""

    def __init__(self) -> None:
        libc = ctypes.CDLL(None, use_errno=True)
        self._spawnp = libc.posix_spawnp
        self._waitpid = libc.waitpid
        self._actions = ctypes.create_string_buffer(512)  # larger than posix_spawn_file_actions_t
        if (
            libc.posix_spawn_file_actions_init(self._actions)
            or libc.posix_spawn_file_actions_addopen(self._actions, 1, os.devnull.encode(), os.O_WRONLY, 0)
            or libc.posix_spawn_file_actions_adddup2(self._actions, 1, 2)
        ):
            raise OSError("posix_spawn file actions")
        self._environ = ctypes.c_void_p.in_dll(libc, "environ")

    @staticmethod
    def prepare(argvs: list[list[str]]) -> list:
        """C argument vectors for `argvs`, made once, outside the timing."""
        return [(ctypes.c_char_p * (len(argv) + 1))(*(a.encode() for a in argv), None) for argv in argvs]

    def run(self, prepared: list) -> None:
        pid, status = ctypes.c_int(), ctypes.c_int()
        for argv in prepared:
            err = self._spawnp(ctypes.byref(pid), argv[0], self._actions, None, argv, self._environ)
            if err:
                raise OSError(err, os.strerror(err))
            if self._waitpid(pid, ctypes.byref(status), 0) != pid.value or status.value != 0:
                raise RuntimeError(f"floor command failed: {[a.decode() for a in argv[:-1]]}")


def git_commands(checkpoint_id: str, commit: str) -> dict[str, list]:
    """The git commands that each method runs for a commit whose index-0 files exist, as
    prepared C argument vectors."""
    base = f"{CHECKPOINT_BRANCH}:{checkpoint_id[:2]}/{checkpoint_id[2:]}/0"
    log = ["git", "log", "-1", TRAILER_FORMAT, commit]
    meta = ["git", "show", f"{base}/metadata.json"]
    transcript = ["git", "show", f"{base}/full.jsonl"]
    return {
        "is_available": QuietSpawner.prepare([["git", "rev-parse", "--verify", CHECKPOINT_BRANCH]]),
        "get_agent_session_id_for_commit": QuietSpawner.prepare([log, meta]),
        "get_telemetry_for_commit": QuietSpawner.prepare([log, meta, transcript]),
    }


def loads_loop(lines: list[str]) -> None:
    """What any pure-Python parser pays at least: decoding every line."""
    loads = json.loads
    for line in lines:
        if line:
            try:
                loads(line)
            except ValueError:
                pass


def _status_kb(key: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def peak_child(args: argparse.Namespace) -> int:
    """One measurement in a fresh process: the peak resident memory of one call above the
    resident memory just before it, in KiB, printed as JSON.

    The peak is VmHWM after resetting it through /proc/self/clear_refs: ru_maxrss is no good
    here, because Linux carries the spawning parent's peak over into the child's ru_maxrss
    across exec, and the parent holds the large line list."""
    impl = entire.EntireAdapter() if args.impl == "module" else BaselineAdapter()
    if args.peak == "telemetry":
        impl.get_telemetry_for_commit(args.warm_commit, args.warm_repo)  # first-use costs
        work = lambda: impl.get_telemetry_for_commit(args.commit, args.repo)  # noqa: E731
    else:
        with open(args.lines_file, encoding="utf-8", newline="\n") as source:
            lines = [line.rstrip("\n") for line in source]
        parse = loads_loop if args.impl == "loop" else impl._parse_transcript
        parse(lines[:20])
        work = lambda: parse(lines)  # noqa: E731
    gc.collect()
    exact = _reset_peak()
    before = _status_kb("VmRSS") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    work()
    after = _status_kb("VmHWM") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"peak_above_kb": after - before, "before_kb": before, "exact": exact}))
    return 0


def measure_peak(kind: str, impl: str, **paths: str) -> dict:
    argv = [sys.executable, __file__, "--peak", kind, "--impl", impl]
    for key, value in paths.items():
        argv += [f"--{key.replace('_', '-')}", str(value)]
    done = subprocess.run(argv, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


# --------------------------------------------------------------------------- agreement


def check_agreement(
    module, baseline, small_repo, commits, big_repo, big_commit, big_lines, no_branch_repo
) -> tuple[list[str], str]:
    """Every answer of the module next to the baseline's; returns the differences, and what
    the answers held (so that an agreement on nothing shows)."""
    problems = []
    held = {"telemetry": 0, "skills": 0, "tarnel usage": 0}

    def same(what: str, a, b) -> None:
        ra, rb = repr(a), repr(b)
        if ra != rb:
            at = next(
                (i for i, (x, y) in enumerate(zip(ra, rb, strict=False)) if x != y), min(len(ra), len(rb))
            )
            start = max(at - 80, 0)
            problems.append(f"{what}: module ...{ra[start : at + 120]} != baseline ...{rb[start : at + 120]}")

    for root in (small_repo, big_repo, no_branch_repo, small_repo / "missing"):
        same(f"is_available({root.name})", module.is_available(root), baseline.is_available(root))
    for repo, commit in [(small_repo, c) for c in commits] + [
        (big_repo, big_commit),
        (no_branch_repo, "HEAD"),
    ]:
        same(
            f"session id {commit[:12]}",
            module.get_agent_session_id_for_commit(commit, repo),
            baseline.get_agent_session_id_for_commit(commit, repo),
        )
        telemetry = module.get_telemetry_for_commit(commit, repo)
        same(f"telemetry {commit[:12]}", telemetry, baseline.get_telemetry_for_commit(commit, repo))
        if telemetry is not None:
            held["telemetry"] += 1
            held["skills"] += bool(telemetry.skills_used)
            held["tarnel usage"] += bool(telemetry.tarnel_tool_usage)
    big_id = baseline._get_checkpoint_id(big_commit, big_repo)
    if module._read_transcript_lines(big_id, big_repo) != big_lines:
        problems.append("large transcript lines differ from the baseline reader's")
    same(
        "_parse_transcript(large)", module._parse_transcript(big_lines), baseline._parse_transcript(big_lines)
    )
    return problems, ", ".join(f"{count} with {what}" for what, count in held.items())


# --------------------------------------------------------------------------- the run


def run(args: argparse.Namespace) -> int:
    sizes = Sizes(12, 40, 1, 1, 1) if args.quick else Sizes(200, 40, args.mb, 7, 3)
    if args.rounds:
        sizes.rounds = args.rounds
    os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
    os.environ["GIT_CONFIG_GLOBAL"] = os.devnull
    module, baseline = entire.EntireAdapter(), BaselineAdapter()
    results: dict = {
        "cores": os.cpu_count(),
        "date": time.strftime("%Y-%m-%d"),
        "quick": args.quick,
        "sizes": sizes.__dict__,
    }
    print(f"module: {entire.__file__}\ncores: {os.cpu_count()}, rounds: {sizes.rounds}", flush=True)
    json_path = Path(args.json).resolve() if args.json else None
    start_dir = os.getcwd()
    try:
        status = measure_all(sizes, module, baseline, results)
    finally:
        os.chdir(start_dir)  # the floor ran inside the removed repositories
    if status:
        return status
    report(results)
    if json_path:
        json_path.write_text(json.dumps(results, indent=2) + "\n")
    return 0


@dataclass
class Fixtures:
    """The repositories and transcripts every measurement reads."""

    small: list[Checkpoint]
    small_repo: Path
    commits: list[str]
    big: Checkpoint
    big_repo: Path
    big_commit: str
    no_branch_repo: Path
    big_lines: list[str]
    lines_file: Path
    commands: list[dict[str, list]]  # per commit of the many: git_commands()

    @property
    def big_mib(self) -> float:
        return len(self.big.transcript) / 2**20


def build_fixtures(sizes: Sizes, tmp_path: Path) -> Fixtures:
    t0 = time.perf_counter()
    small = make_checkpoints(sizes.commits, sizes.small_kb / 1024, seed=7, tool_rate=0.25)
    small_repo = tmp_path / "many"
    commits = build_repo(small_repo, small)
    # At quick sizes the large transcript is small, so it gets more tool uses: enough that
    # the agreement check sees skills de-duplicated and kept in order of first use.
    big = make_checkpoints(1, sizes.big_mb, seed=11, tool_rate=0.1 if sizes.big_mb < 10 else 0.01)[0]
    big_repo = tmp_path / "large"
    (big_commit,) = build_repo(big_repo, [big])
    no_branch_repo = tmp_path / "plain"
    subprocess.run(["git", "init", "-q", str(no_branch_repo)], check=True)
    lines_file = tmp_path / "large-lines.jsonl"
    lines_file.write_bytes(big.transcript)
    fx = Fixtures(
        small,
        small_repo,
        commits,
        big,
        big_repo,
        big_commit,
        no_branch_repo,
        big.transcript.decode().strip().split("\n"),
        lines_file,
        [git_commands(cp.checkpoint_id, commit) for cp, commit in zip(small, commits, strict=True)],
    )
    print(
        f"repositories: {len(commits)} commits, transcript {fx.big_mib:.1f} MiB / {len(fx.big_lines)} lines ({time.perf_counter() - t0:.1f} s to build)",
        flush=True,
    )
    return fx


def measure_all(sizes: Sizes, module, baseline, results: dict) -> int:
    floor = QuietSpawner()
    with tempfile.TemporaryDirectory(prefix="tarnel-bench-") as tmp:
        tmp_path = Path(tmp)
        fx = build_fixtures(sizes, tmp_path)
        problems, held = check_agreement(
            module,
            baseline,
            fx.small_repo,
            fx.commits,
            fx.big_repo,
            fx.big_commit,
            fx.big_lines,
            fx.no_branch_repo,
        )
        if problems:
            print("AGREEMENT FAILED: the module and the baseline answer differently:")
            for problem in problems[:30]:
                print("  " + problem)
            return 1
        print(
            f"agreement: ok ({len(fx.commits) + 2} commits: {held}; {len(fx.big_lines)} transcript lines; module == baseline)",
            flush=True,
        )
        results["parse"] = measure_parse(sizes, module, baseline, fx)
        results["per_call_ms"] = measure_per_call(sizes, module, baseline, floor, fx)
        results["large_telemetry"] = measure_large_telemetry(sizes, module, baseline, floor, fx)
        threaded = measure_threads(sizes, module, baseline, floor, fx)
        if threaded is None:
            return 1
        results["threads"] = threaded
        results["call_overhead"] = measure_call_overhead(results["quick"], sizes.rounds)
        os.chdir(tmp_path.parent)
    return 0


def measure_parse(sizes: Sizes, module, baseline, fx: Fixtures) -> dict:
    """1. _parse_transcript on the large line list, with the peak memory of each parser."""
    parsers = {
        "module": module._parse_transcript,
        "json.loads loop": loads_loop,
        "baseline": baseline._parse_transcript,
    }
    samples = {name: [] for name in parsers}
    for r in range(sizes.rounds):
        for name in rotated(list(parsers), r):
            samples[name].append(timed(parsers[name], fx.big_lines))
    parse_ms = {name: median_ms(s) for name, s in samples.items()}
    parse_peak = {}
    for name, impl in (("module", "module"), ("json.loads loop", "loop"), ("baseline", "baseline")):
        kb = [
            measure_peak("parse", impl, lines_file=fx.lines_file)["peak_above_kb"]
            for _ in range(sizes.peak_repeats)
        ]
        parse_peak[name] = statistics.median(kb) / 1024
    return {"ms": parse_ms, "peak_mib": parse_peak, "transcript_mib": fx.big_mib}


def measure_per_call(sizes: Sizes, module, baseline, floor, fx: Fixtures) -> dict:
    """2. Per-call time over the many-commit repository, against the git floor."""
    commits, small_repo, commands = fx.commits, fx.small_repo, fx.commands
    os.chdir(small_repo)

    def one_call(impl, method: str):
        if method == "is_available":
            return lambda i: impl.is_available(small_repo)
        bound = getattr(impl, method)
        return lambda i: bound(commits[i], small_repo)

    # The implementations alternate call by call (the order rotating), so that a change in
    # the machine's load hits all three alike; a round is one pass over the commits.
    per_call = {}
    methods = ["is_available", "get_agent_session_id_for_commit", "get_telemetry_for_commit"]
    for method in methods:
        runners = {
            "module": one_call(module, method),
            "baseline": one_call(baseline, method),
            "git floor": lambda i, m=method: floor.run(commands[i][m]),
        }
        names = list(runners)
        for i in range(len(commits)):  # warm-up pass, not counted
            for name in names:
                runners[name](i)
        samples = {name: [] for name in runners}
        for r in range(sizes.rounds):
            total = dict.fromkeys(names, 0)
            for i in range(len(commits)):
                for name in rotated(names, r + i):
                    total[name] += timed(runners[name], i)
            for name in names:
                samples[name].append(total[name] / len(commits))
        per_call[method] = {name: median_ms(s) for name, s in samples.items()}
        print(f"  measured {method}", flush=True)
    return per_call


def measure_large_telemetry(sizes: Sizes, module, baseline, floor, fx: Fixtures) -> dict:
    """3. get_telemetry_for_commit on the large-transcript commit, with its peak memory."""
    big_repo, big_commit = fx.big_repo, fx.big_commit
    os.chdir(big_repo)
    big_commands = git_commands(fx.big.checkpoint_id, big_commit)["get_telemetry_for_commit"]
    runners = {
        "module": lambda: module.get_telemetry_for_commit(big_commit, big_repo),
        "baseline": lambda: baseline.get_telemetry_for_commit(big_commit, big_repo),
        "git floor": lambda: floor.run(big_commands),
    }
    samples = {name: [] for name in runners}
    for r in range(sizes.rounds):
        for name in rotated(list(runners), r):
            samples[name].append(timed(runners[name]))
    big_ms = {name: median_ms(s) for name, s in samples.items()}
    big_peak = {}
    for r in range(sizes.peak_repeats):
        for impl in rotated(["module", "baseline"], r):
            got = measure_peak(
                "telemetry",
                impl,
                repo=big_repo,
                commit=big_commit,
                warm_repo=fx.small_repo,
                warm_commit=fx.commits[0],
            )
            big_peak.setdefault(impl, []).append(got["peak_above_kb"] / 1024)
    big_peak = {impl: statistics.median(v) for impl, v in big_peak.items()}
    print("  measured the large transcript", flush=True)
    return {"ms": big_ms, "peak_mib": big_peak, "transcript_mib": fx.big_mib}


def measure_threads(sizes: Sizes, module, baseline, floor, fx: Fixtures) -> dict | None:
    """4. Eight threads sharing the many-commit run; None when their answers differ."""
    commits, small_repo = fx.commits, fx.small_repo
    os.chdir(small_repo)
    work = {
        "module": lambda c: module.get_telemetry_for_commit(c, small_repo),
        "baseline": lambda c: baseline.get_telemetry_for_commit(c, small_repo),
    }
    telemetry_commands = {
        c: cmds["get_telemetry_for_commit"] for c, cmds in zip(commits, fx.commands, strict=True)
    }
    work["git floor"] = lambda c: floor.run(telemetry_commands[c])
    threaded = {}
    with ThreadPoolExecutor(THREADS) as pool:
        list(pool.map(time.sleep, [0.01] * THREADS))  # start the workers before timing
        for name in ("module", "baseline"):
            if repr([work[name](c) for c in commits]) != repr(list(pool.map(work[name], commits))):
                print(f"AGREEMENT FAILED: {name} answers differently on {THREADS} threads")
                return None
        samples = {(name, n): [] for name in work for n in (1, THREADS)}
        for r in range(sizes.rounds):
            for name in rotated(list(work), r):
                samples[(name, 1)].append(timed(lambda f=work[name]: [f(c) for c in commits]))
                samples[(name, THREADS)].append(timed(lambda f=work[name]: list(pool.map(f, commits))))
    for name in work:
        t1, tn = median_ms(samples[(name, 1)]), median_ms(samples[(name, THREADS)])
        threaded[name] = {"one_thread_ms": t1, f"{THREADS}_threads_ms": tn, "speedup": t1 / tn}
    return threaded


# The calls whose cost is the call itself: the module's function with one positional and with
# one keyword argument, against the builtin len() on the same argument.
OVERHEAD_CALLS = {
    "len('x')": "len('x')",
    "_safe_str('x')": "_safe_str('x')",
    "_safe_str(val='x')": "_safe_str(val='x')",
}


def measure_call_overhead(quick: bool, rounds: int) -> dict:
    """5. The cost of calling the module's function, as timeit measures a statement: a loop of
    `number` calls, best of the repeats, the three statements alternating within each repeat."""
    number, repeats = (20_000, 3) if quick else (1_000_000, max(rounds, 7))
    names = {"len": len, "_safe_str": entire._safe_str}
    timers = {name: timeit.Timer(stmt, globals=names) for name, stmt in OVERHEAD_CALLS.items()}
    for timer in timers.values():  # warm-up, not counted
        timer.timeit(number // 10)
    best = dict.fromkeys(timers, float("inf"))
    for r in range(repeats):
        for name in rotated(list(timers), r):
            best[name] = min(best[name], timers[name].timeit(number))
    ns = {name: seconds / number * 1e9 for name, seconds in best.items()}
    ratio = {name: ns[name] / ns["len('x')"] for name in ns}
    print("  measured the call overhead", flush=True)
    return {"ns": ns, "vs_len": ratio, "calls_per_timing": number, "repeats": repeats}


def report(r: dict) -> None:
    size = r["parse"]["transcript_mib"]
    print(
        f"\nResults ({r['date']}, {r['cores']} cores, medians of {r['sizes']['rounds']} rounds{', QUICK sizes' if r['quick'] else ''})"
    )

    print(f"\n1. _parse_transcript on {size:.1f} MiB of lines")
    pm, pp = r["parse"]["ms"], r["parse"]["peak_mib"]
    print(f"   {'':18}{'ms':>10}{'vs module':>12}{'peak MiB':>11}")
    for name in pm:
        print(f"   {name:18}{pm[name]:10.1f}{pm[name] / pm['module']:11.1f}x{pp[name]:11.1f}")

    print(f"\n2. per call over {r['sizes']['commits']} commits (ms per call)")
    print(
        f"   {'':34}{'module':>9}{'baseline':>10}{'git floor':>11}{'module/floor':>14}{'baseline/floor':>16}"
    )
    for method, m in r["per_call_ms"].items():
        print(
            f"   {method:34}{m['module']:9.3f}{m['baseline']:10.3f}{m['git floor']:11.3f}"
            f"{m['module'] / m['git floor']:14.3f}{m['baseline'] / m['git floor']:16.3f}"
        )

    lm, lp = r["large_telemetry"]["ms"], r["large_telemetry"]["peak_mib"]
    print(f"\n3. get_telemetry_for_commit, {size:.1f} MiB transcript")
    print(
        f"   module {lm['module']:.1f} ms, baseline {lm['baseline']:.1f} ms, git floor {lm['git floor']:.1f} ms; "
        f"baseline/module {lm['baseline'] / lm['module']:.2f}x"
    )
    print(
        f"   peak memory above the interpreter's own: module {lp['module']:.1f} MiB ({lp['module'] / size:.2f}x the transcript), "
        f"baseline {lp['baseline']:.1f} MiB ({lp['baseline'] / size:.2f}x)"
    )

    print(f"\n4. get_telemetry_for_commit over {r['sizes']['commits']} commits, {THREADS} threads")
    for name, t in r["threads"].items():
        print(
            f"   {name:9} 1 thread {t['one_thread_ms']:8.1f} ms, {THREADS} threads {t[f'{THREADS}_threads_ms']:8.1f} ms, speed-up {t['speedup']:.2f}x"
        )

    co = r["call_overhead"]
    print(f"\n5. call overhead (best of {co['repeats']} loops of {co['calls_per_timing']} calls)")
    for name, ns in co["ns"].items():
        print(f"   {name:20}{ns:8.1f} ns{co['vs_len'][name]:8.2f}x len('x')")

    worst_floor = max(m["module"] / m["git floor"] for m in r["per_call_ms"].values())
    positional, keyword = co["vs_len"]["_safe_str('x')"], co["vs_len"]["_safe_str(val='x')"]
    goals = [
        (
            "small-transcript calls within 3% of the git floor",
            worst_floor <= 1.03,
            f"worst {worst_floor:.3f}",
        ),
        (
            "large telemetry >= 4x faster than the baseline",
            lm["baseline"] / lm["module"] >= 4,
            f"{lm['baseline'] / lm['module']:.2f}x",
        ),
        (
            "large telemetry peak < 0.1x the transcript (stretch 0.05x)",
            lp["module"] / size < 0.1,
            f"{lp['module'] / size:.3f}x",
        ),
        (
            "_parse_transcript >= 20x the json.loads loop",
            pm["json.loads loop"] / pm["module"] >= 20,
            f"{pm['json.loads loop'] / pm['module']:.1f}x",
        ),
        ("positional call _safe_str('x') < 1.6x len('x')", positional < 1.6, f"{positional:.2f}x"),
        ("keyword call _safe_str(val='x') < 2.5x len('x')", keyword < 2.5, f"{keyword:.2f}x"),
    ]
    print("\nGoals" + (" (quick sizes: not meaningful)" if r["quick"] else ""))
    for text, met, figure in goals:
        print(f"   {'met ' if met else 'MISS'}  {text}: {figure}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Benchmarks the native adapter against the pure-Python baseline."
    )
    parser.add_argument("--quick", action="store_true", help="small sizes and one round, for a smoke test")
    parser.add_argument(
        "--mb", type=float, default=50, help="size of the large transcript in MiB (default 50)"
    )
    parser.add_argument("--rounds", type=int, help="rounds per measurement (default 7; 1 with --quick)")
    parser.add_argument("--json", help="also write the figures to this file")
    # One peak-memory measurement in a fresh process (used by the run itself).
    parser.add_argument("--peak", choices=("telemetry", "parse"), help=argparse.SUPPRESS)
    parser.add_argument("--impl", choices=("module", "baseline", "loop"), help=argparse.SUPPRESS)
    for name in ("repo", "commit", "warm-repo", "warm-commit", "lines-file"):
        parser.add_argument(f"--{name}", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.peak:
        return peak_child(args)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())

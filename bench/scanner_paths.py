"""`_parse_transcript` on each kernel path of the scanner, in one run.

Generates the 50 MiB realistic transcript that run.py measures (same generator and seed), then,
for every path the module can pick on this CPU, starts a child process in which the C library
is told to hide the wider features (GLIBC_TUNABLES), so that the module picks that path. Each child measures, alternating within every round and taking medians: the module's
`_parse_transcript` over the line list, the bare `json.loads` loop over the same list, and
`memcpy` of the transcript's bytes (one ctypes.memmove of the whole buffer). GB/s are the
transcript's UTF-8 bytes over the time.

With --native it also builds bench/scanner_bench.cpp (Release, in build/bench) and runs it on
the same transcript: the kernels alone on every path (UTF-8 check, line splitter, scanner on
UTF-8 and on host-width lines) against memcpy and memchr over the same bytes.

    .venv/bin/python bench/scanner_paths.py [--native] [--mb N] [--rounds N] [--json FILE]
"""

from __future__ import annotations

import argparse
import ctypes
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))


def child(path: Path, rounds: int) -> None:
    from run import loads_loop

    from tarnel_precommit.agents import entire

    data = path.read_bytes()
    lines = data.decode().strip().split("\n")
    src = ctypes.create_string_buffer(data, len(data))
    dst = ctypes.create_string_buffer(len(data))

    def memcpy(_lines) -> None:
        ctypes.memmove(dst, src, len(data))

    parse = entire.EntireAdapter._parse_transcript
    work = {"module": parse, "loop": loads_loop, "memcpy": memcpy}
    parse(lines)  # warm-up
    samples: dict[str, list[int]] = {name: [] for name in work}
    for r in range(rounds):
        names = list(work)
        names = names[r % len(names) :] + names[: r % len(names)]
        for name in names:
            t0 = time.perf_counter_ns()
            work[name](lines)
            samples[name].append(time.perf_counter_ns() - t0)
    ms = {name: statistics.median(s) / 1e6 for name, s in samples.items()}
    print(json.dumps({"ms": ms, "bytes": len(data), "lines": len(lines)}))


def run_native(path: Path, rounds: int) -> str:
    """Builds the native kernel benchmark and runs it on the transcript at `path`."""
    root = HERE.parent
    build = root / "build" / "bench"
    subprocess.run(
        ["cmake", "-S", str(root), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"]
        + ["-DTARNEL_BUILD_BENCH=ON"],
        check=True,
        capture_output=True,
    )
    subprocess.run(
        ["cmake", "--build", str(build), "--target", "scanner_bench"], check=True, capture_output=True
    )
    done = subprocess.run(
        [str(build / "adapter" / "scanner_bench"), str(path), str(rounds)],
        check=True,
        capture_output=True,
        text=True,
    )
    return done.stdout


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--mb", type=float, default=50)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--native", action="store_true", help="also run the native kernel benchmark")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(Path(args.child), args.rounds)
        return 0

    import transcript_gen

    from test_scanner_paths import environment_for, runnable_paths

    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp, "full.jsonl")
        # The large transcript of run.py: seed 11, first checkpoint, 1% tool uses.
        path.write_bytes(transcript_gen.generate_bytes(args.mb, 11 * 100_000, 0.01))
        for isa in runnable_paths():
            env = environment_for(isa)
            done = subprocess.run(
                [sys.executable, "-P", __file__, "--child", str(path), "--rounds", str(args.rounds)],
                env=env,
                capture_output=True,
                text=True,
                check=True,
            )
            results[isa] = json.loads(done.stdout)
        native = run_native(path, args.rounds) if args.native else None
    size = next(iter(results.values()))["bytes"]
    print(f"_parse_transcript on {size / 2**20:.1f} MiB, {args.rounds} rounds, medians")
    print(
        f"{'path':<10}{'module ms':>10}{'GB/s':>8}{'loop ms':>9}{'loop/module':>13}{'memcpy ms':>11}{'memcpy GB/s':>13}"
    )
    for isa, r in results.items():
        ms = r["ms"]
        print(
            f"{isa:<10}{ms['module']:>10.2f}{size / ms['module'] / 1e6:>8.2f}{ms['loop']:>9.1f}"
            f"{ms['loop'] / ms['module']:>12.1f}x{ms['memcpy']:>11.2f}{size / ms['memcpy'] / 1e6:>13.2f}"
        )
    if native is not None:
        print("\nkernels alone (bench/scanner_bench.cpp): ms and GB/s")
        print(native, end="")
    if args.json:
        Path(args.json).write_text(json.dumps({"parse": results, "native": native}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())

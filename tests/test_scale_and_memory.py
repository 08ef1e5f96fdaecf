"""Transcripts built to exhaust the module: names of tens of millions of characters under an
address-space limit, and tens of thousands of distinct names. The host must get an answer or
the host's own MemoryError, never an abort, a silently dropped transcript, or a scan whose
cost grows with the square of the names."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from gitrepo import stream_blob, write_branch_of_blobs

UNDER_SANITIZER = "libasan" in Path("/proc/self/maps").read_text()
needs_plain_build = pytest.mark.skipif(
    UNDER_SANITIZER, reason="the sanitizers reserve terabytes of address space: no RLIMIT_AS there"
)

# Runs in a child: `limit_mb` megabytes of address space above what the child uses once its
# inputs are built, then the module call; prints what it got as JSON.
LIMITED = textwrap.dedent(
    """
    import json, resource, sys
    from tarnel_precommit.agents.entire import EntireAdapter

    def address_space() -> int:
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
        raise RuntimeError("no VmSize")

    def limit(extra_mb: int) -> None:
        cap = address_space() + extra_mb * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))

    def answer(call):
        try:
            return {"value": call()}
        except MemoryError:
            return {"error": "MemoryError"}

    {body}
    """
)


def run_limited(body: str, timeout: float = 120) -> dict:
    script = LIMITED.replace("{body}", textwrap.dedent(body))
    done = subprocess.run(
        [sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=timeout
    )
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


@needs_plain_build
@pytest.mark.parametrize(
    "make_name, expected_length",
    [
        ("'s' * 10_000_000", 10_000_000),  # no escapes: cut from the line at its width
        ("'\\u00e9' * 4_000_000", 4_000_000),  # written as \\u00e9 escapes, 6 units each
    ],
    ids=["plain", "escaped"],
)
def test_a_huge_skill_name_fits_where_the_host_decoder_fits(make_name, expected_length):
    got = run_limited(
        f"""
        name = {make_name}
        line = json.dumps({{"type": "tool_use", "name": "Skill", "input": {{"skill": name}}}})
        del name
        limit(60)
        # The host's own decoder manages under the same limit: the limit is fair.
        host = answer(lambda: len(json.loads(line)["input"]["skill"]))
        native = answer(lambda: [len(s) for s in EntireAdapter._parse_transcript([line])[0]])
        print(json.dumps({{"host": host, "native": native}}))
        """
    )
    assert got["host"] == {"value": expected_length}
    assert got["native"] == {"value": [expected_length]}


@needs_plain_build
def test_memory_that_runs_out_is_the_hosts_memory_error():
    got = run_limited(
        """
        line = json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": "s" * 20_000_000}})
        limit(4)
        host = answer(lambda: json.loads(line) and None)
        native = answer(lambda: EntireAdapter._parse_transcript([line]) and None)
        print(json.dumps({"host": host, "native": native}))
        """
    )
    assert got == {"host": {"error": "MemoryError"}, "native": {"error": "MemoryError"}}


@needs_plain_build
def test_memory_that_runs_out_on_trailer_text_is_the_hosts_memory_error():
    # The trailer text of a replaced run is read as UTF-8, which needs twice the memory
    # of this text: that failing is MemoryError, not text without a UTF-8 form.
    got = run_limited(
        """
        import subprocess
        trailers = "\u00e9" * 20_000_000
        subprocess.run = lambda argv, **kwargs: subprocess.CompletedProcess(argv, 0, trailers, "")
        limit(4)
        native = answer(lambda: EntireAdapter()._get_checkpoint_id("HEAD", None) and None)
        print(json.dumps({"native": native}))
        """
    )
    assert got == {"native": {"error": "MemoryError"}}


def telemetry_under_a_limit(repo, checkpoint: str, transcript_chunks: list[bytes], fields: str) -> dict:
    """Commits checkpoint `checkpoint` (metadata with tokens, the transcript written from
    `transcript_chunks`) and asks for its telemetry in a child process under a 150 MB
    address-space limit; the answer is `fields`, a list expression over `record`."""
    document = {"cli_version": "0.5.0", "token_usage": {"input_tokens": 10, "output_tokens": 5}}
    folder = f"{checkpoint[:2]}/{checkpoint[2:]}/0"
    blobs = {
        f"{folder}/metadata.json": stream_blob(repo, [json.dumps(document).encode()]),
        f"{folder}/full.jsonl": stream_blob(repo, transcript_chunks),
    }
    write_branch_of_blobs(repo, blobs)
    commit = repo.commit_with_checkpoint(checkpoint)
    return run_limited(
        f"""
        adapter = EntireAdapter()
        limit(150)
        def telemetry():
            record = adapter.get_telemetry_for_commit({commit!r}, {str(repo.path)!r})
            return {fields}
        print(json.dumps(answer(telemetry)))
        """
    )


@needs_plain_build
@pytest.mark.slow
def test_a_huge_name_in_a_repository_transcript_does_not_drop_the_transcript(repo):
    lines = [
        json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": "pdf"}}).encode(),
        b'{"type":"tool_use","name":"' + b"n" * 30_000_000 + b'"}',
        json.dumps({"type": "tool_use", "name": "mcp__tarnel__drift"}).encode(),
    ]
    got = telemetry_under_a_limit(
        repo, "me0001", [b"\n".join(lines)], "[record.skills_used, record.tarnel_tool_usage]"
    )
    assert got == {"value": [["pdf"], {"mcp_calls": ["drift"]}]}


@needs_plain_build
def test_a_transcript_that_is_not_utf8_is_not_held_whole(repo):
    # One byte that is no UTF-8 at the start of a 200 MB transcript: the read is no result, and
    # what git writes after it is let go as it arrives instead of being kept to the end.
    line = json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": "pdf"}}).encode() + b"\n"
    chunk = line * (1_000_000 // len(line))
    got = telemetry_under_a_limit(
        repo, "me0002", [b"\xff\n", *([chunk] * 200)], '[record.tokens["input"], record.skills_used]'
    )
    assert got == {"value": [10, None]}


def distinct_skill_lines(count: int, prefix: str = "skill") -> list[str]:
    return [
        json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": f"{prefix}-{i}"}})
        for i in range(count)
    ]


def test_distinct_names_cost_linear_time(entire):
    """Ten times the distinct names costs about ten times as much, not a hundred: the
    de-duplication is hashed. The bound is loose (30x) so that a busy machine passes; a
    quadratic scan gives about 100x here."""

    def cost(count: int) -> float:
        lines = distinct_skill_lines(count) * 2  # every name twice: the second is a duplicate
        best = float("inf")
        for _ in range(3):
            started = time.perf_counter()
            skills, _ = entire.EntireAdapter._parse_transcript(lines)
            best = min(best, time.perf_counter() - started)
        assert len(skills) == count
        return best

    small, large = cost(4_000), cost(40_000)
    assert large < 30 * small, (small, large)


class Equal(str):
    """A name whose equality ignores case, as a replaced decoder might hand back."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


def test_names_with_their_own_equality_are_compared_as_a_list_would(entire, monkeypatch):
    host_loads = json.loads

    def loads(text):
        value = host_loads(text)
        if value.get("name") == "Skill":
            value["input"]["skill"] = Equal(value["input"]["skill"])
        return value

    monkeypatch.setattr(entire.json, "loads", loads)
    lines = [
        json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": s}})
        for s in ["PDF", "pdf", "Pdf", "other", "OTHER"]
    ]
    skills, _ = entire.EntireAdapter._parse_transcript(lines)
    assert skills == ["PDF", "other"]
    assert all(type(s) is Equal for s in skills)


def long_scan_lines(repeats: int) -> list[str]:
    """Tool-use records of 10 kB each, 2,000 of them repeated `repeats` times: 10 MB a repeat
    to scan, held as one list of references to the same lines."""
    filler = "x" * 10_000
    lines = [
        json.dumps({"type": "tool_use", "filler": filler, "name": "Skill", "input": {"skill": f"s{i}"}})
        for i in range(2_000)
    ]
    return lines * repeats


def test_a_long_scan_sees_ctrl_c(entire):
    """A SIGINT that arrives while _parse_transcript works through many lines surfaces as
    KeyboardInterrupt long before the scan would end. It is sent from another process: a
    thread of this one may wait for the interpreter lock until the scan is over."""
    lines = long_scan_lines(1_000)  # 20 GB to scan: seconds of work on any machine
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    started = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            entire.EntireAdapter._parse_transcript(lines)
        elapsed = time.perf_counter() - started
    finally:
        killer.wait()
    assert elapsed < 2, elapsed


def test_distinct_names_in_a_repository_transcript_cost_linear_time(entire, repo):
    """The same through a repository, where the transcript is scanned as git writes it."""
    adapter = entire.EntireAdapter()
    document = json.dumps({"cli_version": "0.5.0", "token_usage": {"output_tokens": 5}})
    files, commits = {}, {}
    for count, checkpoint in ((4_000, "ds0004"), (40_000, "ds0040")):
        directory = f"{checkpoint[:2]}/{checkpoint[2:]}"
        files[f"{directory}/0/metadata.json"] = document
        files[f"{directory}/0/full.jsonl"] = "\n".join(distinct_skill_lines(count) * 2)
        commits[count] = repo.commit_with_checkpoint(checkpoint)
    repo.write_branch(files)

    def cost(count: int) -> float:
        best = float("inf")
        for _ in range(3):
            started = time.perf_counter()
            record = adapter.get_telemetry_for_commit(commits[count], repo.path)
            best = min(best, time.perf_counter() - started)
        assert record.skills_used == [f"skill-{i}" for i in range(count)]
        return best

    small, large = cost(4_000), cost(40_000)
    assert large < 30 * small, (small, large)


def test_other_threads_run_during_a_long_scan(entire):
    """A scan of seconds lets a waiting thread take the interpreter lock now and then,
    as the host's own loop would, instead of stalling it to the end."""
    lines = long_scan_lines(300)  # 6 GB to scan
    ticks: list[float] = []
    done = threading.Event()

    def tick() -> None:
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.05)
        started = time.perf_counter()
        entire.EntireAdapter._parse_transcript(lines)
        ended = time.perf_counter()
    finally:
        done.set()
        ticker.join()
    during = [t for t in ticks if started < t < ended]
    # Without yielding the ticker stalls for the whole scan (hundreds of ms at least).
    assert ended - started > 0.3, "the scan was too short to show anything"
    assert len(during) >= 10, (len(during), ended - started)

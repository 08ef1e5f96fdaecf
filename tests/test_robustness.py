"""The module under load, faults and hostile input: many thousands of calls that must leave
no trace, threads, Ctrl-C during a hung git, second interpreters, and repositories built to
break it."""

from __future__ import annotations

import concurrent.futures
import gc
import json
import logging
import os
import platform
import shutil
import signal
import subprocess
import sys
import threading
import time
import tracemalloc
from pathlib import Path

import pytest

from gitrepo import BRANCH, child_processes, install_fake_git, make_repo, stream_blob, write_branch_of_blobs

TRAILER_FORMAT = "--format=%(trailers:key=Entire-Checkpoint,valueonly)"
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)

# Under the sanitizers every process start costs several times more and freed memory is
# held in quarantine, so the soak runs fewer rounds there and does not judge the process's
# memory figures (the refcounts, traced allocations, descriptors and children still count).
UNDER_SANITIZER = "libasan" in Path("/proc/self/maps").read_text()
PAGE = os.sysconf("SC_PAGE_SIZE")


def cut(checkpoint_id: str) -> str:
    return f"{checkpoint_id[:2]}/{checkpoint_id[2:]}"


def checkpoint_files(checkpoint_id: str, files: dict[str, str | bytes]) -> dict[str, str | bytes]:
    return {f"{cut(checkpoint_id)}/{name}": data for name, data in files.items()}


def assert_reads_only_the_branch(calls: list[list[str]]) -> None:
    """Every git call is one of the module's three forms, and every object it shows is
    named on the checkpoint branch."""
    assert calls
    for argv in calls:
        if argv[0] == "show":
            assert len(argv) == 2 and argv[1].startswith(BRANCH + ":"), argv
        elif argv[0] == "log":
            assert argv[:3] == ["log", "-1", TRAILER_FORMAT] and len(argv) == 4, argv
        else:
            assert argv == ["rev-parse", "--verify", BRANCH], argv


# --- a checkpointed repository -------------------------------------------------------

GOOD_ID, WARNED_ID, ZERO_ID, BROKEN_ID, LISTED_ID = "abcdef0123", "ww0001", "zz0002", "bb0003", "ll0004"

DOCUMENT = {
    "session_id": "sess-1",
    "cli_version": "0.4.2",
    "model": "model-1",
    "token_usage": {
        "input_tokens": 100,
        "cache_creation_tokens": 20,
        "cache_read_tokens": 300,
        "output_tokens": 50,
        "api_call_count": 4,
        "subagent_tokens": {"input_tokens": 1, "output_tokens": 2},
    },
    "initial_attribution": {"agent_lines": 10, "human_added": 3, "agent_percentage": 76.5},
    "files_touched": ["a.py", 3, None, "b.py"],
}
TRANSCRIPT = [
    json.dumps({"type": "user", "message": {"content": "secret prompt"}}),
    "",
    "not json",
    "[1, 2]",
    json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": "tarnel-review"}}),
    json.dumps({"type": "tool_use", "name": "mcp__tarnel__check_drift", "input": {}}),
    json.dumps({"type": "tool_use", "name": "Bash", "input": {"command": "tarnel check --staged | tee x"}}),
    "[" * 3000 + "]" * 3000,  # deeper than the host decoder goes: skipped
    '{"type": "tool_use", "name": "Skill", "input": {"skill": "big", "n": ' + "9" * 5000 + "}}",
]
SKILLS = ["tarnel-review"]
USAGE = {"mcp_calls": ["check_drift"], "cli_calls": ["check"], "skills": ["tarnel-review"]}


def expected_record(entire):
    """The telemetry of DOCUMENT with TRANSCRIPT."""
    record = entire.AgentTelemetry(
        tokens={"input": 420, "output": 50, "cache_read": 300, "cache_creation": 20, "input_uncached": 100},
        api_call_count=4,
        model="model-1",
        completeness="complete",
        session_id_match="explicit",
    )
    record.subagent_tokens = {
        "input": 1,
        "output": 2,
        "cache_read": 0,
        "cache_creation": 0,
        "input_uncached": 1,
    }
    record.agent_attribution = {"agent_lines": 10, "human_added": 3, "agent_percentage": 76.5}
    record.files_touched = ["a.py", "b.py"]
    record.skills_used = SKILLS
    record.tarnel_tool_usage = USAGE
    return record


class Checkpointed:
    """A repository whose commits reach every road through the module: a full checkpoint,
    one that draws the version warning, one with all-zero tokens, one whose documents are
    all broken, one whose document is a JSON array, and a commit without a trailer."""

    def __init__(self, root: Path):
        self.repo = make_repo(root / "repo")
        self.root = self.repo.path
        self.good = self.repo.commit_with_checkpoint(GOOD_ID)
        self.warned = self.repo.commit_with_checkpoint(WARNED_ID)
        self.zero = self.repo.commit_with_checkpoint(ZERO_ID)
        self.broken = self.repo.commit_with_checkpoint(BROKEN_ID)
        self.listed = self.repo.commit_with_checkpoint(LISTED_ID)
        self.plain = self.repo.commit("No checkpoint here")
        files = {}
        files |= checkpoint_files(
            GOOD_ID, {"0/metadata.json": json.dumps(DOCUMENT), "0/full.jsonl": "\n".join(TRANSCRIPT)}
        )
        files |= checkpoint_files(
            WARNED_ID,
            {
                "1/metadata.json": json.dumps({**DOCUMENT, "cli_version": "1.0.0"}),
                "1/full.jsonl": "\r\n".join(TRANSCRIPT),
            },
        )
        files |= checkpoint_files(
            ZERO_ID, {"metadata.json": json.dumps({"token_usage": {"output_tokens": 0}})}
        )
        files |= checkpoint_files(
            BROKEN_ID, {"0/metadata.json": '{"a": ', "1/metadata.json": "\ufeff{}", "metadata.json": "{} {}"}
        )
        files |= checkpoint_files(
            LISTED_ID, {"0/metadata.json": "[1, 2]", "1/metadata.json": json.dumps(DOCUMENT)}
        )
        self.repo.write_branch(files)
        self.bare = make_repo(root / "bare").path  # no checkpoint branch at all


def assert_fresh(result) -> None:
    """The result, and what it carries, is held by the caller alone: the module kept no
    reference to it."""
    if result is None or isinstance(result, bool):
        return
    # Counted outside the asserts, whose rewriting keeps the operands alive.
    # Held by the caller's name, this parameter and getrefcount's own argument:
    count = sys.getrefcount(result)
    assert count == 3, type(result)
    parts = []
    if isinstance(result, tuple):
        parts = [item for item in result if item is not None]
    elif hasattr(result, "tokens"):
        parts = [
            getattr(result, name)
            for name in (
                "tokens",
                "subagent_tokens",
                "agent_attribution",
                "files_touched",
                "skills_used",
                "tarnel_tool_usage",
            )
        ]
    for index in range(len(parts)):
        # Held by the result, by `parts` and by getrefcount's own argument:
        count = sys.getrefcount(parts[index])
        assert count == 3, (type(result), index)


# --- leak soak ---------------------------------------------------------------------


def footprint(watched: dict[str, object]) -> dict:
    gc.collect()
    size, resident = (int(field) for field in Path("/proc/self/statm").read_text().split()[:2])
    return {
        "refcounts": {name: sys.getrefcount(obj) for name, obj in watched.items()},
        "traced": tracemalloc.get_traced_memory()[0],
        "objects": len(gc.get_objects()),
        "resident": resident * PAGE,
        "size": size * PAGE,
        "fds": sorted(os.listdir("/proc/self/fd")),
    }


def returns(times: int, call, expected, *, fresh=True):
    def work():
        for _ in range(times):
            result = call()
            assert result == expected
            if fresh:
                assert_fresh(result)
            del result

    return work


def raises(times: int, call, error: type[BaseException]):
    def work():
        for _ in range(times):
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError(f"{call} did not raise {error.__name__}")

    return work


class Interrupt(Exception):
    pass


def interrupted(times: int, call):
    """Calls `call` (against a git that hangs) with a signal arriving shortly after the
    start, whose handler raises: the module must kill and reap the child and let the
    exception through. Runs on the main thread, where signal handlers run."""

    def work():
        def handler(signum, frame):
            raise Interrupt

        previous = signal.signal(signal.SIGALRM, handler)
        try:
            for _ in range(times):
                signal.setitimer(signal.ITIMER_REAL, 0.03)
                try:
                    call()
                except Interrupt:
                    pass
                else:
                    raise AssertionError("the call ended although git still hangs")
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)

    return work


@pytest.fixture
def quiet_module_logger(entire):
    """The module's warning and debug records are made, then dropped by a filter before
    any handler sees them (a capturing handler would grow with every call)."""
    logger = entire.logger
    level = logger.level

    def drop(record):
        return False

    logger.setLevel(logging.DEBUG)
    logger.addFilter(drop)
    yield
    logger.removeFilter(drop)
    logger.setLevel(level)


def canned_git(original_run):
    """A stand-in for subprocess.run that answers each argument vector as the real git
    once answered it (asked on first use, then kept)."""
    answers: dict[tuple, subprocess.CompletedProcess] = {}
    lock = threading.Lock()

    def run(args, *, cwd, capture_output, timeout, text=False):
        assert capture_output is True and timeout in (5, 10)
        key = (tuple(args), os.fspath(cwd), text)
        with lock:
            if key not in answers:
                answers[key] = original_run(args, cwd=cwd, capture_output=True, timeout=timeout, text=text)
            return answers[key]

    return run


class Roads:
    """Every road through the module, in lists of work that checks its answer (`returns`,
    `raises`): one list for each way git answers."""

    def __init__(self, entire, c: Checkpointed):
        self.entire = entire
        self.adapter = entire.EntireAdapter()
        self.c = c
        self.record = expected_record(entire)  # the warned checkpoint holds the same telemetry
        self.lines = list(TRANSCRIPT)

        class Text(str):
            pass

        self.subclassed = Text(c.good)

    def git(self, n):
        """Every road that runs git, each with its answer from the real repository."""
        adapter, entire, c, record = self.adapter, self.entire, self.c, self.record
        root, bare = c.root, c.bare
        return [
            returns(n, lambda: adapter.is_available(root), True),
            returns(n, lambda: entire.EntireAdapter.is_available(repo_root=bare), False),
            returns(n, lambda: adapter._get_checkpoint_id(c.good, root), GOOD_ID),
            returns(n, lambda: adapter._get_checkpoint_id(c.plain, str(root)), None),
            returns(n, lambda: adapter._get_checkpoint_id("no-such-revision", root), None),
            returns(n, lambda: adapter._read_checkpoint_metadata(GOOD_ID, root), DOCUMENT),
            returns(n, lambda: adapter._read_checkpoint_metadata(BROKEN_ID, root), None),
            returns(n, lambda: adapter._read_checkpoint_metadata(LISTED_ID, root), None),
            returns(n, lambda: adapter._read_checkpoint_metadata(GOOD_ID, bare), None),
            returns(n, lambda: adapter._read_transcript_lines(GOOD_ID, root), TRANSCRIPT),
            returns(n, lambda: adapter._read_transcript_lines(WARNED_ID, root), TRANSCRIPT),
            returns(n, lambda: adapter._read_transcript_lines(ZERO_ID, root), None),
            returns(n, lambda: adapter.get_agent_session_id_for_commit(c.good, root), "sess-1"),
            returns(n, lambda: adapter.get_agent_session_id_for_commit(c.plain, root), None),
            returns(n, lambda: adapter.get_telemetry_for_commit(c.good, root), record),
            returns(n, lambda: adapter.get_telemetry_for_commit(c.warned, root), record),
            returns(n, lambda: adapter.get_telemetry_for_commit(c.zero, root), None),
            returns(n, lambda: adapter.get_telemetry_for_commit(c.broken, root), None),
            returns(n, lambda: adapter.get_telemetry_for_commit(c.listed, root), None),
        ]

    def failing_git(self, n, *, available):
        """A git that answers nothing usable: every method gives its empty answer."""
        adapter, good, root = self.adapter, self.c.good, self.c.root
        return [
            returns(n, lambda: adapter.is_available(root), available),
            returns(n, lambda: adapter._get_checkpoint_id(good, root), None),
            returns(n, lambda: adapter._read_checkpoint_metadata(GOOD_ID, root), None),
            returns(n, lambda: adapter._read_transcript_lines(GOOD_ID, root), None),
            returns(n, lambda: adapter.get_agent_session_id_for_commit(good, root), None),
            returns(n, lambda: adapter.get_telemetry_for_commit(good, root), None),
        ]

    def raising_git(self, n):
        """A stand-in runner that fails its own way: the error reaches the caller as it is."""
        adapter, good, root = self.adapter, self.c.good, self.c.root
        return [
            raises(n, lambda: adapter.is_available(root), RuntimeError),
            raises(n, lambda: adapter._get_checkpoint_id(good, root), RuntimeError),
            raises(n, lambda: adapter._read_checkpoint_metadata(GOOD_ID, root), RuntimeError),
            raises(n, lambda: adapter._read_transcript_lines(GOOD_ID, root), RuntimeError),
            raises(n, lambda: adapter.get_agent_session_id_for_commit(good, root), RuntimeError),
            raises(n, lambda: adapter.get_telemetry_for_commit(good, root), RuntimeError),
        ]

    def pure(self, n):
        """The roads that start no git: the parser, the coercers and every refusal."""
        adapter, entire, lines = self.adapter, self.entire, self.lines
        good, root, subclassed = self.c.good, self.c.root, self.subclassed
        return [
            returns(n, lambda: adapter._parse_transcript(lines), (SKILLS, USAGE)),
            returns(n, lambda: entire.EntireAdapter._parse_transcript(lines=[""]), ([], None)),
            returns(n, lambda: adapter._get_checkpoint_id("--all", root), None),
            # A coercer may hand back a shared constant: only the value is checked.
            returns(n, lambda: entire._safe_float(10**400), float("inf"), fresh=False),
            returns(n, lambda: entire._safe_float("12.5"), 0.0, fresh=False),
            returns(n, lambda: entire._safe_str({"a": [1]}), "{'a': [1]}", fresh=False),
            raises(n, lambda: adapter._parse_transcript(["{}", 5]), TypeError),
            raises(n, lambda: adapter._parse_transcript(tuple(lines)), TypeError),
            raises(n, lambda: adapter.get_telemetry_for_commit(None, root), TypeError),
            raises(n, lambda: adapter.get_agent_session_id_for_commit(subclassed, root), TypeError),
            raises(n, lambda: adapter._read_checkpoint_metadata(b"abcdef", root), TypeError),
            raises(n, lambda: adapter._read_transcript_lines(checkpoint_id=1, repo_root=root), TypeError),
            raises(n, lambda: adapter._get_checkpoint_id(good), TypeError),
            raises(n, lambda: adapter._get_checkpoint_id(good, root, repo_root=root), TypeError),
            raises(n, lambda: entire.EntireAdapter.is_available(root, extra=1), TypeError),
            raises(n, lambda: entire._safe_str(**{"val": 1, "other": 2}), TypeError),
            raises(n, lambda: adapter.is_available(12), TypeError),
            raises(n, lambda: adapter._get_checkpoint_id("HEAD\0", root), ValueError),
        ]


class Soak:
    """Runs every road many times across a pool of threads, under each way git can answer:
    the real one, fake ones on PATH (one that fails, one that writes undecodable bytes, one
    that hangs and is interrupted) and stand-ins for subprocess.run."""

    def __init__(self, roads: Roads, tmp_path, monkeypatch):
        self.roads = roads
        self.monkeypatch = monkeypatch
        self.exits_1 = tmp_path / "exits-1"
        self.exits_1.mkdir()
        (self.exits_1 / "git").symlink_to(shutil.which("false"))
        self.bad_bytes = install_fake_git(tmp_path / "bad-bytes", r"printf '\xff\xfe{}\n'")
        self.hangs = install_fake_git(tmp_path / "hangs", "exec sleep 60")
        self.path = os.environ["PATH"]
        self.original_run = subprocess.run
        self.canned = canned_git(self.original_run)
        self.pool = concurrent.futures.ThreadPoolExecutor(8)

    @staticmethod
    def timing_out(args, **kwargs):
        raise subprocess.TimeoutExpired(args, kwargs["timeout"])

    @staticmethod
    def not_starting(args, **kwargs):
        raise FileNotFoundError(2, "No such file or directory", "git")

    @staticmethod
    def failing(args, **kwargs):
        raise RuntimeError("boom")

    def run_all(self, works, *, with_path=None, with_run=None):
        with self.monkeypatch.context() as patch:
            if with_path is not None:
                patch.setenv("PATH", f"{with_path}{os.pathsep}{self.path}")
            if with_run is not None:
                patch.setattr(self.roads.entire.subprocess, "run", with_run)
            for future in [self.pool.submit(work) for work in works]:
                future.result()

    def __call__(self, scale: int) -> None:
        roads = self.roads
        git_times = (6 if UNDER_SANITIZER else 30) * scale
        cheap_times = (20 if UNDER_SANITIZER else 100) * scale
        self.run_all(roads.git(git_times))
        self.run_all(roads.failing_git(git_times // 2, available=False), with_path=self.exits_1)
        self.run_all(roads.failing_git(git_times // 2, available=True), with_path=self.bad_bytes)
        self.run_all(roads.git(cheap_times), with_run=self.canned)
        self.run_all(roads.failing_git(cheap_times, available=False), with_run=self.timing_out)
        self.run_all(roads.failing_git(cheap_times, available=False), with_run=self.not_starting)
        self.run_all(roads.raising_git(cheap_times), with_run=self.failing)
        self.run_all(roads.pure(cheap_times * 2))
        with self.monkeypatch.context() as patch:
            patch.setenv("PATH", f"{self.hangs}{os.pathsep}{self.path}")
            adapter, root = roads.adapter, roads.c.root
            interrupted(scale, lambda: adapter.is_available(root))()
            interrupted(scale, lambda: adapter._read_transcript_lines(GOOD_ID, root))()


def watched_objects(roads: Roads, soak: Soak) -> dict:
    """The objects whose reference counts a call could leak: what the roads pass and the
    module's own names."""
    entire, c = roads.entire, roads.c
    return {
        "adapter": roads.adapter,
        "root": c.root,
        "bare": c.bare,
        "good": c.good,
        "plain": c.plain,
        "lines": roads.lines,
        "subclassed": roads.subclassed,
        "record": roads.record,
        "canned": soak.canned,
        "module": entire,
        "EntireAdapter": entire.EntireAdapter,
        "json": entire.json,
        "json.loads": json.loads,
        "JSONDecodeError": json.JSONDecodeError,
        "subprocess": entire.subprocess,
        "subprocess.run": soak.original_run,
        "TimeoutExpired": subprocess.TimeoutExpired,
        "logger": entire.logger,
        "AgentTelemetry": entire.AgentTelemetry,
        "safe_int": entire.safe_int,
        "_safe_float": entire._safe_float,
        "_safe_str": entire._safe_str,
        "CHECKPOINT_BRANCH": entire.CHECKPOINT_BRANCH,
    }


def test_many_calls_leave_no_trace(entire, tmp_path, monkeypatch, quiet_module_logger):
    roads = Roads(entire, Checkpointed(tmp_path))
    soak = Soak(roads, tmp_path, monkeypatch)
    watched = watched_objects(roads, soak)
    tracemalloc.start()
    try:
        soak(1)  # warms every cache and free list, the pool's threads and the canned answers
        before = footprint(watched)
        soak(10)
        after = footprint(watched)
    finally:
        tracemalloc.stop()
        soak.pool.shutdown()

    assert after["refcounts"] == before["refcounts"]
    assert after["traced"] - before["traced"] < 256 * 1024
    assert after["objects"] - before["objects"] < 500
    assert after["fds"] == before["fds"]
    if not UNDER_SANITIZER:
        assert after["resident"] - before["resident"] < 8 * 1024 * 1024
        assert after["size"] - before["size"] < 128 * 1024 * 1024
    assert child_processes() == []


# --- threads -------------------------------------------------------------------------


def test_sixteen_threads_run_side_by_side_with_correct_answers(entire, tmp_path, fake_git):
    c = Checkpointed(tmp_path)
    adapter = entire.EntireAdapter()
    fake_git('sleep 0.5\nexec "$REAL_GIT" "$@"')
    calls = [
        (lambda: adapter.get_telemetry_for_commit(c.good, c.root), expected_record(entire)),
        (lambda: adapter.get_agent_session_id_for_commit(c.good, c.root), "sess-1"),
        (lambda: entire.EntireAdapter.is_available(c.root), True),
        (lambda: adapter._get_checkpoint_id(c.good, c.root), GOOD_ID),
        (lambda: adapter._read_checkpoint_metadata(LISTED_ID, c.root), None),
        (lambda: adapter._read_transcript_lines(WARNED_ID, c.root), TRANSCRIPT),
        (lambda: adapter.get_telemetry_for_commit(c.zero, c.root), None),
        (
            lambda: (adapter._parse_transcript(TRANSCRIPT), entire._safe_float(2), entire._safe_str(0)),
            ((SKILLS, USAGE), 2.0, "0"),
        ),
    ]
    # The longest single call: the telemetry of a checkpoint with its transcript.
    started = time.monotonic()
    assert calls[0][0]() == calls[0][1]
    one_call = time.monotonic() - started

    barrier = threading.Barrier(16)

    def worker(index):
        call, expected = calls[index % len(calls)]
        barrier.wait()
        return call(), expected

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        started = time.monotonic()
        outcomes = list(pool.map(worker, range(16)))
        together = time.monotonic() - started
    for result, expected in outcomes:
        assert result == expected
    # One after another, the sixteen calls would take about nine times the longest one.
    assert together < 3 * one_call, (together, one_call)
    assert child_processes() == []


# --- Ctrl-C --------------------------------------------------------------------------

INTERRUPTED_CHILD = """
import os, sys, time
from pathlib import Path
from tarnel_precommit.agents.entire import EntireAdapter

method, repo = sys.argv[1], sys.argv[2]
adapter = EntireAdapter()
started = time.monotonic()
try:
    if method == "is_available":
        adapter.is_available(repo)
    else:
        getattr(adapter, method)("HEAD", repo)
    print("returned", flush=True)
except KeyboardInterrupt:
    took = time.monotonic() - started
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == os.getpid():
                children.append(int(entry))
    print("KeyboardInterrupt", took, children, flush=True)
"""


@pytest.mark.parametrize("method", ["is_available", "get_telemetry_for_commit"])
def test_ctrl_c_during_a_hung_git_interrupts_promptly_and_leaves_no_child(tmp_path, method):
    pid_file = tmp_path / "git.pid"
    bin_dir = install_fake_git(tmp_path / "bin", f"echo $$ > {pid_file}\nexec sleep 60")
    env = {**os.environ, "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"}
    child = subprocess.Popen(
        [sys.executable, "-P", "-c", INTERRUPTED_CHILD, method, str(tmp_path)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 30
        while not (pid_file.exists() and pid_file.read_text().strip()):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the fake git never started"
            time.sleep(0.02)
        git_pid = int(pid_file.read_text())
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    words = out.split(maxsplit=2)
    assert words[:1] == ["KeyboardInterrupt"], (out, err)
    # The 5-second time-out did not end the wait: the signal did.
    assert float(words[1]) < 4.0, out
    assert words[2].strip() == "[]", out  # the git was reaped before the exception came out
    assert not Path(f"/proc/{git_pid}").exists()


def test_signals_whose_handlers_return_do_not_disturb_a_query(entire, tmp_path, fake_git):
    c = Checkpointed(tmp_path)
    fake_git('sleep 0.2\nexec "$REAL_GIT" "$@"')
    handled = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: handled.append(signum))
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    try:
        result = entire.EntireAdapter().get_telemetry_for_commit(c.good, c.root)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert result == expected_record(entire)
    assert len(handled) > 10  # the handler ran while git was waited for
    assert child_processes() == []


def test_git_gets_only_its_three_streams_from_a_host_with_many_descriptors(adapter, tmp_path, fake_git):
    # ls lists its own descriptors, the one it reads the listing through included (3).
    fake_git("exec ls /proc/self/fd")
    opened = []
    try:
        for _ in range(1100):  # past 1024, where select() would no longer do
            fd = os.open(os.devnull, os.O_RDONLY)
            os.set_inheritable(fd, True)
            opened.append(fd)
        assert max(opened) > 1024
        assert adapter._get_checkpoint_id("HEAD", tmp_path) == "0\n1\n2\n3"
    finally:
        for fd in opened:
            os.close(fd)


CLOSED_STREAMS_CHILD = """
import json, os, sys
from tarnel_precommit.agents.entire import EntireAdapter

report = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
root, closed = sys.argv[2], [int(fd) for fd in sys.argv[3].split(",")]
for fd in closed:
    os.close(fd)
adapter = EntireAdapter()
answers = {
    "available": adapter.is_available(root),
    "id": adapter._get_checkpoint_id("HEAD", root),
    "session": adapter.get_agent_session_id_for_commit("HEAD", root),
    "lines": adapter._read_transcript_lines("ab0001", root),
}
os.write(report, json.dumps(answers).encode())
"""


@pytest.mark.parametrize("closed", ["0", "1", "2", "0,1,2", "1,2"])
def test_a_host_with_closed_standard_streams_still_gets_answers(tmp_path, closed):
    repo = make_repo(tmp_path / "repo")
    repo.commit_with_checkpoint("ab0001")
    repo.write_checkpoint("ab0001", {"0/metadata.json": '{"session_id": "s"}', "0/full.jsonl": "one\ntwo\n"})
    report = tmp_path / "report.json"
    done = subprocess.run(
        [sys.executable, "-P", "-c", CLOSED_STREAMS_CHILD, str(report), str(repo.path), closed],
        capture_output=True,
        timeout=60,
    )
    assert done.returncode == 0 and report.exists(), done
    assert json.loads(report.read_text()) == {
        "available": True,
        "id": "ab0001",
        "session": "s",
        "lines": ["one", "two"],
    }


# --- interpreters --------------------------------------------------------------------

MAIN_FIRST = """
import importlib, json, sys, _interpreters
from tarnel_precommit.agents import entire

report = {}
for config in ("isolated", "legacy"):  # a GIL of its own; the main interpreter's GIL
    interp = _interpreters.create(config)
    failure = _interpreters.run_string(interp, "import tarnel_precommit.agents.entire")
    _interpreters.destroy(interp)
    report[config] = failure and [failure.type.__name__, failure.msg]
report["available"] = entire.EntireAdapter.is_available(sys.argv[1])
report["parsed"] = entire.EntireAdapter._parse_transcript(
    ['{"type": "tool_use", "name": "Skill", "input": {"skill": "tarnel-x"}}'])
report["same"] = importlib.import_module("tarnel_precommit.agents.entire") is entire
print(json.dumps(report))
"""

SUBINTERPRETER_FIRST = """
import json, _interpreters

report = {}
interp = _interpreters.create("isolated")
failure = _interpreters.run_string(interp, '''
from tarnel_precommit.agents import entire
assert entire.EntireAdapter._parse_transcript([]) == ([], None)
''')
_interpreters.destroy(interp)
report["first"] = failure and [failure.type.__name__, failure.msg]
try:
    import tarnel_precommit.agents.entire
    report["main"] = None
except ImportError as error:
    report["main"] = ["ImportError", str(error)]
interp = _interpreters.create("legacy")
failure = _interpreters.run_string(interp, "import tarnel_precommit.agents.entire")
_interpreters.destroy(interp)
report["second"] = failure and [failure.type.__name__, failure.msg]
print(json.dumps(report))
"""


def run_python(code: str, *args: str) -> dict:
    done = subprocess.run(
        [sys.executable, "-P", "-c", code, *args], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_second_interpreters_are_refused_and_the_first_keeps_working(tmp_path):
    repo = make_repo(tmp_path / "repo")
    repo.write_branch({"x": "y"})
    report = run_python(MAIN_FIRST, str(repo.path))
    assert report == {
        "isolated": ["ImportError", INTERPRETER_CHANGE],
        "legacy": ["ImportError", INTERPRETER_CHANGE],
        "available": True,
        "parsed": [["tarnel-x"], {"skills": ["tarnel-x"]}],
        "same": True,
    }


def test_the_interpreter_that_loads_first_keeps_the_module_even_after_it_is_gone():
    report = run_python(SUBINTERPRETER_FIRST)
    assert report == {
        "first": None,
        "main": ["ImportError", INTERPRETER_CHANGE],
        "second": ["ImportError", INTERPRETER_CHANGE],
    }


# --- hostile repositories ------------------------------------------------------------

OUTSIDE = {"session_id": "outside the branch"}


@pytest.mark.parametrize(
    "trailers, planted",
    [
        (["../../../../etc/passwd"], None),
        (["ab/../../cdef"], None),
        (["./ab/cdef"], None),
        (["..", "ab"], None),
        (["HEAD:ab/cdef"], "HE/AD:ab/cdef"),
        ([":ab"], ":a/b"),
        (["ab:cd"], "ab/:cd"),
        (["ab  c d"], "ab/  c d"),
        (["aa", "bb"], "aa/\nbb"),
        (["\u65e5\u672c\u8a9e\u30c1\u30a7\u30c3\u30af"], "\u65e5\u672c/\u8a9e\u30c1\u30a7\u30c3\u30af"),
        (["ab@{1}"], "ab/@{1}"),
        (["-pq"], "-p/q"),
        (["c" * 200_000], None),  # longer than one argument may be: git cannot start
    ],
    ids=[
        "dot-dot to /etc",
        "dot-dot inside",
        "dot-slash",
        "dot-dot then newline",
        "a revision and colon",
        "leading colon",
        "colon",
        "spaces",
        "newline",
        "non-ASCII",
        "reflog syntax",
        "leading dash",
        "too long",
    ],
)
def test_trailer_path_tricks_stay_on_the_branch(entire, adapter, tmp_path, recorded_git, trailers, planted):
    repo = make_repo(tmp_path / "repo")
    # What a path that escaped the branch would find: the work tree's own commit holds a
    # document at every place the tricks aim at.
    decoy = json.dumps(OUTSIDE)
    commit = repo.commit(
        "Tricky\n\n" + "".join(f"Entire-Checkpoint: {value}\n" for value in trailers),
        {
            "ab/cdef/0/metadata.json": decoy,
            "cdef/0/metadata.json": decoy,
            "etc/passwd/0/metadata.json": decoy,
        },
    )
    planted_document = {"session_id": "planted", "token_usage": {"output_tokens": 1}}
    files = {"unrelated": "x"}
    if planted is not None:
        files[f"{planted}/0/metadata.json"] = json.dumps(planted_document)
    repo.write_branch(files)

    checkpoint_id = "\n".join(trailers)
    assert adapter._get_checkpoint_id(commit, repo.path) == checkpoint_id
    expected = None if planted is None else "planted"
    assert adapter.get_agent_session_id_for_commit(commit, repo.path) == expected
    telemetry = adapter.get_telemetry_for_commit(commit, repo.path)
    assert (telemetry is None) == (planted is None)
    assert_reads_only_the_branch(recorded_git())


@pytest.mark.slow
def test_a_metadata_document_of_200_megabytes(entire, adapter, tmp_path, recorded_git):
    repo = make_repo(tmp_path / "repo")
    commit = repo.commit_with_checkpoint(GOOD_ID)
    megabyte = b"x" * (1 << 20)
    head = b'{"session_id": "big", "token_usage": {"output_tokens": 7}, "pad": "'
    blob = stream_blob(repo, [head, *[megabyte] * 200, b'"}'])
    write_branch_of_blobs(repo, {f"{cut(GOOD_ID)}/0/metadata.json": blob})

    assert adapter.get_agent_session_id_for_commit(commit, repo.path) == "big"
    telemetry = adapter.get_telemetry_for_commit(commit, repo.path)
    assert telemetry.tokens["output"] == 7
    assert_reads_only_the_branch(recorded_git())
    assert child_processes() == []


def test_a_transcript_of_a_million_tiny_lines(entire, adapter, tmp_path, recorded_git):
    repo = make_repo(tmp_path / "repo")
    commit = repo.commit_with_checkpoint(GOOD_ID)
    tiny = ["{}", "[]", "1", "x", "", '{"type":"tool_use"}', " ", "{", '\t""']
    first = json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": "first"}})
    last = json.dumps({"type": "tool_use", "name": "Bash", "input": {"command": "tarnel report"}})
    lines = [first, *(tiny[i % len(tiny)] for i in range(10**6 - 2)), last]
    repo.write_checkpoint(
        GOOD_ID,
        {
            "0/metadata.json": json.dumps({"token_usage": {"output_tokens": 1}}),
            "0/full.jsonl": "\n".join(lines) + "\n",
        },
    )

    assert adapter._read_transcript_lines(GOOD_ID, repo.path) == lines
    telemetry = adapter.get_telemetry_for_commit(commit, repo.path)
    assert telemetry.skills_used == ["first"]
    assert telemetry.tarnel_tool_usage == {"cli_calls": ["report"]}
    assert_reads_only_the_branch(recorded_git())


def test_lines_nested_a_hundred_thousand_deep(entire, adapter, tmp_path, recorded_git):
    repo = make_repo(tmp_path / "repo")
    commit = repo.commit_with_checkpoint(GOOD_ID)
    deep = 100_000
    lines = [
        "[" * deep + "]" * deep,
        '{"a":' * deep + "1" + "}" * deep,
        '{"type": "tool_use", "name": "Skill", "input": {"skill": "lost", "x": '
        + "[" * deep
        + "]" * deep
        + "}}",
        '{"type": "tool_use", "name": "Skill", "input": {"skill": "unclosed", "x": ' + "[" * deep + "}}",
        json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": "after"}}),
    ]
    repo.write_checkpoint(
        GOOD_ID,
        {
            # The first candidate is too deep for the decoder: the next one is read instead.
            "0/metadata.json": '{"session_id": "too deep", "x": ' + "[" * deep + "]" * deep + "}",
            "1/metadata.json": json.dumps({"session_id": "shallow", "token_usage": {"output_tokens": 1}}),
            "0/full.jsonl": "\n".join(lines),
        },
    )

    assert adapter.get_agent_session_id_for_commit(commit, repo.path) == "shallow"
    assert adapter.get_telemetry_for_commit(commit, repo.path).skills_used == ["after"]
    # The same scan on a thread of its own, whose stack is not the main thread's.
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        assert pool.submit(adapter._parse_transcript, lines).result() == (["after"], None)
    assert_reads_only_the_branch(recorded_git())


@pytest.mark.slow
def test_a_git_that_prints_forever_is_stopped_by_the_time_out(adapter, tmp_path, fake_git):
    fake_git("while :; do printf '%s\\n' 'Entire-Checkpoint: abc' '{\"type\": \"tool_use\"}'; done")
    started = time.monotonic()
    assert adapter._get_checkpoint_id("HEAD", tmp_path) is None
    # Well past the 5-second time-out would mean that the flow of output kept it waiting.
    assert time.monotonic() - started < 15
    assert child_processes() == []


# --- what git starts ---------------------------------------------------------------

GROUP_CHILD = """
import os, sys, threading, time
from tarnel_precommit.agents.entire import EntireAdapter

how, repo, pid_file = sys.argv[1:4]
adapter = EntireAdapter()
if how == "interpreter exit":
    threading.Thread(target=adapter.is_available, args=(repo,), daemon=True).start()
    while not (os.path.exists(pid_file) and open(pid_file).read().strip()):
        time.sleep(0.02)
    sys.exit(0)
try:
    print(adapter.is_available(repo), flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


def ended_soon(pid: int) -> bool:
    """Whether process `pid` ends (or is a zombie) within a generous bound."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            return True
        if stat[stat.rindex(")") + 2] == "Z":
            return True
        time.sleep(0.02)
    return False


@pytest.mark.parametrize(
    "how, answer", [("time-out", "False"), ("Ctrl-C", "KeyboardInterrupt"), ("interpreter exit", "")]
)
def test_what_a_git_started_is_killed_with_it(tmp_path, how, answer):
    """A wrapper git that runs a child of its own (as git runs a fetch through a hung
    ssh): the child is in git's process group, and is killed with git."""
    pid_file = tmp_path / "grandchild.pid"
    bin_dir = install_fake_git(tmp_path / "bin", f"sleep 60 &\necho $! > {pid_file}\nwait")
    env = {**os.environ, "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"}
    child = subprocess.Popen(
        [sys.executable, "-P", "-c", GROUP_CHILD, how, str(tmp_path), str(pid_file)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    grandchild = None
    try:
        deadline = time.monotonic() + 30
        while not (pid_file.exists() and pid_file.read_text().strip()):
            assert child.poll() is None or how == "interpreter exit", child.communicate()
            assert time.monotonic() < deadline, "the fake git never started its child"
            time.sleep(0.02)
        grandchild = int(pid_file.read_text())
        if how == "Ctrl-C":
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        assert out.strip() == answer, (out, err)
        assert ended_soon(grandchild)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if grandchild is not None and not ended_soon(grandchild):
            os.kill(grandchild, signal.SIGKILL)


# --- a sandbox that refuses clone3 -------------------------------------------------

SANDBOXED_CHILD = """
import ctypes, errno, platform, struct, sys
from tarnel_precommit.agents.entire import EntireAdapter

arch = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}[platform.machine()]
clone3, error = 435, getattr(errno, sys.argv[1])

def op(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)

program = b"".join([
    op(0x20, 4),                       # load the architecture
    op(0x15, arch, 1, 0),              # this one: go on
    op(0x06, 0x00050000 | errno.ENOSYS),
    op(0x20, 0),                       # load the call's number
    op(0x15, clone3, 0, 1),
    op(0x06, 0x00050000 | error),      # refused with the given errno
    op(0x06, 0x7FFF0000),              # everything else allowed
])
buffer = ctypes.create_string_buffer(program)
class Fprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
fprog = Fprog(len(program) // 8, ctypes.addressof(buffer))
libc = ctypes.CDLL(None, use_errno=True)
assert libc.prctl(38, 1, 0, 0, 0) == 0                      # no new privileges
assert libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) == 0   # the filter
adapter = EntireAdapter()
repo = sys.argv[2]
print(adapter.is_available(repo), adapter._get_checkpoint_id("HEAD", repo), flush=True)
"""


@pytest.mark.skipif(
    platform.machine() not in ("x86_64", "aarch64"), reason="filter written for x86_64 and aarch64"
)
@pytest.mark.parametrize("refusal", ["EPERM", "ENOSYS"])
def test_a_sandbox_that_refuses_clone3_gets_the_same_answers(repo, refusal):
    repo.commit("Change\n\nEntire-Checkpoint: abc\n")
    repo.write_branch({"x": "y"})
    done = subprocess.run(
        [sys.executable, "-P", "-c", SANDBOXED_CHILD, refusal, str(repo.path)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.stdout.split() == ["True", "abc"], (done.stdout, done.stderr)

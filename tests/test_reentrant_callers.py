"""Callers that change their own objects mid-call or call back into the adapter: a list
that shrinks while it is scanned, ids of the wrong type on the in-place transcript path,
checkpoint ids holding a NUL, and recursion through a subclass on a small thread stack."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

SKILL = json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": "pdf"}})
OTHER_SKILL = json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": "docx"}})
DOCUMENT = {"token_usage": {"input_tokens": 5, "output_tokens": 1}, "model": "m"}

# The sanitizers' red zones make every native frame several times larger.
UNDER_SANITIZER = "libasan" in Path("/proc/self/maps").read_text()


def run_python(code: str, *args: str) -> object:
    """Runs `code` in a fresh interpreter (a crash there fails only this test) and returns
    the JSON it prints."""
    done = subprocess.run(
        [sys.executable, "-P", "-c", code, *args], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return json.loads(done.stdout)


# --- a list that shrinks while it is scanned ---------------------------------------------

SHRINKING_BY_OTHERS = r"""
import json, signal, sys, threading, time
from tarnel_precommit.agents import entire as E
lines = ['{}'] * 3_000_000
if sys.argv[1] == "signal":
    signal.signal(signal.SIGALRM, lambda *a: lines.clear())
    signal.setitimer(signal.ITIMER_REAL, 0.02)
else:
    # Runs when the scan lets other threads take the interpreter lock.
    clearer = threading.Thread(target=lambda: (time.sleep(0.02), lines.clear()))
    clearer.start()
result = E.EntireAdapter._parse_transcript(lines)
if sys.argv[1] == "thread":
    clearer.join()
print(json.dumps([result[0], result[1], len(lines)]))
"""


@pytest.mark.parametrize("clearer", ["signal", "thread"])
def test_a_list_cleared_by_a_signal_handler_or_another_thread_ends_the_scan(clearer):
    # As a Python loop over the list would: the scan ends where the list now ends.
    assert run_python(SHRINKING_BY_OTHERS, clearer) == [[], None, 0]


def shrinking_hooks(entire, monkeypatch, lines):
    """Ways in which Python code that the scan calls clears `lines` during the first line."""
    real_loads = entire.json.loads

    class Record(dict):
        def get(self, key, default=None):
            lines.clear()
            return super().get(key, default)

    class Word(str):
        def __eq__(self, other):
            lines.clear()
            return str.__eq__(self, other)

        def __ne__(self, other):
            lines.clear()
            return str.__ne__(self, other)

        __hash__ = str.__hash__

    class Line(str):
        def __bool__(self):
            lines.clear()  # drops the list's reference to this very line
            return True

    def loads_that_clears(text):
        lines.clear()
        return real_loads(text)

    def loads_into(make):
        return lambda text: make(real_loads(text))

    return {
        "replaced json.loads": lambda: monkeypatch.setattr(entire.json, "loads", loads_that_clears),
        "record's own get": lambda: monkeypatch.setattr(entire.json, "loads", loads_into(Record)),
        "value's own ==": lambda: monkeypatch.setattr(
            entire.json, "loads", loads_into(lambda d: {**d, "type": Word(d["type"])})
        ),
        "line's own truth": lambda: lines.__setitem__(0, Line(lines[0])),
    }


@pytest.mark.parametrize(
    "hook", ["replaced json.loads", "record's own get", "value's own ==", "line's own truth"]
)
def test_a_list_cleared_by_code_the_scan_calls_keeps_what_was_found(entire, monkeypatch, hook):
    lines = [SKILL, OTHER_SKILL, SKILL]
    shrinking_hooks(entire, monkeypatch, lines)[hook]()
    assert entire.EntireAdapter._parse_transcript(lines) == (["pdf"], None)
    assert lines == []


# --- the in-place transcript path refuses what the reader refuses ---------------------------


class Id(str):
    pass


@pytest.mark.parametrize(
    "checkpoint_id, got, noted",
    [(Id("abcdef"), "Id", True), (12345, "int", False), (b"abcdef", "bytes", False)],
    ids=["str subclass", "int", "bytes"],
)
def test_an_id_the_reader_refuses_is_refused_on_the_in_place_path(
    entire, tmp_path, recorded_git, checkpoint_id, got, noted
):
    class Adapter(entire.EntireAdapter):
        def _get_checkpoint_id(self, commit_hash, repo_root):
            return checkpoint_id

        def _read_checkpoint_metadata(self, checkpoint_id, repo_root):
            return dict(DOCUMENT)

    adapter = Adapter()
    with pytest.raises(TypeError) as direct:
        adapter._read_transcript_lines(checkpoint_id, tmp_path)
    with pytest.raises(TypeError) as through:
        adapter.get_telemetry_for_commit("HEAD", tmp_path)
    message = f"Argument 'checkpoint_id' has incorrect type (expected str, got {got})"
    assert str(through.value) == str(direct.value) == message
    notes = getattr(through.value, "__notes__", [])
    assert notes == getattr(direct.value, "__notes__", [])
    assert len(notes) == (1 if noted else 0)
    assert recorded_git() == []


# --- a checkpoint id that holds a NUL is no id ------------------------------------------------


@pytest.fixture(params=["native git", "replaced subprocess.run"])
def nul_trailer(request, entire, tmp_path, fake_git, monkeypatch):
    """A git log that prints a checkpoint id holding a NUL (as a foreign log encoding does),
    through the native runner or a replaced subprocess.run."""
    if request.param == "native git":
        fake_git("""if [ "$1" = log ]; then printf 'a\\0b\\0c\\0d\\0\\n\\n'; exit 0; fi; exit 1""")
    else:

        def run(args, *, cwd, capture_output, timeout, text=False):
            out = "a\0b\0c\0d\0\n\n" if args[1] == "log" else ""
            return subprocess.CompletedProcess(args, 0 if args[1] == "log" else 1, out, "")

        monkeypatch.setattr(entire.subprocess, "run", run)
    return tmp_path


def test_a_trailer_holding_a_nul_is_no_checkpoint(adapter, nul_trailer):
    assert adapter._get_checkpoint_id("HEAD", nul_trailer) is None
    assert adapter.get_agent_session_id_for_commit("HEAD", nul_trailer) is None
    assert adapter.get_telemetry_for_commit("HEAD", nul_trailer) is None


def test_the_readers_take_an_id_holding_a_nul_for_no_id(entire, tmp_path, recorded_git, monkeypatch):
    class Adapter(entire.EntireAdapter):
        def _get_checkpoint_id(self, commit_hash, repo_root):
            return "ab\0cdef"

    plain = entire.EntireAdapter()
    assert plain._read_checkpoint_metadata("ab\0cdef", tmp_path) is None
    assert plain._read_transcript_lines("ab\0cdef", tmp_path) is None
    assert Adapter().get_agent_session_id_for_commit("HEAD", tmp_path) is None

    # The in-place transcript path and the replaced runner answer the same: a record
    # without a transcript, and git is never asked.
    Adapter._read_checkpoint_metadata = lambda self, checkpoint_id, repo_root: dict(DOCUMENT)
    in_place = Adapter().get_telemetry_for_commit("HEAD", tmp_path)
    assert in_place is not None and in_place.skills_used is None
    monkeypatch.setattr(entire.subprocess, "run", lambda *a, **k: pytest.fail("git was asked"))
    hosted = Adapter().get_telemetry_for_commit("HEAD", tmp_path)
    assert hosted is not None and hosted.skills_used is None
    assert recorded_git() == []


# --- recursion through a subclass on a small thread stack -------------------------------------

RECURSING = r"""
import json, sys, threading
from tarnel_precommit.agents import entire as E
step, public, stack_size = sys.argv[1], sys.argv[2], int(sys.argv[3])

class Adapter(E.EntireAdapter):
    def recurse(self, *args):
        return getattr(self, public)("HEAD", None)

def with_document(self, checkpoint_id, repo_root):
    return {"token_usage": {"input_tokens": 1}}

setattr(Adapter, step, Adapter.recurse)
if step != "_get_checkpoint_id":
    Adapter._get_checkpoint_id = lambda self, commit_hash, repo_root: "abcdef"
if step == "_read_transcript_lines":
    Adapter._read_checkpoint_metadata = with_document

report = []
def run():
    for _ in range(2):  # a second round finds the recursion accounting as it was
        try:
            getattr(Adapter(), public)("HEAD", None)
            report.append("returned")
        except RecursionError:
            report.append("RecursionError")
    report.append(E.EntireAdapter._parse_transcript([]) == ([], None))

threading.stack_size(stack_size)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(json.dumps(report))
"""


@pytest.mark.parametrize(
    "step, public",
    [
        ("_get_checkpoint_id", "get_telemetry_for_commit"),
        ("_get_checkpoint_id", "get_agent_session_id_for_commit"),
        ("_read_checkpoint_metadata", "get_telemetry_for_commit"),
        ("_read_transcript_lines", "get_telemetry_for_commit"),
    ],
)
def test_recursion_through_a_step_on_a_small_stack_raises_recursion_error(step, public):
    stack_size = (4 if UNDER_SANITIZER else 1) << 20
    report = run_python(RECURSING, step, public, str(stack_size))
    assert report == ["RecursionError", "RecursionError", True]

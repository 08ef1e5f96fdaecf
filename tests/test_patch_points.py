"""Module attributes that host test suites replace: each replacement is what runs."""

from __future__ import annotations

import json
import subprocess
import types
from pathlib import Path

import pytest

from telemetry_samples import ALL_ZERO, TOKENS, USAGE, VERSION_WARNING

CHECKPOINT = "a1b2c3d4e5f6"
BRANCH = "entire/checkpoints/v1"
OBJECT = f"{BRANCH}:a1/b2c3d4e5f6"
DOC = {"cli_version": "0.3", "token_usage": USAGE, "model": "m", "session_id": "sess"}
SKILL_LINE = json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": "pdf"}})


class FakeRun:
    """Stands in for subprocess.run: answers git queries from `files` (object name ->
    text) and the trailer lookup with `trailers`, records each call, and raises
    `fail(argv)` when that gives an exception."""

    def __init__(self, files=None, fail=lambda argv: None, branches=(BRANCH,), trailers=f"{CHECKPOINT}\n\n"):
        self.files = files or {}
        self.fail = fail
        self.branches = branches
        self.trailers = trailers
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        argv = args[0]
        error = self.fail(argv)
        if error is not None:
            raise error
        if argv[1] == "rev-parse":
            code, out = (0 if argv[3] in self.branches else 128), "ok\n"
        elif argv[1] == "log":
            code, out = 0, self.trailers
        elif argv[2] in self.files:
            code, out = 0, self.files[argv[2]]
        else:
            code, out = 128, ""
        if not kwargs.get("text"):
            out = out.encode()
        return subprocess.CompletedProcess(argv, code, out, "" if kwargs.get("text") else b"")

    def queries(self):
        """(argv, timeout, text) of each call."""
        return [(args[0], kwargs.get("timeout"), bool(kwargs.get("text"))) for args, kwargs in self.calls]


STORE = {
    f"{OBJECT}/0/metadata.json": json.dumps(DOC),
    f"{OBJECT}/0/full.jsonl": SKILL_LINE + "\n",
}


@pytest.fixture(params=["subprocess.run", "module attribute subprocess"])
def install_run(request, entire, monkeypatch):
    """Installs a fake run either as subprocess.run itself (the module's `subprocess` is
    the host's module, so this is also the global one) or by replacing the module's
    `subprocess` name with a stand-in module."""
    assert entire.subprocess is subprocess

    def install(fake, timeout_type=subprocess.TimeoutExpired):
        if request.param == "subprocess.run":
            monkeypatch.setattr(subprocess, "run", fake)
        else:
            monkeypatch.setattr(
                entire, "subprocess", types.SimpleNamespace(run=fake, TimeoutExpired=timeout_type)
            )
        return fake

    install.replaces_module = request.param != "subprocess.run"
    return install


def test_canned_answers_and_call_form(adapter, install_run):
    fake = install_run(FakeRun(STORE))
    root = Path("/nonexistent/repo")

    assert adapter.is_available(root) is True
    record = adapter.get_telemetry_for_commit("deadbeef", root)
    assert record.tokens == TOKENS and record.model == "m" and record.skills_used == ["pdf"]
    assert adapter.get_agent_session_id_for_commit("deadbeef", root) == "sess"

    assert fake.queries() == [
        (["git", "rev-parse", "--verify", BRANCH], 5, False),
        (["git", "log", "-1", "--format=%(trailers:key=Entire-Checkpoint,valueonly)", "deadbeef"], 5, True),
        (["git", "show", f"{OBJECT}/0/metadata.json"], 5, True),
        (["git", "show", f"{OBJECT}/0/full.jsonl"], 10, True),
        (["git", "log", "-1", "--format=%(trailers:key=Entire-Checkpoint,valueonly)", "deadbeef"], 5, True),
        (["git", "show", f"{OBJECT}/0/metadata.json"], 5, True),
    ]
    for args, kwargs in fake.calls:
        assert len(args) == 1 and type(args[0]) is list
        assert set(kwargs) <= {"cwd", "capture_output", "timeout", "text"}
        assert kwargs["cwd"] is root and kwargs["capture_output"] is True


def test_non_zero_status_moves_to_the_next_candidate(adapter, install_run):
    fake = install_run(
        FakeRun({f"{OBJECT}/metadata.json": json.dumps(DOC), f"{OBJECT}/1/full.jsonl": SKILL_LINE})
    )
    assert adapter.is_available("/x") is True
    record = adapter.get_telemetry_for_commit("HEAD", "/x")
    assert record.skills_used == ["pdf"]
    assert [argv[-1] for argv, _, _ in fake.queries()[1:]] == [
        "HEAD",
        f"{OBJECT}/0/metadata.json",
        f"{OBJECT}/1/metadata.json",
        f"{OBJECT}/metadata.json",
        f"{OBJECT}/0/full.jsonl",
        f"{OBJECT}/1/full.jsonl",
    ]


class CustomTimeout(Exception):
    """The time-out error of a stand-in subprocess module."""


@pytest.fixture(params=["time-out", "missing git", "no permission"])
def failure(request, install_run):
    """An exception that a run should turn into no result."""
    if request.param == "time-out":
        if install_run.replaces_module:
            return lambda argv: CustomTimeout(argv)
        return lambda argv: subprocess.TimeoutExpired(argv, 5)
    if request.param == "missing git":
        return lambda argv: FileNotFoundError(2, "No such file or directory: 'git'")
    return lambda argv: PermissionError(13, "Permission denied")


def test_failed_runs_give_no_result(adapter, install_run, failure):
    fake = install_run(FakeRun(STORE, fail=failure), timeout_type=CustomTimeout)
    assert adapter.is_available("/x") is False
    assert adapter._get_checkpoint_id("HEAD", "/x") is None
    assert adapter.get_telemetry_for_commit("HEAD", "/x") is None
    assert adapter._read_checkpoint_metadata(CHECKPOINT, "/x") is None
    assert adapter._read_transcript_lines(CHECKPOINT, "/x") is None
    assert [(argv[1], timeout) for argv, timeout, _ in fake.queries()] == [
        ("rev-parse", 5),
        ("log", 5),
        ("log", 5),
        ("show", 5),
        ("show", 5),
        ("show", 5),
        ("show", 10),
        ("show", 10),
    ]


def test_failure_of_the_first_index_falls_back(adapter, install_run, failure):
    files = {
        f"{OBJECT}/0/metadata.json": "{}",
        f"{OBJECT}/1/metadata.json": json.dumps(DOC),
        f"{OBJECT}/0/full.jsonl": "",
        f"{OBJECT}/1/full.jsonl": SKILL_LINE,
    }
    install_run(
        FakeRun(files, fail=lambda argv: failure(argv) if "/0/" in argv[-1] else None),
        timeout_type=CustomTimeout,
    )
    record = adapter.get_telemetry_for_commit("HEAD", "/x")
    assert record.tokens == TOKENS and record.skills_used == ["pdf"]


def test_other_errors_of_the_run_pass_through(adapter, install_run):
    install_run(FakeRun(STORE, fail=lambda argv: LookupError("boom")), timeout_type=CustomTimeout)
    with pytest.raises(LookupError):
        adapter.get_telemetry_for_commit("HEAD", "/x")


@pytest.mark.parametrize(
    "trailers, expected",
    [
        (" ab\udcffcd \n\n", "ab\udcffcd"),  # a lone surrogate: no UTF-8 form, trimmed as str trims
        ("\u3000\udcff\x85", "\udcff"),
        ("\udcff\x00\n", None),  # a NUL names no checkpoint
    ],
    ids=["surrogate", "unicode whitespace", "NUL"],
)
def test_trailer_text_of_a_replaced_run_is_trimmed_as_str_trims_it(adapter, install_run, trailers, expected):
    install_run(FakeRun(trailers=trailers))
    assert adapter._get_checkpoint_id("HEAD", "/x") == expected


def test_checkpoint_branch_is_read_at_each_query(entire, adapter, install_run, monkeypatch):
    other = "refs/heads/other"
    fake = install_run(
        FakeRun({f"{other}:a1/b2c3d4e5f6/0/metadata.json": json.dumps(DOC)}, branches=(other,))
    )
    monkeypatch.setattr(entire, "CHECKPOINT_BRANCH", other)
    assert adapter.is_available("/x") is True
    assert adapter.get_agent_session_id_for_commit("HEAD", "/x") == "sess"
    assert [argv[-1] for argv, _, _ in fake.queries()] == [
        other,
        "HEAD",
        f"{other}:a1/b2c3d4e5f6/0/metadata.json",
    ]


def test_a_branch_changed_between_queries_names_the_next_object(entire, adapter, install_run, monkeypatch):
    """Each candidate's object name is spelled from the branch as it stands when its own
    query runs, not when the method began."""
    other = "refs/heads/other"
    monkeypatch.setattr(entire, "CHECKPOINT_BRANCH", BRANCH)

    def switch_after_the_first_show(argv):
        if argv[1] == "show":
            entire.CHECKPOINT_BRANCH = other

    fake = install_run(
        FakeRun({f"{other}:a1/b2c3d4e5f6/1/metadata.json": json.dumps(DOC)}, fail=switch_after_the_first_show)
    )
    assert adapter._read_checkpoint_metadata(CHECKPOINT, "/x") == DOC
    assert [argv[-1] for argv, _, _ in fake.queries()] == [
        f"{OBJECT}/0/metadata.json",
        f"{other}:a1/b2c3d4e5f6/1/metadata.json",
    ]
    monkeypatch.setattr(entire, "CHECKPOINT_BRANCH", BRANCH)
    fake.calls.clear()
    assert adapter._read_transcript_lines(CHECKPOINT, "/x") is None
    assert [argv[-1] for argv, _, _ in fake.queries()] == [
        f"{OBJECT}/0/full.jsonl",
        f"{other}:a1/b2c3d4e5f6/1/full.jsonl",
    ]


def test_checkpoint_branch_on_a_real_repository(entire, adapter, repo, monkeypatch):
    repo.write_checkpoint(
        CHECKPOINT,
        {"0/metadata.json": json.dumps(DOC), "0/full.jsonl": SKILL_LINE},
        branch="team/checkpoints",
    )
    commit = repo.commit_with_checkpoint(CHECKPOINT)
    assert adapter.is_available(repo.path) is False
    assert adapter.get_telemetry_for_commit(commit, repo.path) is None
    monkeypatch.setattr(entire, "CHECKPOINT_BRANCH", "team/checkpoints")
    assert adapter.is_available(repo.path) is True
    assert adapter.get_telemetry_for_commit(commit, repo.path).skills_used == ["pdf"]


# --- json.loads -------------------------------------------------------------------------------


def test_fake_loads_decodes_transcript_lines(entire, monkeypatch):
    seen = []

    def fake(text):
        seen.append(text)
        if text == "bad":
            raise json.JSONDecodeError("no", text, 0)
        if text == "list":
            return [1]
        return {"type": "tool_use", "name": "Skill", "input": {"skill": "faked " + text}}

    monkeypatch.setattr(entire.json, "loads", fake)
    lines = ["a", "", "bad", "list", "b", "a"]
    assert entire.EntireAdapter._parse_transcript(lines) == (["faked a", "faked b"], None)
    assert seen == ["a", "bad", "list", "b", "a"]


class CustomDecodeError(Exception):
    """The decode error of a stand-in json module."""


@pytest.mark.parametrize(
    "error", [ValueError("digits"), RecursionError("deep"), CustomDecodeError("module's own")]
)
def test_decode_failures_of_a_fake_loads_skip_the_line(entire, monkeypatch, error):
    def fake(text):
        if text == "x":
            raise error
        return json.JSONDecoder().decode(text)

    # The stand-in json module names its own decode error.
    monkeypatch.setattr(entire, "json", types.SimpleNamespace(loads=fake, JSONDecodeError=CustomDecodeError))
    assert entire.EntireAdapter._parse_transcript(["x", SKILL_LINE]) == (["pdf"], None)


def test_other_errors_of_a_fake_loads_pass_through(entire, monkeypatch):
    monkeypatch.setattr(entire.json, "loads", lambda text: {}["missing"])
    with pytest.raises(KeyError):
        entire.EntireAdapter._parse_transcript([SKILL_LINE])


def test_fake_loads_serves_metadata_and_the_native_transcript_path(entire, adapter, repo, monkeypatch):
    repo.write_checkpoint(
        CHECKPOINT, {"0/metadata.json": "not json at all", "0/full.jsonl": "line one\r\n\r\nline two\n"}
    )
    commit = repo.commit_with_checkpoint(CHECKPOINT)
    seen = []

    def fake(text):
        seen.append(text)
        if text == "not json at all":
            return dict(DOC)
        return {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel " + text.replace(" ", "-")}}

    monkeypatch.setattr(entire.json, "loads", fake)
    record = adapter.get_telemetry_for_commit(commit, repo.path)
    assert record.tokens == TOKENS
    assert record.tarnel_tool_usage == {"cli_calls": ["line-one", "line-two"]}
    assert seen == ["not json at all", "line one", "line two"]


class Traced:
    """What a replaced json.loads hands back, made of a dict and a str subclass that log every
    method the rules call on them; `answers` replaces the answer of a call named by
    (method, argument), or raises it when it is an exception."""

    def __init__(self, answers=None):
        self.log = []
        self.answers = answers or {}

    def call(self, method, arg, real):
        self.log.append((method, arg))
        answer = self.answers.get((method, arg), real)
        if isinstance(answer, BaseException):
            raise answer
        return answer() if answer is real else answer

    def wrap(self, value):
        traced = self

        class Record(dict):
            def get(self, key):
                return traced.call("get", key, lambda: traced.wrap(dict.get(self, key)))

        class Text(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                return traced.call("==", str(other), lambda: str.__eq__(self, other))

            def __ne__(self, other):
                return traced.call("!=", str(other), lambda: str.__ne__(self, other))

            def startswith(self, prefix):
                return traced.call("startswith", prefix, lambda: str.startswith(self, prefix))

            def split(self):
                return traced.call("split", None, lambda: [Text(p) for p in str.split(self)])

            def __contains__(self, part):
                return traced.call("in", part, lambda: str.__contains__(self, part))

            def __getitem__(self, at):
                return traced.call("[]", None, lambda: Text(str.__getitem__(self, at)))

        if isinstance(value, dict):
            return Record({k: self.wrap(v) for k, v in value.items()})
        return Text(value) if isinstance(value, str) else value

    def loads(self, text):
        return self.wrap(json.JSONDecoder().decode(text))


HEAD = [("get", "type"), ("!=", "tool_use"), ("get", "name"), ("==", "Skill")]
NOT_MCP = [("startswith", "mcp__tarnel__")]
BASH_HEAD = HEAD + NOT_MCP + [("==", "Bash"), ("get", "input"), ("get", "command"), ("startswith", "tarnel ")]
TRACES = [
    # (id, record, answers, (skills, usage), log)
    ("other type", {"type": "text", "name": "Skill"}, {}, ([], None), HEAD[:2]),
    (
        "tarnel skill",
        {"type": "tool_use", "name": "Skill", "input": {"skill": "tarnel-x"}},
        {},
        (["tarnel-x"], {"skills": ["tarnel-x"]}),
        HEAD + [("get", "input"), ("get", "skill"), ("in", "tarnel")],
    ),
    (
        "empty skill: the command names it",
        {"type": "tool_use", "name": "Skill", "input": {"skill": "", "command": "pdf"}},
        {},
        (["pdf"], None),
        HEAD + [("get", "input"), ("get", "skill"), ("get", "command"), ("in", "tarnel")],
    ),
    (
        "its own 'in' decides the mention",
        {"type": "tool_use", "name": "Skill", "input": {"skill": "pdf"}},
        {("in", "tarnel"): True},
        (["pdf"], {"skills": ["pdf"]}),
        HEAD + [("get", "input"), ("get", "skill"), ("in", "tarnel")],
    ),
    (
        "mcp tool",
        {"type": "tool_use", "name": "mcp__tarnel__drift"},
        {},
        ([], {"mcp_calls": ["drift"]}),
        HEAD + NOT_MCP + [("[]", None)],
    ),
    (
        "its own startswith decides the prefix",
        {"type": "tool_use", "name": "Bash", "input": {"command": "run check"}},
        {("startswith", "tarnel "): True},
        ([], {"cli_calls": ["check"]}),
        BASH_HEAD + [("split", None), ("startswith", "-")],
    ),
    (
        "its own split gives the words",
        {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel x"}},
        {("split", None): ["tarnel", "a", "|", "b"]},
        ([], {"cli_calls": ["a"]}),
        BASH_HEAD + [("split", None)],
    ),
    (
        "the walk ends at a flag",
        {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel a -v"}},
        {},
        ([], {"cli_calls": ["a"]}),
        BASH_HEAD + [("split", None), ("startswith", "-"), ("startswith", "-")],
    ),
    (
        "a stop word is found by the set, which asks its equality",
        {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel a | b"}},
        {},
        ([], {"cli_calls": ["a"]}),
        BASH_HEAD + [("split", None), ("startswith", "-"), ("==", "|")],
    ),
    (
        "two words at most",
        {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel a b c"}},
        {},
        ([], {"cli_calls": ["a b"]}),
        BASH_HEAD + [("split", None), ("startswith", "-"), ("startswith", "-")],
    ),
]


@pytest.mark.parametrize("record, answers, result, log", [t[1:] for t in TRACES], ids=[t[0] for t in TRACES])
def test_the_rules_ask_decoded_records_in_order(entire, monkeypatch, record, answers, result, log):
    traced = Traced(answers)
    monkeypatch.setattr(entire.json, "loads", traced.loads)
    got = entire.EntireAdapter._parse_transcript([json.dumps(record)])
    assert traced.log == log
    assert got == result


@pytest.mark.parametrize(
    "answers, result",
    [
        # The name counts as soon as it is taken; the mention is asked after.
        ({("in", "tarnel"): AttributeError("in")}, (["tarnel-x", "pdf"], None)),
        ({("get", "skill"): AttributeError("get")}, (["pdf"], None)),
        ({("!=", "tool_use"): AttributeError("!=")}, (["pdf"], None)),
    ],
)
def test_attribute_errors_of_decoded_records_abandon_the_line(entire, monkeypatch, answers, result):
    traced = Traced()
    lines = [
        json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": "tarnel-x"}}),
        json.dumps({"type": "tool_use", "name": "Skill", "input": {"command": "pdf"}}),
    ]
    first = True

    def loads(text):
        nonlocal first
        traced.answers = answers if first else {}
        first = False
        return traced.loads(text)

    monkeypatch.setattr(entire.json, "loads", loads)
    assert entire.EntireAdapter._parse_transcript(lines) == result


@pytest.mark.parametrize(
    "record, answers",
    [
        ({"type": "tool_use", "name": "Skill", "input": {"skill": "a"}}, {("in", "tarnel"): KeyError("in")}),
        ({"type": "tool_use", "name": "mcp__tarnel__a"}, {("[]", None): KeyError("[]")}),
        (
            {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel a"}},
            {("split", None): KeyError("x")},
        ),
        (
            {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel a"}},
            {("split", None): ["tarnel", ["a"]]},
        ),
        (
            {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel a"}},
            {("startswith", "-"): KeyError("-")},
        ),
    ],
)
def test_other_errors_of_decoded_records_pass_through(entire, monkeypatch, record, answers):
    monkeypatch.setattr(entire.json, "loads", Traced(answers).loads)
    with pytest.raises((KeyError, TypeError)):
        entire.EntireAdapter._parse_transcript([json.dumps(record)])


# --- logger, AgentTelemetry and the coercers -------------------------------------------------


class FakeLogger:
    def __init__(self):
        self.calls = []

    def warning(self, *args, **kwargs):
        self.calls.append(("warning", args, kwargs))

    def debug(self, *args, **kwargs):
        self.calls.append(("debug", args, kwargs))


def _override(entire, metadata):
    """An adapter whose metadata and transcript come from the test, not from git."""

    class Custom(entire.EntireAdapter):
        def _get_checkpoint_id(self, commit_hash, repo_root):
            return CHECKPOINT

        def _read_checkpoint_metadata(self, checkpoint_id, repo_root):
            return metadata

        def _read_transcript_lines(self, checkpoint_id, repo_root):
            return [SKILL_LINE]

    return Custom()


@pytest.mark.parametrize(
    "doc, calls",
    [
        ({**DOC, "cli_version": "1.2"}, [("warning", (VERSION_WARNING, "1.2"), {})]),
        ({**DOC, "cli_version": 7}, [("warning", (VERSION_WARNING, 7), {})]),
        ({"cli_version": "0.1"}, [("debug", (ALL_ZERO,), {})]),
        (
            {"cli_version": "9", "token_usage": {}},
            [("warning", (VERSION_WARNING, "9"), {}), ("debug", (ALL_ZERO,), {})],
        ),
        (DOC, []),
    ],
)
def test_fake_logger(entire, monkeypatch, doc, calls):
    fake = FakeLogger()
    monkeypatch.setattr(entire, "logger", fake)
    _override(entire, doc).get_telemetry_for_commit("HEAD", None)
    assert fake.calls == calls


class FakeRecord:
    """Stands in for AgentTelemetry; `tokens` reads back as `shown` when that is given."""

    made = []
    shown = None

    def __init__(self, **kwargs):
        FakeRecord.made.append(list(kwargs.items()))
        self._tokens = kwargs["tokens"]

    @property
    def tokens(self):
        return self._tokens if FakeRecord.shown is None else FakeRecord.shown


@pytest.fixture
def fake_record(entire, monkeypatch):
    monkeypatch.setattr(FakeRecord, "made", [])
    monkeypatch.setattr(entire, "AgentTelemetry", FakeRecord)
    return FakeRecord


def test_fake_record_is_built_and_filled(entire, fake_record):
    doc = {**DOC, "files_touched": ["f"], "initial_attribution": {"agent_lines": 1}}
    record = _override(entire, doc).get_telemetry_for_commit("HEAD", None)
    assert type(record) is FakeRecord
    assert fake_record.made == [
        [
            ("tokens", TOKENS),
            ("api_call_count", 4),
            ("model", "m"),
            ("completeness", "complete"),
            ("session_id_match", "explicit"),
        ]
    ]
    assert record.files_touched == ["f"] and record.skills_used == ["pdf"]
    assert record.agent_attribution == {"agent_lines": 1, "human_added": 0, "agent_percentage": 0.0}
    assert not hasattr(record, "subagent_tokens")  # never assigned, and the fake has no default


@pytest.mark.parametrize(
    "counts, shown, kept",
    [
        (USAGE, {"input": 0, "output": 0.0, "x": False}, False),
        (USAGE, {}, False),
        ({}, {"input": 0, "output": 1}, True),
        ({}, {"input": float("nan")}, True),
    ],
)
def test_zero_test_reads_the_tokens_back_from_the_record(
    entire, fake_record, monkeypatch, counts, shown, kept
):
    monkeypatch.setattr(fake_record, "shown", shown)
    record = _override(entire, {**DOC, "token_usage": counts}).get_telemetry_for_commit("HEAD", None)
    assert (record is not None) == kept


def test_coercers_are_called_in_order(entire, monkeypatch):
    log = []

    def coercer(kind, result):
        def call(*args, **kwargs):
            log.append((kind, *args, *kwargs.items()))
            return result(args[0])

        return call

    monkeypatch.setattr(entire, "safe_int", coercer("int", lambda v: v * 2 if isinstance(v, int) else 0))
    monkeypatch.setattr(entire, "_safe_float", coercer("float", lambda v: -1.0))
    monkeypatch.setattr(entire, "_safe_str", coercer("str", lambda v: "model!"))
    doc = {
        "token_usage": {
            "input_tokens": 11,
            "cache_creation_tokens": 12,
            "cache_read_tokens": 13,
            "output_tokens": 14,
            "api_call_count": 15,
            "subagent_tokens": {
                "input_tokens": 21,
                "cache_creation_tokens": 22,
                "cache_read_tokens": 23,
                "output_tokens": 24,
            },
        },
        "model": "m",
        "initial_attribution": {"agent_lines": 31, "human_added": 32, "agent_percentage": 33.5},
    }
    record = _override(entire, doc).get_telemetry_for_commit("HEAD", None)
    assert log == [
        ("int", 11),
        ("int", 12),
        ("int", 13),
        ("int", 14),
        ("int", 15),
        ("str", "m"),
        ("int", 21),
        ("int", 22),
        ("int", 23),
        ("int", 24),
        ("int", 31),
        ("int", 32),
        ("float", 33.5),
    ]
    assert record.tokens == {
        "input": 72,
        "output": 28,
        "cache_read": 26,
        "cache_creation": 24,
        "input_uncached": 22,
    }
    assert record.api_call_count == 30 and record.model == "model!"
    assert record.subagent_tokens == {
        "input": 132,
        "output": 48,
        "cache_read": 46,
        "cache_creation": 44,
        "input_uncached": 42,
    }
    assert record.agent_attribution == {"agent_lines": 62, "human_added": 64, "agent_percentage": -1.0}


def test_replaced_safe_int_decides_the_zero_test(entire, monkeypatch):
    monkeypatch.setattr(entire, "safe_int", lambda v: 0)
    assert _override(entire, DOC).get_telemetry_for_commit("HEAD", None) is None
    monkeypatch.setattr(entire, "safe_int", lambda v: 1)
    record = _override(entire, {"token_usage": {}}).get_telemetry_for_commit("HEAD", None)
    assert record.tokens == {
        "input": 3,
        "output": 1,
        "cache_read": 1,
        "cache_creation": 1,
        "input_uncached": 1,
    }

"""Commit telemetry on real repositories: the metadata document's keys, the log messages,
the transcript results, overridden steps, and the native transcript path against the
one a subclass forces."""

from __future__ import annotations

import dataclasses
import json
import logging

import pytest

from oracle import parse_transcript as oracle_parse
from tarnel_precommit.agents.base import AgentTelemetry
from telemetry_samples import ALL_ZERO, TOKENS, USAGE, VERSION_WARNING

CHECKPOINT = "a1b2c3d4e5f6"
LOGGER = "tarnel_precommit.agents.entire"
ZERO = {"input": 0, "output": 0, "cache_read": 0, "cache_creation": 0, "input_uncached": 0}


def tool(name, **inp) -> str:
    return json.dumps({"type": "tool_use", "name": name, "input": inp})


class _Missing:
    def __repr__(self):
        return "MISSING"


MISSING = _Missing()


def document(**keys) -> dict:
    """A metadata document with non-zero counts, plus `keys` (MISSING removes a key)."""
    doc = {"cli_version": "0.4.2", "token_usage": dict(USAGE), "model": "model-x", "session_id": "s-1"}
    doc.update(keys)
    return {k: v for k, v in doc.items() if v is not MISSING}


def setup(repo, doc, transcript=None, index="0") -> str:
    """Writes `doc` (a dict, or raw text) as the checkpoint's index-0 metadata and
    `transcript` (text or bytes) as its transcript at `index`; commits with the trailer."""
    files = {"0/metadata.json": doc if isinstance(doc, (str, bytes)) else json.dumps(doc)}
    if transcript is not None:
        files[f"{index}/full.jsonl"] = transcript
    repo.write_checkpoint(CHECKPOINT, files)
    return repo.commit_with_checkpoint(CHECKPOINT)


def telemetry(adapter, repo, doc, transcript=None):
    return adapter.get_telemetry_for_commit(setup(repo, doc, transcript), repo.path)


def attributes(record) -> dict:
    return {f.name: getattr(record, f.name) for f in dataclasses.fields(record)}


# --- The record ---------------------------------------------------------------------------


def test_full_record(adapter, repo):
    doc = document(
        token_usage={
            **USAGE,
            "subagent_tokens": {
                "input_tokens": 1,
                "cache_creation_tokens": 2,
                "cache_read_tokens": 3,
                "output_tokens": 4,
                "api_call_count": 9,
            },
        },
        initial_attribution={"agent_lines": 10, "human_added": 2, "agent_percentage": 83.3},
        files_touched=["a.py", "b/c.py"],
    )
    lines = [
        tool("Skill", skill="tarnel-review"),
        tool("Bash", command="tarnel check --staged"),
        tool("mcp__tarnel__check_drift"),
        tool("Skill", skill="pdf"),
    ]
    record = telemetry(adapter, repo, doc, "\n".join(lines) + "\n")
    assert type(record) is AgentTelemetry
    assert attributes(record) == {
        "tokens": TOKENS,
        "api_call_count": 4,
        "model": "model-x",
        "completeness": "complete",
        "session_id_match": "explicit",
        "subagent_tokens": {
            "input": 6,
            "output": 4,
            "cache_read": 3,
            "cache_creation": 2,
            "input_uncached": 1,
        },
        "agent_attribution": {"agent_lines": 10, "human_added": 2, "agent_percentage": 83.3},
        "files_touched": ["a.py", "b/c.py"],
        "skills_used": ["tarnel-review", "pdf"],
        "tarnel_tool_usage": {
            "mcp_calls": ["check_drift"],
            "cli_calls": ["check"],
            "skills": ["tarnel-review"],
        },
    }
    assert list(record.tokens) == list(TOKENS)
    assert list(record.subagent_tokens) == list(TOKENS)
    assert list(record.agent_attribution) == ["agent_lines", "human_added", "agent_percentage"]
    assert list(record.tarnel_tool_usage) == ["mcp_calls", "cli_calls", "skills"]


def test_each_call_builds_new_objects(adapter, repo):
    commit = setup(repo, document(files_touched=["a.py"]), tool("Skill", skill="pdf"))
    first = adapter.get_telemetry_for_commit(commit, repo.path)
    second = adapter.get_telemetry_for_commit(commit, repo.path)
    assert attributes(first) == attributes(second)
    for name in ["tokens", "files_touched", "skills_used"]:
        assert getattr(first, name) is not getattr(second, name)


@pytest.mark.parametrize(
    "usage, tokens",
    [
        (MISSING, None),
        (None, None),
        ({}, None),
        (False, None),
        # A truthy value that is not an object counts as an empty one.
        ([1], None),
        ("lots", None),
        (5, None),
        (True, None),
        (
            {
                "input_tokens": 0,
                "output_tokens": 0,
                "cache_read_tokens": 0,
                "cache_creation_tokens": 0,
                "api_call_count": 7,
            },
            None,
        ),
        ({"output_tokens": 1}, {**ZERO, "output": 1}),
        ({"cache_creation_tokens": 3}, {**ZERO, "input": 3, "cache_creation": 3}),
        (
            {
                "input_tokens": "100",
                "output_tokens": 2.9,
                "cache_read_tokens": True,
                "cache_creation_tokens": [5],
            },
            {**ZERO, "output": 2},
        ),
        (
            {"input_tokens": 1.5, "cache_read_tokens": 2.5},
            {**ZERO, "input": 3, "cache_read": 2, "input_uncached": 1},
        ),
        (
            {"input_tokens": 10**30, "output_tokens": 1},
            {**ZERO, "input": 10**30, "output": 1, "input_uncached": 10**30},
        ),
        # The zero test looks at each count, not at their sum.
        ({"input_tokens": -5, "cache_read_tokens": 5}, {**ZERO, "cache_read": 5, "input_uncached": -5}),
        # Sub-agents alone do not make a record.
        ({"subagent_tokens": {"input_tokens": 5, "output_tokens": 5}}, None),
    ],
    ids=repr,
)
def test_token_usage(adapter, repo, caplog, usage, tokens):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    record = telemetry(adapter, repo, document(token_usage=usage))
    messages = [(r.levelno, r.msg, r.args) for r in caplog.records if r.name == LOGGER]
    if tokens is None:
        assert record is None
        assert messages == [(logging.DEBUG, ALL_ZERO, ())]
    else:
        assert record.tokens == tokens and list(record.tokens) == list(TOKENS)
        assert messages == []


def test_token_counts_that_are_not_json_integers(adapter, repo):
    doc = '{"token_usage": {"input_tokens": NaN, "output_tokens": Infinity, "cache_read_tokens": 1e400}}'
    assert telemetry(adapter, repo, doc) is None
    doc = '{"token_usage": {"input_tokens": NaN, "output_tokens": 3, "api_call_count": 2.0}}'
    record = telemetry(adapter, repo, doc)
    assert record.tokens == {**ZERO, "output": 3} and record.api_call_count == 2


@pytest.mark.parametrize(
    "sub, expected",
    [
        ({}, None),
        ([], None),
        ([1], None),
        ("x", None),
        (0, None),
        ({"output_tokens": 7}, {**ZERO, "output": 7}),
        ({"input_tokens": "9", "cache_read_tokens": 2}, {**ZERO, "input": 2, "cache_read": 2}),
    ],
    ids=repr,
)
def test_subagent_tokens(adapter, repo, sub, expected):
    record = telemetry(adapter, repo, document(token_usage={**USAGE, "subagent_tokens": sub}))
    assert record.subagent_tokens == expected
    assert record.tokens == TOKENS
    if expected is not None:
        assert list(record.subagent_tokens) == list(TOKENS)


@pytest.mark.parametrize(
    "attribution, expected",
    [
        (
            {"agent_lines": 10, "human_added": 2, "agent_percentage": 50},
            {"agent_lines": 10, "human_added": 2, "agent_percentage": 50.0},
        ),
        ({"agent_lines": 1}, {"agent_lines": 1, "human_added": 0, "agent_percentage": 0.0}),
        ({"agent_percentage": "83"}, {"agent_lines": 0, "human_added": 0, "agent_percentage": 0.0}),
        (
            {"agent_percentage": True, "human_added": 4.7},
            {"agent_lines": 0, "human_added": 4, "agent_percentage": 0.0},
        ),
        ({}, None),
        ([{"agent_lines": 1}], None),
        ("all", None),
        (True, None),
        (None, None),
    ],
    ids=repr,
)
def test_attribution(adapter, repo, attribution, expected):
    record = telemetry(adapter, repo, document(initial_attribution=attribution))
    assert record.agent_attribution == expected
    if expected is not None:
        assert type(record.agent_attribution["agent_percentage"]) is float


@pytest.mark.parametrize(
    "files, expected",
    [
        (
            ["a.py", 3, None, "a.py", {"p": "x"}, ["b.py"], "d/\u00e9\U0001f600.py", ""],
            ["a.py", "a.py", "d/\u00e9\U0001f600.py", ""],
        ),
        ([], []),
        ([1, 2], []),
        ("a.py", None),
        ({"a.py": 1}, None),
        (True, None),
        (None, None),
        (MISSING, None),
    ],
    ids=repr,
)
def test_files_touched(adapter, repo, files, expected):
    assert telemetry(adapter, repo, document(files_touched=files)).files_touched == expected


@pytest.mark.parametrize(
    "model, expected",
    [
        ("model-large", "model-large"),
        (" spaced ", " spaced "),
        ("", ""),
        (5, "5"),
        (1.0, "1.0"),
        (True, "True"),
        (["a", 1], "['a', 1]"),
        ({"a": 1}, "{'a': 1}"),
        (None, None),
        (MISSING, None),
    ],
    ids=repr,
)
def test_model(adapter, repo, model, expected):
    assert telemetry(adapter, repo, document(model=model)).model == expected


@pytest.mark.parametrize(
    "version, warned",
    [
        ("0.9.1", False),
        ("0.", False),
        ("", False),
        (None, False),
        (MISSING, False),
        (False, False),
        (0, False),
        ("1.0.0", True),
        ("0", True),
        ("v0.2", True),
        (" 0.9", True),
        ("0,9", True),
        ("\u00e9 0.", True),
        # Truthy values that are not text draw the warning too, shown by their repr.
        (1, True),
        (0.9, True),
        (True, True),
        ([0], True),
        ({"v": "0.1"}, True),
    ],
    ids=repr,
)
def test_cli_version_warning(adapter, repo, caplog, version, warned):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    record = telemetry(adapter, repo, document(cli_version=version))
    assert record is not None and record.tokens == TOKENS
    warnings = [r for r in caplog.records if r.name == LOGGER]
    if not warned:
        assert warnings == []
        return
    [warning] = warnings
    assert warning.levelno == logging.WARNING
    assert warning.msg == VERSION_WARNING
    # The argument is handed over as it is, for the logging facility to format.
    assert warning.getMessage() == VERSION_WARNING % (version,)
    if isinstance(version, dict):
        assert warning.args == version  # logging unwraps a lone mapping argument
    else:
        assert warning.args == (version,) and warning.args[0] is not None


def test_version_warning_comes_before_the_zero_test(adapter, repo, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert telemetry(adapter, repo, document(cli_version="2.0", token_usage=MISSING)) is None
    assert [(r.levelno, r.msg) for r in caplog.records if r.name == LOGGER] == [
        (logging.WARNING, VERSION_WARNING),
        (logging.DEBUG, ALL_ZERO),
    ]


@pytest.mark.parametrize("doc", ["{}", "null", "[1, 2]", '"text"', "7", "{broken"])
def test_unusable_document_gives_none_silently(adapter, repo, caplog, doc):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert telemetry(adapter, repo, doc) is None
    assert [r for r in caplog.records if r.name == LOGGER] == []


def test_commit_without_trailer_or_branch(adapter, repo, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    plain = repo.commit("No trailer here\n\nEntire-Checkpoint mentioned in the body only.\n")
    assert adapter.get_telemetry_for_commit(plain, repo.path) is None
    # A trailer but no checkpoint branch.
    orphan = repo.commit_with_checkpoint(CHECKPOINT)
    assert adapter.get_telemetry_for_commit(orphan, repo.path) is None
    assert [r for r in caplog.records if r.name == LOGGER] == []


# --- Transcript results -------------------------------------------------------------------


@pytest.mark.parametrize(
    "transcript, skills, usage",
    [
        (None, None, None),
        ("", None, None),
        ("\n\n  \n", None, None),
        ("not json\n" + tool("Skill", skill="pdf"), ["pdf"], None),
        (
            tool("Read", path="x")
            + "\n"
            + json.dumps({"type": "assistant", "message": [json.loads(tool("Skill", skill="x"))]}),
            None,
            None,
        ),
        (
            tool("Bash", command="tarnel check") + "\r\n" + tool("Bash", command="tarnel check"),
            None,
            {"cli_calls": ["check"]},
        ),
    ],
    ids=["missing", "empty", "blank", "one valid line", "nothing counts", "cli only"],
)
def test_transcript_results(adapter, repo, transcript, skills, usage):
    record = telemetry(adapter, repo, document(), transcript)
    assert record.skills_used == skills
    assert record.tarnel_tool_usage == usage
    assert record.tokens == TOKENS


def test_transcript_of_session_one(adapter, repo):
    repo.write_checkpoint(
        CHECKPOINT,
        {"0/metadata.json": json.dumps(document()), "1/full.jsonl": tool("Skill", skill="from-one")},
    )
    record = adapter.get_telemetry_for_commit(repo.commit_with_checkpoint(CHECKPOINT), repo.path)
    assert record.skills_used == ["from-one"]


# --- Overridden steps ---------------------------------------------------------------------


class Recording:
    """Mixin that records each step's call and then runs the base step."""

    def __init__(self):
        self.calls = []

    def _get_checkpoint_id(self, commit_hash, repo_root):
        self.calls.append(("_get_checkpoint_id", commit_hash, repo_root))
        return super()._get_checkpoint_id(commit_hash, repo_root)

    def _read_checkpoint_metadata(self, checkpoint_id, repo_root):
        self.calls.append(("_read_checkpoint_metadata", checkpoint_id, repo_root))
        return super()._read_checkpoint_metadata(checkpoint_id, repo_root)

    def _read_transcript_lines(self, checkpoint_id, repo_root):
        self.calls.append(("_read_transcript_lines", checkpoint_id, repo_root))
        return super()._read_transcript_lines(checkpoint_id, repo_root)

    def _parse_transcript(self, lines):
        self.calls.append(("_parse_transcript", lines))
        return super()._parse_transcript(lines)


@pytest.fixture
def recording(entire):
    return type("RecordingAdapter", (Recording, entire.EntireAdapter), {})()


def test_steps_are_reached_through_the_instance(recording, repo):
    commit = setup(repo, document(), tool("Skill", skill="pdf"))
    record = recording.get_telemetry_for_commit(commit_hash=commit, repo_root=repo.path)
    assert record.skills_used == ["pdf"]
    assert recording.calls == [
        ("_get_checkpoint_id", commit, repo.path),
        ("_read_checkpoint_metadata", CHECKPOINT, repo.path),
        ("_read_transcript_lines", CHECKPOINT, repo.path),
        ("_parse_transcript", [tool("Skill", skill="pdf")]),
    ]


@pytest.mark.parametrize(
    "doc, steps",
    [
        (None, 1),  # no trailer: stops after the checkpoint id
        ("{}", 2),
        (document(token_usage={}), 2),  # all zero: the transcript is not read
        (document(), 4),
    ],
    ids=["no trailer", "empty document", "all zero", "complete"],
)
def test_where_the_chain_stops(recording, repo, doc, steps):
    if doc is None:
        commit = repo.commit("plain")
    else:
        commit = setup(repo, doc, tool("Skill", skill="pdf"))
    recording.get_telemetry_for_commit(commit, repo.path)
    assert [c[0] for c in recording.calls] == [
        "_get_checkpoint_id",
        "_read_checkpoint_metadata",
        "_read_transcript_lines",
        "_parse_transcript",
    ][:steps]


def test_overrides_replace_each_step(entire, repo):
    transcript_lines = [tool("Skill", skill="given")]
    skills, usage = ["s"], {"cli_calls": ["c"]}
    seen = {}

    class Custom(entire.EntireAdapter):
        def _get_checkpoint_id(self, commit_hash, repo_root):
            seen["commit"] = (commit_hash, repo_root)
            return "zz9"

        def _read_checkpoint_metadata(self, checkpoint_id, repo_root):
            seen["metadata"] = (checkpoint_id, repo_root)
            return document(files_touched=["x"])

        def _read_transcript_lines(self, checkpoint_id, repo_root):
            seen["transcript"] = (checkpoint_id, repo_root)
            return transcript_lines

        @staticmethod
        def _parse_transcript(lines):
            seen["lines"] = lines
            return skills, usage

    # Nothing in the repository: every answer comes from the overrides.
    record = Custom().get_telemetry_for_commit("HEAD", repo.path)
    assert seen == {
        "commit": ("HEAD", repo.path),
        "metadata": ("zz9", repo.path),
        "transcript": ("zz9", repo.path),
        "lines": transcript_lines,
    }
    assert seen["lines"] is transcript_lines
    assert record.tokens == TOKENS and record.files_touched == ["x"]
    assert record.skills_used is skills and record.tarnel_tool_usage is usage


@pytest.mark.parametrize("checkpoint_id", ["", None])
def test_falsy_checkpoint_id_ends_the_call(entire, checkpoint_id):
    class Custom(entire.EntireAdapter):
        def _get_checkpoint_id(self, commit_hash, repo_root):
            return checkpoint_id

        def _read_checkpoint_metadata(self, checkpoint_id, repo_root):
            raise AssertionError("metadata read")

    assert Custom().get_telemetry_for_commit("HEAD", None) is None


@pytest.mark.parametrize(
    "parsed, skills, usage",
    [
        (([], None), None, None),
        (([], {}), None, None),
        ((["a"], None), ["a"], None),
        (((), {"x": 1}), None, {"x": 1}),
        (iter([["a"], {"b": 1}]), ["a"], {"b": 1}),  # any two-item iterable unpacks
    ],
)
def test_parse_result_is_unpacked(entire, repo, parsed, skills, usage):
    class Custom(entire.EntireAdapter):
        def _read_transcript_lines(self, checkpoint_id, repo_root):
            return []

        def _parse_transcript(self, lines):
            return parsed

    record = Custom().get_telemetry_for_commit(setup(repo, document()), repo.path)
    assert (record.skills_used, record.tarnel_tool_usage) == (skills, usage)


@pytest.mark.parametrize(
    "parsed, error", [((["a"],), ValueError), ((["a"], None, None), ValueError), (None, TypeError)]
)
def test_parse_result_must_be_a_pair(entire, repo, parsed, error):
    class Custom(entire.EntireAdapter):
        def _parse_transcript(self, lines):
            return parsed

    with pytest.raises(error):
        Custom().get_telemetry_for_commit(setup(repo, document(), ""), repo.path)


def test_none_from_the_reader_skips_the_parser(entire, repo):
    class Custom(entire.EntireAdapter):
        def _read_transcript_lines(self, checkpoint_id, repo_root):
            return None

        def _parse_transcript(self, lines):
            raise AssertionError("parser called")

    record = Custom().get_telemetry_for_commit(setup(repo, document(), tool("Skill", skill="x")), repo.path)
    assert record.skills_used is None


def test_instance_attribute_overrides(adapter, repo):
    adapter._read_checkpoint_metadata = lambda checkpoint_id, repo_root: document(model="from-instance")
    adapter._read_transcript_lines = lambda checkpoint_id, repo_root: [tool("Skill", skill="inst")]
    record = adapter.get_telemetry_for_commit(repo.commit_with_checkpoint(CHECKPOINT), repo.path)
    assert record.model == "from-instance" and record.skills_used == ["inst"]
    adapter._parse_transcript = lambda lines: (["parsed"], None)
    record = adapter.get_telemetry_for_commit(repo.commit_with_checkpoint(CHECKPOINT), repo.path)
    assert record.skills_used == ["parsed"]


def test_overridden_metadata_that_is_not_a_dict(entire, repo):
    for doc in [[("token_usage", USAGE)], "{}", 1, {}]:

        class Custom(entire.EntireAdapter):
            def _read_checkpoint_metadata(self, checkpoint_id, repo_root, doc=doc):
                return doc

        assert Custom().get_telemetry_for_commit(repo.commit_with_checkpoint(CHECKPOINT), repo.path) is None


# --- The native transcript path against the one a subclass forces -------------------------


def _skill(name: str) -> bytes:
    return tool("Skill", skill=name).encode("utf-8")


RECORDS = [
    _skill("pdf"),
    tool("Bash", command="tarnel check --x").encode(),
    _skill("tarnel-\u00e9\U0001f600"),
    tool("mcp__tarnel__drift").encode(),
    _skill("\u4e2d"),
]
NL = b"\n"

TRANSCRIPTS = {
    "lf": NL.join(RECORDS) + NL,
    "crlf": b"\r\n".join(RECORDS) + b"\r\n",
    "lone cr": b"\r".join(RECORDS),
    "mixed ends": RECORDS[0] + b"\r\r\n" + RECORDS[1] + b"\n\r" + RECORDS[2],
    "blank lines": NL + NL.join([RECORDS[0], b"", b"   ", RECORDS[1], b"\t"]) + NL * 3,
    "empty": b"",
    "only whitespace": b" \r\n\t\x0b\x0c\x1c\xc2\x85\xe3\x80\x80",
    "host whitespace at the ends": b"\xc2\xa0\x1c\x1d" + NL.join(RECORDS) + b"\xe2\x80\xa8\xe3\x80\x80",
    "host whitespace inside a line": RECORDS[0]
    + b"\xc2\x85"
    + NL
    + RECORDS[1]
    + b"\xe2\x80\xa8"
    + NL
    + RECORDS[2],
    "byte-order mark": b"\xef\xbb\xbf" + NL.join(RECORDS),
    "byte-order mark on a later line": RECORDS[0] + NL + b"\xef\xbb\xbf" + RECORDS[1],
    "non-ascii text": NL.join([_skill("caf\u00e9"), _skill("\u0109\u4e2d"), _skill("\U0001f600\U0010ffff")]),
    "escaped surrogates": NL.join(
        [
            b'{"type":"tool_use","name":"Skill","input":{"skill":"\\ud800"}}',
            b'{"type":"tool_use","name":"Skill","input":{"skill":"\\ud83d\\ude00"}}',
            b'{"type":"tool_\\u0075se","n\\u0061me":"Sk\\u0069ll","input":{"skill":"esc"}}',
        ]
    ),
    "nul and control bytes": RECORDS[0] + b"\x00" + NL + b"\x00" + RECORDS[1] + NL + RECORDS[2],
    "deep and long lines": NL.join(
        [
            b'{"type":"tool_use","x":'
            + b"[" * 5000
            + b"]" * 5000
            + b',"name":"Skill","input":{"skill":"deep"}}',
            b'{"type":"tool_use","x":'
            + b"[" * 50000
            + b"]" * 50000
            + b',"name":"Skill","input":{"skill":"too deep"}}',
            b'{"type":"tool_use","n":' + b"7" * 5000 + b',"name":"Skill","input":{"skill":"too long"}}',
            b'{"type":"tool_use","n":' + b"7" * 4000 + b',"name":"Skill","input":{"skill":"long"}}',
        ]
    ),
    "many lines": NL.join(
        RECORDS[i % len(RECORDS)] if i % 7 else b'{"type":"text","text":"' + b"x" * i + b'"}'
        for i in range(3000)
    ),
    # Not valid UTF-8 in the strict sense: the read of that file fails.
    "invalid utf-8": RECORDS[0] + NL + b"\xff\xfe" + NL + RECORDS[1],
    "encoded surrogate": RECORDS[0]
    + NL
    + b'{"type":"tool_use","name":"Skill","input":{"skill":"\xed\xa0\x80"}}',
    "overlong form": RECORDS[0] + NL + b"\xc0\xaf",
    "cut-off sequence": RECORDS[0] + NL + b"\xe2\x82",
}


def _outcome(adapter, commit, root):
    try:
        return attributes(adapter.get_telemetry_for_commit(commit, root))
    except Exception as error:  # the same failure on both paths counts as equal
        return type(error)


@pytest.mark.parametrize("layout", ["index 0", "index 0 with a good index 1"])
@pytest.mark.parametrize("name", list(TRANSCRIPTS))
def test_native_path_matches_forced_paths(entire, repo, name, layout):
    files = {"0/metadata.json": json.dumps(document()), "0/full.jsonl": TRANSCRIPTS[name]}
    if layout != "index 0":
        files["1/full.jsonl"] = _skill("from-one")
    repo.write_checkpoint(CHECKPOINT, files)
    commit = repo.commit_with_checkpoint(CHECKPOINT)

    class ReaderOverridden(entire.EntireAdapter):
        def _read_transcript_lines(self, checkpoint_id, repo_root):
            return super()._read_transcript_lines(checkpoint_id, repo_root)

    class ParserOverridden(entire.EntireAdapter):
        @staticmethod
        def _parse_transcript(lines):
            return entire.EntireAdapter._parse_transcript(lines)

    on_instance = entire.EntireAdapter()
    on_instance._read_transcript_lines = on_instance._read_transcript_lines

    native = _outcome(entire.EntireAdapter(), commit, repo.path)
    for forced in [ReaderOverridden(), ParserOverridden(), on_instance]:
        assert _outcome(forced, commit, repo.path) == native, type(forced).__name__

    # And the forced path agrees with the oracle on the lines the reader gives.
    lines = entire.EntireAdapter()._read_transcript_lines(CHECKPOINT, repo.path)
    if lines is not None and isinstance(native, dict):
        skills, usage = oracle_parse(lines)
        assert (native["skills_used"], native["tarnel_tool_usage"]) == (skills or None, usage)


@pytest.mark.parametrize("name", ["invalid utf-8", "encoded surrogate", "overlong form", "cut-off sequence"])
def test_undecodable_transcript_falls_back_to_the_next_index(adapter, repo, name):
    repo.write_checkpoint(
        CHECKPOINT,
        {
            "0/metadata.json": json.dumps(document()),
            "0/full.jsonl": TRANSCRIPTS[name],
            "1/full.jsonl": _skill("from-one"),
        },
    )
    record = adapter.get_telemetry_for_commit(repo.commit_with_checkpoint(CHECKPOINT), repo.path)
    assert record.skills_used == ["from-one"]

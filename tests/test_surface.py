"""The module as the host sees it: names, class, methods, docstrings and argument rules."""

import gc
import importlib
import importlib.util
import inspect
import json
import logging
import pathlib
import pydoc
import subprocess
import sys
import threading
import time
import typing
import weakref
from typing import Optional

import pytest

from tarnel_precommit.agents import base

MODULE = "tarnel_precommit.agents.entire"

# (name, kind, parameters, annotations in stored order)
METHODS = [
    ("is_available", "static", ["repo_root"], [("repo_root", "Path"), ("return", "bool")]),
    (
        "get_agent_session_id_for_commit",
        "instance",
        ["self", "commit_hash", "repo_root"],
        [("commit_hash", "str"), ("repo_root", "Path"), ("return", "Optional[str]")],
    ),
    (
        "get_telemetry_for_commit",
        "instance",
        ["self", "commit_hash", "repo_root"],
        [("commit_hash", "str"), ("repo_root", "Path"), ("return", "Optional[AgentTelemetry]")],
    ),
    (
        "_get_checkpoint_id",
        "instance",
        ["self", "commit_hash", "repo_root"],
        [("commit_hash", "str"), ("repo_root", "Path"), ("return", "Optional[str]")],
    ),
    (
        "_read_checkpoint_metadata",
        "instance",
        ["self", "checkpoint_id", "repo_root"],
        [("checkpoint_id", "str"), ("repo_root", "Path"), ("return", "Optional[dict]")],
    ),
    (
        "_read_transcript_lines",
        "instance",
        ["self", "checkpoint_id", "repo_root"],
        [("checkpoint_id", "str"), ("repo_root", "Path"), ("return", "Optional[list[str]]")],
    ),
    (
        "_parse_transcript",
        "static",
        ["lines"],
        [("lines", "list[str]"), ("return", "tuple[list[str], Optional[dict]]")],
    ),
]
FUNCTIONS = [
    ("_safe_float", "function", ["val"], [("val", "object"), ("return", "float")]),
    ("_safe_str", "function", ["val"], [("val", "object"), ("return", "Optional[str]")]),
]


def stored_doc(lines, indent=8):
    """A docstring as the compiler stores it for a body indented by `indent` spaces."""
    pad = " " * indent
    rest = "".join("\n" + (pad + line if line else "") for line in lines[1:])
    return lines[0] + rest + "\n" + pad if len(lines) > 1 else lines[0]


CLASS_DOC = [
    "Reads telemetry from Entire CLI's checkpoint branch.",
    "",
    "Entire stores per-commit checkpoint data on ``entire/checkpoints/v1``",
    "as sharded metadata.json files. This adapter reads that data via",
    "``git show`` \u2014 no Entire CLI binary needed at read time.",
]

METHOD_DOCS = {
    "is_available": ["Check if the Entire checkpoint branch exists in this repo."],
    "get_agent_session_id_for_commit": [
        "Return the coding agent's session id for *commit_hash*, or None.",
        "",
        "Reads ``session_id`` from Entire's per-session metadata. Note this",
        "is the *coding agent's* session id (e.g. Claude Code's UUID), NOT",
        "Entire's own ``checkpoint_id``. Entire is acting as a courier \u2014",
        "the value is the same one Claude Code, Codex, Aider, etc. report",
        "for their session.",
        "",
        "This is the canonical source for session id when Entire is",
        "installed. It works for every agent Entire supports, in contrast",
        "to the per-adapter ``get_session_id`` fallback which has subtle",
        "per-agent quirks (Codex's date-organized rollouts, Claude Code's",
        "per-project dirs, etc.).",
        "",
        "Returns None when only the aggregated root metadata is available",
        "(no per-session record) \u2014 the root never carries ``session_id``.",
    ],
    "get_telemetry_for_commit": ["Extract telemetry from the Entire checkpoint linked to a git commit."],
    "_get_checkpoint_id": ["Read Entire-Checkpoint trailer from commit message."],
    "_read_checkpoint_metadata": [
        "Read checkpoint metadata, preferring per-session over root.",
        "",
        "Real-world Entire checkpoints store per-session data at",
        "``<shard>/<rest>/0/metadata.json`` (with ``session_id``,",
        "``token_usage``, ``model``, etc.). Some older or alternate layouts",
        "used index 1. The aggregated root at ``<shard>/<rest>/metadata.json``",
        "is the last-resort fallback \u2014 it has the basic telemetry fields",
        "but never carries ``session_id``.",
        "",
        "We always try the per-session paths first because they yield richer",
        "data (session_id, turn_id) and are correct for every Entire layout",
        "we've seen in the wild.",
    ],
    "_read_transcript_lines": [
        "Read JSONL transcript lines from Entire checkpoint.",
        "",
        "Mirrors ``_read_checkpoint_metadata``'s path resolution: per-session",
        "transcripts live at ``<shard>/<rest>/0/full.jsonl`` in current Entire",
        "layouts; the index-1 path is a legacy fallback.",
    ],
    "_parse_transcript": [
        "Parse transcript lines for skill usage and tarnel tool usage.",
        "",
        "Returns ``(skills_used, tarnel_tool_usage)`` in a single pass.",
        "",
        "SECURITY: Only reads 'type' and 'name' fields, plus 'input.skill'",
        "or 'input.command' for Skill blocks and the subcommand (no flags)",
        "for Bash blocks. Never reads message content, tool arguments beyond",
        "those specific keys, or any other transcript data.",
    ],
}


def callable_of(entire, name):
    return getattr(entire.EntireAdapter, name, None) or getattr(entire, name)


# --- the module object -------------------------------------------------------------


def test_module_identity_and_docstring(entire):
    assert entire.__name__ == MODULE
    assert entire.__package__ == "tarnel_precommit.agents"
    assert entire.__doc__ == "EntireAdapter: reads normalized telemetry from Entire CLI's checkpoint data."
    assert sys.modules[MODULE] is entire
    assert importlib.import_module("tarnel_precommit.agents").entire is entire


def test_module_binds_its_names_in_order_after_the_dunders(entire):
    names = list(vars(entire))
    own = [
        "json",
        "logging",
        "subprocess",
        "Path",
        "Optional",
        "AgentTelemetry",
        "safe_int",
        "logger",
        "CHECKPOINT_BRANCH",
        "EntireAdapter",
        "_safe_float",
        "_safe_str",
    ]
    assert names[-len(own) :] == own
    assert all(n.startswith("__") and n.endswith("__") for n in names[: -len(own)])


def test_module_names_hold_the_host_objects(entire):
    assert entire.json is json
    assert entire.logging is logging
    assert entire.subprocess is subprocess
    assert entire.Path is pathlib.Path
    assert entire.Optional is typing.Optional
    assert entire.AgentTelemetry is base.AgentTelemetry
    assert entire.safe_int is base.safe_int
    assert entire.logger is logging.getLogger(MODULE)
    assert entire.CHECKPOINT_BRANCH == "entire/checkpoints/v1"
    assert type(entire.CHECKPOINT_BRANCH) is str


def import_anew():
    """What a new import of the module gives once sys.modules has lost it (put back after)."""
    saved = sys.modules.pop(MODULE)
    try:
        return importlib.import_module(MODULE)
    finally:
        sys.modules[MODULE] = saved


def test_import_again_returns_the_same_module_without_rerunning_the_body(entire, monkeypatch):
    # A rebinding that the body would undo if it ran a second time.
    monkeypatch.setattr(entire, "CHECKPOINT_BRANCH", "marker/branch")
    assert importlib.import_module(MODULE) is entire
    assert import_anew() is entire
    assert importlib.reload(entire) is entire
    assert entire.CHECKPOINT_BRANCH == "marker/branch"


def test_the_module_made_again_keeps_working(entire, repo):
    """Each way of making the module again hands back the one object, whose callables
    keep their state: before the exec step, after it, and after a new import."""
    repo.write_branch({"a.txt": "x"})
    made = importlib.util.module_from_spec(entire.__spec__)
    assert made is entire
    assert entire._safe_str(1) == "1"
    assert entire.EntireAdapter.is_available(repo.path) is True
    entire.__spec__.loader.exec_module(made)
    assert entire.EntireAdapter.is_available(repo.path) is True
    assert import_anew() is entire
    gc.collect()
    assert entire.EntireAdapter().get_telemetry_for_commit("HEAD", repo.path) is None
    assert entire.EntireAdapter.is_available(repo.path) is True


def test_a_call_waiting_on_git_keeps_its_state_while_the_module_is_made_again(
    entire, repo, fake_git, tmp_path
):
    """A thread waiting on git holds the module's state; making the module again meanwhile
    must neither move nor free that state under the call."""
    checkpoint = "ab12cd34ef56"
    repo.write_checkpoint(checkpoint, {"0/metadata.json": '{"session_id": "s-in-flight"}'})
    commit = repo.commit_with_checkpoint(checkpoint)
    started = tmp_path / "git-started"
    fake_git(f'touch {started}; sleep 0.3; exec "$REAL_GIT" "$@"')
    answers = []
    caller = threading.Thread(
        target=lambda: answers.append(
            entire.EntireAdapter().get_agent_session_id_for_commit(commit, repo.path)
        )
    )
    caller.start()
    deadline = time.monotonic() + 30
    while not started.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    made = importlib.util.module_from_spec(entire.__spec__)
    entire.__spec__.loader.exec_module(made)
    assert import_anew() is entire
    gc.collect()
    caller.join(60)
    assert answers == ["s-in-flight"]


SUBINTERPRETER_IMPORT = """
import _interpreters
import tarnel_precommit.agents.entire
for config in ("legacy", "isolated"):
    interp = _interpreters.create(config)
    failure = _interpreters.run_string(interp, "import tarnel_precommit.agents.entire")
    _interpreters.destroy(interp)
    print(config, failure and failure.type.__name__, failure and failure.msg, sep="|")
"""


def test_a_second_interpreter_cannot_load_the_module():
    done = subprocess.run(
        [sys.executable, "-P", "-c", SUBINTERPRETER_IMPORT], capture_output=True, text=True, check=True
    )
    lines = dict(line.split("|", 1) for line in done.stdout.splitlines())
    assert lines["legacy"] == (
        "ImportError|Interpreter change detected - this module can only be loaded into one interpreter per process."
    )
    assert lines["isolated"].startswith("ImportError|")


# --- the class ---------------------------------------------------------------------


def test_class_is_a_plain_type_with_its_namespace_in_order(entire):
    cls = entire.EntireAdapter
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__name__ == cls.__qualname__ == "EntireAdapter"
    assert cls.__module__ == MODULE
    assert cls.__doc__ == stored_doc(CLASS_DOC, indent=4)
    # What the standard type makes of the namespace the class is meant to have.
    reference = type(
        "EntireAdapter",
        (),
        {"__module__": MODULE, "__qualname__": "EntireAdapter", "__doc__": cls.__doc__}
        | {name: None for name, *_ in METHODS},
    )
    assert list(vars(cls)) == list(vars(reference))
    instance = cls()
    assert vars(instance) == {}


def test_static_methods_are_wrapped_and_need_no_instance(entire, repo):
    cls = entire.EntireAdapter
    for name, kind, *_ in METHODS:
        raw = vars(cls)[name]
        assert isinstance(raw, staticmethod) == (kind == "static"), name
        if kind == "static":
            assert raw.__func__ is getattr(cls, name)
            assert getattr(cls(), name) is getattr(cls, name)
    repo.write_branch({"a.txt": "x"})
    assert cls.is_available(repo.path) is True
    assert cls().is_available(repo.path) is True
    assert cls.is_available(repo_root=repo.path) is True
    assert cls._parse_transcript(lines=[]) == cls()._parse_transcript([])


def test_instance_methods_bind_like_python_functions(entire):
    cls = entire.EntireAdapter
    adapter = cls()
    func = vars(cls)["_get_checkpoint_id"]
    assert cls._get_checkpoint_id is func
    bound = adapter._get_checkpoint_id
    assert bound.__self__ is adapter
    assert bound.__func__ is func
    # Called through the class, the instance is the first positional argument.
    assert cls._get_checkpoint_id(adapter, "--all", None) is None
    assert bound("--all", None) is None


def test_callable_attributes_behave_like_a_python_functions(entire):
    func = entire._safe_str
    reference = weakref.ref(func)
    assert reference() is func
    saved = func.__doc__, func.__module__, func.__name__, dict(func.__annotations__)
    marker_doc, marker_module, value = ["doc"], ["module"], ["value"]
    try:
        func.extra = value
        assert func.__dict__ == {"extra": value}
        func.__doc__, func.__module__ = marker_doc, marker_module
        # The collector sees everything the function holds.
        held = gc.get_referents(func)
        for obj in (entire, marker_doc, marker_module, func.__annotations__, func.__name__):
            assert any(r is obj for r in held), obj
        assert any(r is value or (isinstance(r, dict) and r.get("extra") is value) for r in held)
        del func.__doc__, func.__module__
        assert func.__doc__ is None and func.__module__ is None
        with pytest.raises(TypeError, match="__name__ must be set to a string object"):
            func.__name__ = 3
        with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
            func.__annotations__ = None
        assert repr(func).startswith("<function _safe_str at 0x")
    finally:
        func.__doc__, func.__module__, func.__name__, func.__annotations__ = saved
        vars(func).clear()
    assert func("x") == "x"


@pytest.mark.parametrize("name, kind, params, annotations", METHODS + FUNCTIONS)
def test_callable_metadata(entire, name, kind, params, annotations):
    func = callable_of(entire, name)
    assert func.__name__ == name
    assert func.__qualname__ == (name if kind == "function" else f"EntireAdapter.{name}")
    assert func.__module__ == MODULE
    expected_doc = stored_doc(METHOD_DOCS[name]) if name in METHOD_DOCS else None
    assert func.__doc__ == expected_doc
    assert list(func.__annotations__.items()) == annotations
    assert func.__globals__ is vars(entire)

    sig = inspect.signature(func)
    assert list(sig.parameters) == params
    for param in sig.parameters.values():
        assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert param.default is inspect.Parameter.empty
    stored = dict(annotations)
    assert {p.name: p.annotation for p in sig.parameters.values() if p.name != "self"} == {
        k: v for k, v in stored.items() if k != "return"
    }
    assert sig.return_annotation == stored["return"]


def test_type_hints_resolve_through_the_module_globals(entire):
    cls = entire.EntireAdapter
    hints = typing.get_type_hints(cls.get_telemetry_for_commit)
    assert hints == {"commit_hash": str, "repo_root": pathlib.Path, "return": Optional[base.AgentTelemetry]}
    assert typing.get_type_hints(cls._parse_transcript) == {
        "lines": list[str],
        "return": tuple[list[str], Optional[dict]],
    }
    assert typing.get_type_hints(cls.is_available) == {"repo_root": pathlib.Path, "return": bool}
    assert typing.get_type_hints(entire._safe_str) == {"val": object, "return": Optional[str]}


def test_help_shows_each_signature_and_docstring(entire):
    module_help = pydoc.render_doc(entire, renderer=pydoc.plaintext)
    for name in ("is_available", "get_agent_session_id_for_commit", "get_telemetry_for_commit"):
        assert f"{name}{inspect.signature(callable_of(entire, name))}" in module_help, name
    assert (
        "get_agent_session_id_for_commit(self, commit_hash: 'str', repo_root: 'Path') -> 'Optional[str]'"
        in module_help
    )
    for name, _kind, _params, _ann in METHODS + FUNCTIONS:
        func = callable_of(entire, name)
        text = pydoc.render_doc(func, renderer=pydoc.plaintext)
        assert f"{name}{inspect.signature(func)}" in text, name
        if name in METHOD_DOCS:
            assert METHOD_DOCS[name][0] in text, name
    method_help = pydoc.render_doc(entire.EntireAdapter._read_checkpoint_metadata, renderer=pydoc.plaintext)
    assert (
        "_read_checkpoint_metadata(self, checkpoint_id: 'str', repo_root: 'Path') -> 'Optional[dict]'"
        in method_help
    )


# --- argument rules ----------------------------------------------------------------


class Text(str):
    pass


class Lines(list):
    pass


def arity(name, count, given):
    plural = "" if count == 1 else "s"
    return f"{name}() takes exactly {count} positional argument{plural} ({given} given)"


# (call(E, adapter, entire), exact message, exception carries the subclass note)
ARGUMENT_ERRORS = {
    "one short": (lambda E, a, m: a._get_checkpoint_id("x"), arity("_get_checkpoint_id", 3, 2), False),
    "one too many": (
        lambda E, a, m: a._get_checkpoint_id("x", None, None),
        arity("_get_checkpoint_id", 3, 4),
        False,
    ),
    "static none given": (lambda E, a, m: E.is_available(), arity("is_available", 1, 0), False),
    "static two given": (lambda E, a, m: a.is_available(1, 2), arity("is_available", 1, 2), False),
    "function none given": (lambda E, a, m: m._safe_str(), arity("_safe_str", 1, 0), False),
    "function two given": (lambda E, a, m: m._safe_float(1.0, 2.0), arity("_safe_float", 1, 2), False),
    "self missing by keyword call": (
        lambda E, a, m: E.get_telemetry_for_commit(commit_hash="x", repo_root=None),
        arity("get_telemetry_for_commit", 3, 0),
        False,
    ),
    "first after self missing": (
        lambda E, a, m: a.get_agent_session_id_for_commit(repo_root=None),
        arity("get_agent_session_id_for_commit", 3, 1),
        False,
    ),
    "last missing, other given twice": (
        lambda E, a, m: a._read_transcript_lines("ab", checkpoint_id="cd"),
        arity("_read_transcript_lines", 3, 2),
        False,
    ),
    "missing after a keyword-filled one": (
        lambda E, a, m: a._get_checkpoint_id(commit_hash="x"),
        arity("_get_checkpoint_id", 3, 2),
        False,
    ),
    "self by keyword, next missing": (
        lambda E, a, m: E._get_checkpoint_id(self=a, repo_root=None),
        arity("_get_checkpoint_id", 3, 1),
        False,
    ),
    "missing before unknown keyword": (
        lambda E, a, m: m._safe_float(vall=1),
        arity("_safe_float", 1, 0),
        False,
    ),
    "multiple values": (
        lambda E, a, m: a._read_checkpoint_metadata("ab", None, checkpoint_id="cd"),
        "_read_checkpoint_metadata() got multiple values for keyword argument 'checkpoint_id'",
        False,
    ),
    "multiple values for self": (
        lambda E, a, m: a._get_checkpoint_id(self=a, commit_hash="x", repo_root=None),
        "_get_checkpoint_id() got multiple values for keyword argument 'self'",
        False,
    ),
    "multiple values, function": (
        lambda E, a, m: m._safe_float(1, val=2),
        "_safe_float() got multiple values for keyword argument 'val'",
        False,
    ),
    "unexpected keyword": (
        lambda E, a, m: a._get_checkpoint_id("x", None, repo=None),
        "_get_checkpoint_id() got an unexpected keyword argument 'repo'",
        False,
    ),
    "unexpected keyword, static": (
        lambda E, a, m: E._parse_transcript([], line=[]),
        "_parse_transcript() got an unexpected keyword argument 'line'",
        False,
    ),
    # The host checks the keys of a dict call before the callable sees them, as it does
    # for Python functions: before anything else, a missing parameter included.
    "non-text keyword": (lambda E, a, m: m._safe_str("x", **{1: 2}), "keywords must be strings", False),
    "non-text keyword through the type's call": (
        lambda E, a, m: type(m._safe_str).__call__(m._safe_str, "x", **{1: 2}),
        "keywords must be strings",
        False,
    ),
    "non-text keyword before a missing parameter": (
        lambda E, a, m: E.is_available(**{1: 2}),
        "keywords must be strings",
        False,
    ),
    "non-text keyword beside the others": (
        lambda E, a, m: a._get_checkpoint_id("HEAD", **{"repo_root": None, 1: 2}),
        "keywords must be strings",
        False,
    ),
    "commit hash None": (
        lambda E, a, m: a.get_telemetry_for_commit(None, None),
        "Argument 'commit_hash' has incorrect type (expected str, got NoneType)",
        False,
    ),
    "commit hash subclass": (
        lambda E, a, m: a.get_telemetry_for_commit(Text("HEAD"), None),
        "Argument 'commit_hash' has incorrect type (expected str, got Text)",
        True,
    ),
    "commit hash bytes by keyword": (
        lambda E, a, m: a.get_agent_session_id_for_commit(repo_root=None, commit_hash=b"HEAD"),
        "Argument 'commit_hash' has incorrect type (expected str, got bytes)",
        False,
    ),
    "trailer lookup subclass": (
        lambda E, a, m: a._get_checkpoint_id(Text("HEAD"), None),
        "Argument 'commit_hash' has incorrect type (expected str, got Text)",
        True,
    ),
    "checkpoint id subclass": (
        lambda E, a, m: a._read_checkpoint_metadata(Text("abcdef"), None),
        "Argument 'checkpoint_id' has incorrect type (expected str, got Text)",
        True,
    ),
    "checkpoint id int": (
        lambda E, a, m: a._read_transcript_lines(12, None),
        "Argument 'checkpoint_id' has incorrect type (expected str, got int)",
        False,
    ),
    "lines tuple": (
        lambda E, a, m: E._parse_transcript(()),
        "Argument 'lines' has incorrect type (expected list, got tuple)",
        False,
    ),
    "lines subclass": (
        lambda E, a, m: a._parse_transcript(Lines()),
        "Argument 'lines' has incorrect type (expected list, got Lines)",
        True,
    ),
}


@pytest.mark.parametrize("call, message, noted", ARGUMENT_ERRORS.values(), ids=ARGUMENT_ERRORS.keys())
def test_argument_errors(entire, adapter, recorded_git, call, message, noted):
    with pytest.raises(TypeError) as info:
        call(entire.EntireAdapter, adapter, entire)
    assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    if noted:
        assert len(notes) == 1 and "subclass" in notes[0].lower()
    else:
        assert notes == []
    assert recorded_git() == []


def test_keywords_in_either_order(adapter, repo):
    commit = repo.commit_with_checkpoint("abcdef012345")
    assert adapter._get_checkpoint_id(repo_root=repo.path, commit_hash=commit) == "abcdef012345"
    assert adapter._get_checkpoint_id(commit_hash=commit, repo_root=repo.path) == "abcdef012345"
    assert adapter._get_checkpoint_id(commit, repo_root=repo.path) == "abcdef012345"

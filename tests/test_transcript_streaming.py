"""The transcript read while git still writes it: a fake git hands over the index-0
transcript in pieces with pauses between them, so that every boundary below falls
between two reads. The native path must answer exactly as the path a subclass forces
(whole output, then `_read_transcript_lines` and `_parse_transcript`), and as the rules
say."""

from __future__ import annotations

import dataclasses
import json
import sys

import pytest

from oracle import parse_transcript as oracle_parse

CHECKPOINT = "5ca1ab1e0042"
DOCUMENT = {
    "cli_version": "0.5.0",
    "model": "m",
    "session_id": "s",
    "token_usage": {"input_tokens": 10, "output_tokens": 5, "api_call_count": 1},
}
NEL, IDEOGRAPHIC_SPACE = "\u0085".encode(), "\u3000".encode()


def skill(name: str) -> bytes:
    return json.dumps(
        {"type": "tool_use", "name": "Skill", "input": {"skill": name}}, ensure_ascii=False
    ).encode()


def long_number(digits: int, name: str) -> bytes:
    """A record the native scanner leaves to the host decoder (a long integer literal); past
    the host's digit limit the decoder refuses it."""
    return (
        b'{"type":"tool_use","n":'
        + b"7" * digits
        + b',"name":"Skill","input":{"skill":"'
        + name.encode()
        + b'"}}'
    )


# name -> (pieces of the index-0 transcript, exit status of that git show)
CASES = {
    "record split inside a key, a string and a character": (
        [
            b'{"type":"tool_use","na',
            b'me":"Skill","input":{"skill":"caf\xc3',
            b'\xa9"}}\n{"type":"tool_',
            b'use","name":"mcp__tarnel__drift"}\n',
            b'{"type":"tool_use","name":"Bash","input":{"command":"tarnel che',
            b'ck --all"}}',
        ],
        0,
    ),
    "cr at the end of pieces": (
        [skill("a") + b"\r", b"\n" + skill("b") + b"\r", skill("c") + b"\r", b"\r\n"],
        0,
    ),
    "host whitespace at both ends, split": (
        [
            b"\x1c" + NEL[:1],
            NEL[1:] + b" " + skill("first"),
            b"\n" + skill("last") + NEL,
            b"\x1f\n\n",
            IDEOGRAPHIC_SPACE,
        ],
        0,
    ),
    "host whitespace after inner lines stays": (
        [skill("inner") + b"\x1c\n", skill("kept") + b"\n" + skill("also inner") + NEL, b"\n" + skill("end")],
        0,
    ),
    "whitespace-only last lines": (
        [
            skill("a") + b"\n",
            skill("last") + b"\x1c",
            b"\n \x1c\n",
            b"\t" + IDEOGRAPHIC_SPACE[:2],
            IDEOGRAPHIC_SPACE[2:],
        ],
        0,
    ),
    "host-decoded lines keep their place": (
        [
            skill("one") + b"\n" + long_number(4000, "hosted")[:2000],
            long_number(4000, "hosted")[2000:] + b"\n",
            long_number(5000, "refused") + b"\n" + skill("one") + b"\n",
            skill("two"),
        ],
        0,
    ),
    # The scan holds a window of the output: a line longer than the window grows it for that
    # line, and many windows' worth of lines pass through one.
    "a line longer than the window": (
        [
            skill("before")
            + b"\n"
            + b'{"type":"tool_use","name":"Skill","input":{"skill":"long-'
            + b"x" * 1_500_000,
            b"y" * 1_500_000 + b'"}}\n' + NEL + b"\n",
            skill("after") + NEL,
        ],
        0,
    ),
    "many windows of lines": (
        [
            b"\n".join(skill(f"s{i % 700}") for i in range(40_000)),
            b"\r\n" + b"\r\n".join(skill(f"t{i % 300}") for i in range(40_000)),
        ],
        0,
    ),
    "empty output": ([], 0),
    "only whitespace": ([b" \r", b"\n\x0b" + NEL, b"\r"], 0),
    # What was found before the bad byte must not count, nor leak into index 1's answer.
    "invalid utf-8 late": (
        [skill("tarnel-a") + b"\n", b'{"type":"tool_use","name":"mcp__tarnel__x"}\n', b"\xff" + skill("c")],
        0,
    ),
    "cut-off sequence at the end": ([skill("a") + b"\n", skill("b") + b"\xe2\x82"], 0),
    "non-zero exit after output": ([skill("a") + b"\n", skill("b")], 1),
    "killed after output": ([skill("a") + b"\n", skill("b")], -9),
}


@pytest.fixture
def chunked_git(tmp_path, fake_git):
    """Makes `git show` of the index-0 transcript write `pieces` with pauses and end with
    `status` (negative: killed by that signal); every other git call runs the real git."""

    def install(pieces: list[bytes], status: int) -> None:
        writer = tmp_path / "writer.py"
        writer.write_text(
            "import os, signal, sys, time\n"
            f"for piece in {pieces!r}:\n"
            "    view = memoryview(piece)\n"
            "    while view:\n"
            "        view = view[os.write(1, view):]\n"
            "    time.sleep(0.04)\n"
            f"status = {status}\n"
            "if status < 0:\n"
            "    os.kill(os.getpid(), -status)\n"
            "sys.exit(status)\n"
        )
        fake_git(
            f'if [ "$1" = show ] && [[ "$2" == *"{CHECKPOINT[2:]}/0/full.jsonl" ]]; then\n'
            f"  exec {sys.executable} {writer}\n"
            "fi\n"
            'exec "$REAL_GIT" "$@"'
        )

    return install


def outcome(adapter, commit, root):
    record = adapter.get_telemetry_for_commit(commit, root)
    return {f.name: getattr(record, f.name) for f in dataclasses.fields(record)}


@pytest.mark.parametrize("with_index_one", [False, True], ids=["index 0 only", "index 1 too"])
@pytest.mark.parametrize("name", list(CASES))
def test_streamed_read_matches_the_whole_read(entire, repo, chunked_git, name, with_index_one):
    pieces, status = CASES[name]
    files = {"0/metadata.json": json.dumps(DOCUMENT), "0/full.jsonl": b"(replaced by the fake git)"}
    if with_index_one:
        files["1/full.jsonl"] = skill("from index 1")
    repo.write_checkpoint(CHECKPOINT, files)
    commit = repo.commit_with_checkpoint(CHECKPOINT)
    chunked_git(pieces, status)

    class WholeRead(entire.EntireAdapter):
        @staticmethod
        def _parse_transcript(lines):
            return entire.EntireAdapter._parse_transcript(lines)

    native = outcome(entire.EntireAdapter(), commit, repo.path)
    assert native == outcome(WholeRead(), commit, repo.path)

    # And the rules on the lines of the whole read, decoded by the plain oracle.
    data = b"".join(pieces)
    try:
        lines = data.decode("utf-8").replace("\r\n", "\n").replace("\r", "\n").strip().split("\n")
    except UnicodeDecodeError:
        lines = None
    if status != 0 or lines is None:
        lines = [skill("from index 1").decode()] if with_index_one else None
    skills, usage = oracle_parse(lines) if lines is not None else ([], None)
    assert (native["skills_used"], native["tarnel_tool_usage"]) == (skills or None, usage)

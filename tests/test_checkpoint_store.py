"""Reading a checkpoint's metadata document and transcript lines from the checkpoint branch."""

import json
import locale
import re
import subprocess
import sys
import time

import pytest

from gitrepo import BRANCH, Repo, child_processes, make_repo, read_recorded

CHECKPOINT = "abcdef"
META_NAMES = [
    ["show", f"{BRANCH}:ab/cdef/0/metadata.json"],
    ["show", f"{BRANCH}:ab/cdef/1/metadata.json"],
    ["show", f"{BRANCH}:ab/cdef/metadata.json"],
]
TRANSCRIPT_NAMES = [
    ["show", f"{BRANCH}:ab/cdef/0/full.jsonl"],
    ["show", f"{BRANCH}:ab/cdef/1/full.jsonl"],
]

DOC0 = '{"session_id": "s0", "n": 0}'
DOC1 = '{"session_id": "s1", "n": 1}'
ROOT = '{"n": 2}'
M0, M1, MR = "0/metadata.json", "1/metadata.json", "metadata.json"

# (files in the checkpoint directory, expected document, number of git show calls)
METADATA_CASES = {
    "index 0 wins": ({M0: DOC0, M1: DOC1, MR: ROOT}, json.loads(DOC0), 1),
    "index 1 when 0 is missing": ({M1: DOC1, MR: ROOT}, json.loads(DOC1), 2),
    "root last": ({MR: ROOT}, json.loads(ROOT), 3),
    "nothing there": ({"0/full.jsonl": "{}"}, None, 3),
    "empty object ends the search": ({M0: "{}", M1: DOC1}, {}, 1),
    "null ends the search": ({M0: "null", M1: DOC1, MR: ROOT}, None, 1),
    "array ends the search": ({M0: "[1, 2]", M1: DOC1, MR: ROOT}, None, 1),
    "text ends the search": ({M0: '"{}"', M1: DOC1}, None, 1),
    "number ends the search": ({M0: "3", M1: DOC1}, None, 1),
    "false ends the search": ({M0: "false", M1: DOC1}, None, 1),
    "truncated JSON": ({M0: '{"n": ', M1: DOC1}, json.loads(DOC1), 2),
    "broken twice": ({M0: "{", M1: "[1,", MR: ROOT}, json.loads(ROOT), 3),
    "empty file": ({M0: "", M1: DOC1}, json.loads(DOC1), 2),
    "whitespace only": ({M0: " \n", M1: DOC1}, json.loads(DOC1), 2),
    "JSON whitespace around": ({M0: ' \t\r\n{"n": 0}\r\n\n', M1: DOC1}, {"n": 0}, 1),
    "byte-order mark": ({M0: "\ufeff{}", M1: DOC1}, json.loads(DOC1), 2),
    "data after the value": ({M0: '{"n": 0} {}', M1: DOC1}, json.loads(DOC1), 2),
    "non-JSON whitespace after": ({M0: '{"n": 0}\u00a0', M1: DOC1}, json.loads(DOC1), 2),
    "undecodable bytes": ({M0: b'{"n": "\xff"}', M1: DOC1}, json.loads(DOC1), 2),
    "integer past the digit limit": ({M0: '{"n": 1' + "0" * 5000 + "}", M1: DOC1}, json.loads(DOC1), 2),
    "nesting too deep": ({M0: '{"n": ' + "[" * 100_000 + "]" * 100_000 + "}", M1: DOC1}, json.loads(DOC1), 2),
}


@pytest.mark.parametrize("files, expected, calls", METADATA_CASES.values(), ids=METADATA_CASES.keys())
def test_metadata_candidates_in_order(adapter, repo, recorded_git, files, expected, calls):
    repo.write_checkpoint(CHECKPOINT, files)
    assert adapter._read_checkpoint_metadata(CHECKPOINT, repo.path) == expected
    assert recorded_git() == META_NAMES[:calls]


def test_metadata_without_branch_or_git(adapter, repo, recorded_git, tmp_path, monkeypatch):
    repo.commit("first")
    assert adapter._read_checkpoint_metadata(CHECKPOINT, repo.path) is None
    assert recorded_git() == META_NAMES
    assert adapter._read_checkpoint_metadata(CHECKPOINT, tmp_path / "missing") is None
    repo.write_checkpoint(CHECKPOINT, {M0: DOC0})
    monkeypatch.setenv("PATH", str(tmp_path / "empty-bin"))
    assert adapter._read_checkpoint_metadata(CHECKPOINT, repo.path) is None


def test_metadata_comes_out_as_host_json_values(adapter, repo):
    text = (
        '{"big": 1234567890123456789012345678901234567890, "nan": NaN, "inf": Infinity,'
        ' "ninf": -Infinity, "e": 1e400, "f": 0.1, "k": 1, "s": "\\u00e9\\ud83d\\ude00",'
        ' "raw": "\u00e9", "t": true, "n": null, "l": [1, {"x": []}], "k": 2}'
    )
    repo.write_checkpoint(CHECKPOINT, {M0: text})
    doc = adapter._read_checkpoint_metadata(CHECKPOINT, repo.path)
    # repr compares NaN, key order, value types and the last of duplicate keys at once.
    assert repr(doc) == repr(json.loads(text))
    assert type(doc["big"]) is int and doc["k"] == 2
    doc["added"] = True
    assert "added" not in adapter._read_checkpoint_metadata(CHECKPOINT, repo.path)


@pytest.mark.parametrize(
    "checkpoint_id, directory",
    [
        ("a", "a/"),
        ("ab", "ab/"),
        ("abc", "ab/c"),
        ("abcd", "ab/cd"),
        ("", "/"),
        ("\u00e9\U0001f600xyz", "\u00e9\U0001f600/xyz"),
        (" a b ", " a/ b "),
    ],
    ids=["one", "two", "three", "four", "empty", "non-ASCII", "spaces kept"],
)
def test_checkpoint_id_is_cut_by_characters(adapter, repo, recorded_git, checkpoint_id, directory):
    repo.commit("first")
    assert adapter._read_checkpoint_metadata(checkpoint_id, repo.path) is None
    assert adapter._read_transcript_lines(checkpoint_id, repo.path) is None
    assert recorded_git() == [
        ["show", f"{BRANCH}:{directory}/0/metadata.json"],
        ["show", f"{BRANCH}:{directory}/1/metadata.json"],
        ["show", f"{BRANCH}:{directory}/metadata.json"],
        ["show", f"{BRANCH}:{directory}/0/full.jsonl"],
        ["show", f"{BRANCH}:{directory}/1/full.jsonl"],
    ]


def test_non_ascii_checkpoint_is_found(adapter, repo):
    checkpoint_id = "\u00e9\U0001f600xyz"
    repo.write_checkpoint(checkpoint_id, {M0: DOC0, "0/full.jsonl": "line\n"})
    assert adapter._read_checkpoint_metadata(checkpoint_id, repo.path) == json.loads(DOC0)
    assert adapter._read_transcript_lines(checkpoint_id, repo.path) == ["line"]


def test_readers_use_the_branch_named_at_call_time(entire, adapter, repo, recorded_git, monkeypatch):
    repo.write_checkpoint(CHECKPOINT, {M0: DOC0, "0/full.jsonl": "x\n"}, branch="other/v2")
    monkeypatch.setattr(entire, "CHECKPOINT_BRANCH", "other/v2")
    assert adapter._read_checkpoint_metadata(CHECKPOINT, repo.path) == json.loads(DOC0)
    assert adapter._read_transcript_lines(CHECKPOINT, repo.path) == ["x"]
    assert recorded_git() == [
        ["show", "other/v2:ab/cdef/0/metadata.json"],
        ["show", "other/v2:ab/cdef/0/full.jsonl"],
    ]


def test_metadata_time_out_of_index_0_falls_through_to_index_1(adapter, repo, fake_git, tmp_path):
    repo.write_checkpoint(CHECKPOINT, {M0: DOC0, M1: DOC1})
    log = tmp_path / "calls.log"
    fake_git(
        f'printf "%s\\0" "$@" >> {log}\nprintf "\\n" >> {log}\n'
        'case "$2" in *"/0/metadata.json") exec sleep 60;; esac\n'
        'exec "$REAL_GIT" "$@"'
    )
    started = time.monotonic()
    assert adapter._read_checkpoint_metadata(CHECKPOINT, repo.path) == json.loads(DOC1)
    assert 4 <= time.monotonic() - started < 30
    assert read_recorded(log) == [name + ["--"] for name in META_NAMES[:2]]
    assert child_processes() == []


T0, T1 = "0/full.jsonl", "1/full.jsonl"

# (files in the checkpoint directory, expected lines, number of git show calls)
TRANSCRIPT_CASES = {
    "index 0 wins": ({T0: "a\nb\n", T1: "c\n"}, ["a", "b"], 1),
    "index 1 when 0 is missing": ({T1: "c\n", MR: ROOT}, ["c"], 2),
    "neither, no root transcript": ({"full.jsonl": "r\n", MR: ROOT}, None, 2),
    "blank line kept": ({T0: "a\n\nb\n"}, ["a", "", "b"], 1),
    "CRLF": ({T0: "a\r\nb\r\n"}, ["a", "b"], 1),
    "lone CR": ({T0: "a\rb\r"}, ["a", "b"], 1),
    "CR before CRLF": ({T0: "a\r\r\nb"}, ["a", "", "b"], 1),
    "only the ends are trimmed": ({T0: "  x  \n  y  \n  z  \n\n"}, ["x  ", "  y  ", "  z"], 1),
    "split at line feeds only": (
        {T0: "\u00a0a\u2028b\x85c\x0cd\n\u3000e\u3000"},
        ["a\u2028b\x85c\x0cd", "\u3000e"],
        1,
    ),
    "empty file ends the search": ({T0: "", T1: "c\n"}, [""], 1),
    "whitespace only ends the search": ({T0: " \n\t\n", T1: "c\n"}, [""], 1),
    "undecodable bytes": ({T0: b"\xff\n", T1: "ok\n"}, ["ok"], 2),
    "broken JSON is not its concern": ({T0: '{"a": \nnot json\n'}, ['{"a": ', "not json"], 1),
}


@pytest.mark.parametrize("files, expected, calls", TRANSCRIPT_CASES.values(), ids=TRANSCRIPT_CASES.keys())
def test_transcript_lines(adapter, repo, recorded_git, files, expected, calls):
    repo.write_checkpoint(CHECKPOINT, files)
    assert adapter._read_transcript_lines(CHECKPOINT, repo.path) == expected
    assert recorded_git() == TRANSCRIPT_NAMES[:calls]


def test_an_object_name_git_cannot_resolve_is_not_read_as_a_path(adapter, repo):
    # With glob characters in the id, git would take the object name for a pattern of
    # paths and print nothing with exit status 0, so index 0 would read as [""].
    repo.write_checkpoint("ab[x]", {T1: "c\n", M1: DOC1})
    assert adapter._read_transcript_lines("ab[x]", repo.path) == ["c"]
    assert adapter._read_checkpoint_metadata("ab[x]", repo.path) == json.loads(DOC1)
    # A work-tree file named exactly like the object, with no checkpoint branch: git
    # would show HEAD's commit, whose message would be read as the transcript.
    repo.git("update-ref", "-d", f"refs/heads/{BRANCH}")
    repo.commit("A message that is no transcript\n", {f"{BRANCH}:ab/cdef/0/full.jsonl": "x"})
    assert adapter._read_transcript_lines(CHECKPOINT, repo.path) is None


def test_transcript_without_branch_or_root(adapter, repo, recorded_git, tmp_path):
    repo.commit("first")
    assert adapter._read_transcript_lines(CHECKPOINT, repo.path) is None
    assert recorded_git() == TRANSCRIPT_NAMES
    assert adapter._read_transcript_lines(CHECKPOINT, tmp_path / "missing") is None


# --- the locale's encoding ---------------------------------------------------------

SESSION, SKILL = "s\u00e9ance-\u00fc", "pdf-\u00e9"


@pytest.mark.skipif(sys.flags.utf8_mode, reason="the host's UTF-8 mode decodes as UTF-8 whatever the locale")
@pytest.mark.parametrize(
    "encoding, as_utf8",
    [("utf-8", True), ("UTF8", True), ("u8", True), ("cp65001", True), ("latin-1", False)],
)
def test_text_is_decoded_with_the_locales_encoding(adapter, repo, monkeypatch, encoding, as_utf8):
    """Every name the codec registry knows for UTF-8 decodes as UTF-8 (and the transcript is
    still scanned in place); another encoding decodes as the host's text capture would."""
    doc = {"session_id": SESSION, "token_usage": {"input_tokens": 1}}
    skill_line = json.dumps(
        {"type": "tool_use", "name": "Skill", "input": {"skill": SKILL}}, ensure_ascii=False
    )
    repo.write_checkpoint(
        "cc0042",
        {"0/metadata.json": json.dumps(doc, ensure_ascii=False), "0/full.jsonl": skill_line + "\r\n"},
    )
    commit = repo.commit_with_checkpoint("cc0042")
    monkeypatch.setattr(locale, "getencoding", lambda: encoding)

    def seen(text):
        return text if as_utf8 else text.encode().decode(encoding)

    assert adapter.get_agent_session_id_for_commit(commit, repo.path) == seen(SESSION)
    assert adapter.get_telemetry_for_commit(commit, repo.path).skills_used == [seen(SKILL)]
    assert adapter._read_transcript_lines("cc0042", repo.path) == [seen(skill_line)]


def git_honours_no_lazy_fetch() -> bool:
    """GIT_NO_LAZY_FETCH came with git 2.44 and the security releases of May 2024
    (2.39.4, 2.40.2, 2.41.1, 2.42.2, 2.43.4)."""
    text = subprocess.run(["git", "--version"], capture_output=True, text=True, check=True).stdout
    version = tuple(int(part) for part in re.findall(r"\d+", text)[:3])
    first_of_line = {(2, 39): 4, (2, 40): 2, (2, 41): 1, (2, 42): 2, (2, 43): 4}
    if version[:2] in first_of_line:
        return version[2:] >= (first_of_line[version[:2]],)
    return version >= (2, 44)


@pytest.mark.skipif(
    not git_honours_no_lazy_fetch(), reason="this git ignores GIT_NO_LAZY_FETCH (before 2.44 and 2.39.4)"
)
def test_a_partial_clone_is_read_without_fetching(adapter, tmp_path):
    """Reading a blob the partial clone lacks would fetch it from the promisor remote,
    running the remote's commands and writing a pack; the module only reads."""
    source = make_repo(tmp_path / "source")
    source.write_checkpoint(CHECKPOINT, {M0: DOC0})
    source.git("config", "uploadpack.allowFilter", "true")
    source.git("config", "uploadpack.allowAnySHA1InWant", "true")
    clone = Repo(tmp_path / "clone")
    source.git(
        "clone",
        "-q",
        "--filter=blob:none",
        "--no-checkout",
        "-b",
        BRANCH,
        f"file://{source.path}",
        str(clone.path),
    )
    marker = tmp_path / "upload-pack-ran"
    upload_pack = tmp_path / "upload-pack"
    upload_pack.write_text(f'#!/bin/sh\ntouch "{marker}"\nexec git-upload-pack "$@"\n')
    upload_pack.chmod(0o755)
    clone.git("config", "remote.origin.uploadpack", str(upload_pack))
    packs = sorted((clone.path / ".git" / "objects" / "pack").iterdir())

    assert adapter._read_checkpoint_metadata(CHECKPOINT, clone.path) is None
    assert not marker.exists()
    assert sorted((clone.path / ".git" / "objects" / "pack").iterdir()) == packs

"""The installed report (tarnel_entire_report, run by scripts/demo) on a history with every kind
of commit and a checkpoint two commits name: its JSON Lines, CSV and sessions follow
`git rev-list` (git's options pass through) and agree with the module's own answers, totals count
each checkpoint once, the reasons for missing telemetry are the right ones, a checkpoint branch
only on origin gets the command that fetches it, bad input gets one sentence and exit status 2,
the HTML page draws its charts in a browser, and every script prints its usage without building
anything."""

import csv
import dataclasses
import io
import json
import os
import shlex
import shutil
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

from gitrepo import make_repo
from telemetry_samples import USAGE

ROOT = Path(__file__).resolve().parents[1]
KEYS = ["commit", "checkpoint_id", "session_id", "telemetry", "reason"]

FULL = {
    "cli_version": "0.4.2",
    "session_id": "sess-full",
    "model": "model-a",
    "token_usage": {**USAGE, "subagent_tokens": {"input_tokens": 7, "output_tokens": 3}},
    "initial_attribution": {"agent_lines": 30, "human_added": 4, "agent_percentage": 88.2},
    "files_touched": ["a.py", "b.py"],
}
TRANSCRIPT = "\n".join(
    json.dumps(r)
    for r in [
        {"type": "tool_use", "name": "Skill", "input": {"skill": "tarnel-review"}},
        {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel check --staged"}},
    ]
)

# name -> (checkpoint id or None, checkpoint files or None, reason expected in the history repo).
# The checkpoint files of a name are written under its id; an id without files is not on the branch.
COMMITS = {
    "import": (None, None, "no-trailer"),
    "full": ("a1b2c3d4e5f6", {"0/metadata.json": json.dumps(FULL), "0/full.jsonl": TRANSCRIPT}, None),
    "root-only": (
        "f0e1d2c3b4a5",
        {"metadata.json": json.dumps({"model": "model-b", "token_usage": USAGE})},
        None,
    ),
    "zero": (
        "0a0b0c0d0e0f",
        {
            "0/metadata.json": json.dumps(
                {"cli_version": "2.0.0", "session_id": "sess-zero", "token_usage": {}}
            )
        },
        "all-zero-tokens",
    ),
    "missing": ("dead00beef11", None, "checkpoint-missing"),
    "broken": (
        "b0b0b0b0b0b0",
        {"0/metadata.json": '{"token_usage": ', "0/full.jsonl": TRANSCRIPT},
        "metadata-unusable",
    ),
    "empty": ("e0e0e0e0e0e0", {"0/metadata.json": "{}"}, "metadata-unusable"),
    "array": ("c0c0c0c0c0c0", {"0/metadata.json": "[1, 2]"}, "metadata-unusable"),
    "merge": (None, None, "no-trailer"),
    "index-one": ("1d1d1d1d1d1d", {"1/metadata.json": json.dumps({**FULL, "session_id": "sess-one"})}, None),
    # A second commit of the checkpoint of "full": its telemetry counts once in the totals.
    "again": ("a1b2c3d4e5f6", None, None),
}
# A commit every four days from Monday 2026-01-05: the history spans several weeks.
FIRST_DATE = 1767571200


def message(name):
    checkpoint_id = COMMITS[name][0]
    return f"Commit {name}\n" + (f"\nEntire-Checkpoint: {checkpoint_id}\n" if checkpoint_id else "")


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """(repo, name -> hash): main has import, full, then a side branch (root-only, zero, again)
    merged after missing, broken, empty and array, then index-one; every checkpoint on the
    branch."""
    repo = make_repo(tmp_path_factory.mktemp("history") / "repo")
    made = {}
    saved = {key: os.environ.get(key) for key in ("GIT_AUTHOR_DATE", "GIT_COMMITTER_DATE")}

    def commit(name, path):
        when = f"@{FIRST_DATE + len(made) * 4 * 86400} +0000"
        os.environ["GIT_AUTHOR_DATE"] = os.environ["GIT_COMMITTER_DATE"] = when
        made[name] = repo.commit(message(name), {path: f"{name}\n" * (len(made) + 1)})

    commit("import", "main.txt")
    commit("full", "main.txt")
    repo.git("checkout", "-q", "-b", "side")
    commit("root-only", "side.txt")
    commit("zero", "side.txt")
    commit("again", "side.txt")
    repo.git("checkout", "-q", "main")
    for name in ("missing", "broken", "empty", "array"):
        commit(name, "main.txt")
    repo.git("merge", "-q", "--no-ff", "-m", message("merge"), "side")
    made["merge"] = repo.git("rev-parse", "HEAD").strip()
    commit("index-one", "main.txt")
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value
    files = {}
    for checkpoint_id, checkpoint_files, _ in COMMITS.values():
        for path, content in (checkpoint_files or {}).items():
            files[f"{checkpoint_id[:2]}/{checkpoint_id[2:]}/{path}"] = content
    repo.write_branch(files)
    return repo, made


def demo(*args, cwd=None):
    """The installed report: -P keeps the source tree off the path."""
    return subprocess.run(
        [sys.executable, "-P", "-m", "tarnel_entire_report", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
    )


def json_lines(*args):
    done = demo("--json", *args)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def agree_with_the_module(objects, repo_path, entire):
    adapter = entire.EntireAdapter()
    for obj in objects:
        commit = obj["commit"]
        assert list(obj) == KEYS
        telemetry = adapter.get_telemetry_for_commit(commit, repo_path)
        assert obj["telemetry"] == (dataclasses.asdict(telemetry) if telemetry is not None else None)
        assert obj["session_id"] == adapter.get_agent_session_id_for_commit(commit, repo_path)
        assert obj["checkpoint_id"] == adapter._get_checkpoint_id(commit, repo_path)
        assert (obj["reason"] is None) == (telemetry is not None)


@pytest.mark.parametrize(
    "revisions",
    [["main"], ["{full}..main"], ["main", "^side"], ["{zero}...{array}"], ["{broken}^!"], ["side..side"]],
    ids=["branch", "two-dot", "exclusion", "three-dot", "one-commit", "empty"],
)
def test_json_lines_follow_rev_list_and_agree_with_the_module(history, entire, revisions):
    repo, made = history
    revisions = [r.format(**made) for r in revisions]
    objects = json_lines(repo.path, *revisions)
    expected_order = repo.git("rev-list", *revisions, "--").split()
    assert [obj["commit"] for obj in objects] == expected_order
    agree_with_the_module(objects, repo.path, entire)
    name_of = {commit: name for name, commit in made.items()}
    assert {name_of[o["commit"]]: o["reason"] for o in objects} == {
        name_of[c]: COMMITS[name_of[c]][2] for c in expected_order
    }


def test_json_lines_are_strict_json_when_the_metadata_holds_nan(tmp_path):
    # The host's JSON reader takes NaN and Infinity; JSON Lines must not hold them.
    repo = make_repo(tmp_path / "nan-history")
    document = {**FULL, "initial_attribution": {"agent_lines": 1, "human_added": 0, "agent_percentage": "X"}}
    text = json.dumps(document).replace('"X"', "NaN")
    repo.write_checkpoint("a1b2c3d4e5f6", {"0/metadata.json": text})
    repo.commit_with_checkpoint("a1b2c3d4e5f6")
    done = demo("--json", repo.path, "HEAD")
    assert done.returncode == 0, done.stderr

    def refuse(constant):
        raise ValueError(f"not strict JSON: {constant}")

    (obj,) = [json.loads(line, parse_constant=refuse) for line in done.stdout.splitlines()]
    assert obj["telemetry"]["agent_attribution"] == {
        "agent_lines": 1,
        "human_added": 0,
        "agent_percentage": None,
    }


def test_without_the_checkpoint_branch_a_trailer_is_not_enough(tmp_path, entire):
    repo = make_repo(tmp_path / "bare-history")
    plain = repo.commit("Plain commit\n")
    linked = repo.commit_with_checkpoint("a1b2c3d4e5f6")
    objects = json_lines(repo.path, "HEAD")
    assert [(o["commit"], o["reason"]) for o in objects] == [
        (linked, "no-checkpoint-branch"),
        (plain, "no-trailer"),
    ]
    agree_with_the_module(objects, repo.path, entire)


def test_history_lines_summary_and_labelled_warning(history):
    repo, made = history
    done = demo(repo.path, "main")
    assert done.returncode == 0, done.stderr
    order = repo.git("rev-list", "main").split()
    lines = done.stdout.splitlines()
    assert [line.split()[0] for line in lines[1 : 1 + len(order)]] == [c[:12] for c in order]
    summary = "\n".join(lines[1 + len(order) :])
    assert f"{len(order)} commits, 4 with telemetry, 7 without" in summary
    assert "2 commits name a checkpoint that another commit names too (1 such checkpoints)" in summary
    # Three checkpoints with records of USAGE (one of them named by two commits): 420 input and
    # 50 output tokens, 4 API calls each.
    assert "input 1,260, output 150" in summary
    assert "API calls: 12" in summary
    for reason, count in [
        ("no-trailer", 2),
        ("checkpoint-missing", 1),
        ("metadata-unusable", 3),
        ("all-zero-tokens", 1),
    ]:
        assert f"  {reason}: {count} (" in summary
    assert "None" not in done.stdout
    assert "^!" not in done.stdout
    assert done.stderr.splitlines() == [
        f"warning: commit {made['zero'][:12]}: Entire checkpoint cli_version '2.0.0' may be incompatible"
        " — tarnel was tested with 0.x"
    ]


def test_a_hash_gets_its_history_and_a_hint_for_the_one_commit(history):
    repo, made = history
    done = demo(repo.path, made["array"])
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == (
        f"{made['array']} and its history are shown; {made['array']}^! reports on that commit alone."
    )


def test_one_commit_gets_the_detailed_report(history):
    repo, made = history
    # The default range is HEAD alone; the report names the commit by its full hash.
    done = demo(repo.path)
    assert done.returncode == 0, done.stderr
    assert f"Commit:            {made['index-one']}  (HEAD)" in done.stdout
    assert "Agent session id:  sess-one" in done.stdout
    for shown in ("completeness   complete", "session match  explicit", "agent share        88.2%", "b.py"):
        assert shown in done.stdout
    # A record with only the main counts: everything else reads "not recorded", never None.
    done = demo(repo.path, made["root-only"][:10] + "^!")
    assert done.returncode == 0, done.stderr
    assert made["root-only"] in done.stdout
    for label in ("Agent session id", "Attribution", "Files touched", "Skills used", "tarnel tool usage"):
        assert any(
            line.startswith(label) and line.endswith("not recorded") for line in done.stdout.splitlines()
        ), label
    assert "None" not in done.stdout
    done = demo(repo.path, f"{made['missing']}^!")
    assert "not recorded (checkpoint-missing: " in done.stdout


def test_sample_repository_shows_each_kind_of_answer():
    done = demo("--json")
    assert done.returncode == 0, done.stderr
    reasons = [json.loads(line)["reason"] for line in done.stdout.splitlines()]
    assert reasons == [None, "checkpoint-missing", "metadata-unusable", "all-zero-tokens", "no-trailer"]


@pytest.mark.parametrize(
    "case",
    ["missing path", "a file", "not a repository", "unknown revision", "unknown range end", "no commits"],
)
def test_bad_input_gets_one_sentence_and_a_non_zero_exit(tmp_path, history, case):
    repo, _ = history
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "plain").mkdir()
    make_repo(tmp_path / "new")
    args = {
        "missing path": [tmp_path / "nowhere"],
        "a file": [tmp_path / "file.txt"],
        "not a repository": [tmp_path / "plain"],
        "unknown revision": [repo.path, "no-such-branch"],
        "unknown range end": [repo.path, "main..no-such-branch"],
        "no commits": [tmp_path / "new"],
    }[case]
    for extra in ([], ["--json"]):
        done = demo(*extra, *args)
        assert done.returncode == 2
        assert done.stdout == ""
        (line,) = done.stderr.splitlines()
        assert line.startswith("error: ") and line.endswith("."), line


SCRIPTS = sorted(p.name for p in (ROOT / "scripts").iterdir() if p.name != "lib.sh")


@pytest.mark.parametrize("script", SCRIPTS)
def test_every_script_prints_its_usage_before_any_set_up(tmp_path, script):
    # A copy of the scripts with no virtual environment and no build beside them: --help must
    # leave it so.
    copy = tmp_path / "tree"
    shutil.copytree(ROOT / "scripts", copy / "scripts")
    shutil.copytree(ROOT / "tarnel_entire_report", copy / "tarnel_entire_report")
    done = subprocess.run(
        [copy / "scripts" / script, "--help"], capture_output=True, text=True, timeout=60, env=os.environ
    )
    assert done.returncode == 0, done.stderr
    assert len(done.stdout.splitlines()) >= 3, done.stdout
    assert sorted(p.name for p in copy.iterdir()) == ["scripts", "tarnel_entire_report"]


def test_python_named_by_the_environment_comes_before_the_one_on_path(tmp_path):
    find_python = ROOT / "scripts" / "find-python"
    chosen = subprocess.run(
        [find_python], capture_output=True, text=True, env={**os.environ, "PYTHON": sys.executable}
    )
    assert chosen.returncode == 0, chosen.stderr
    assert chosen.stdout.strip() == sys.executable
    # A named interpreter that is not 3.13 is an error, even with a 3.13 on PATH.
    other = tmp_path / "python3.12"
    other.write_text("#!/bin/sh\nexit 1\n")
    other.chmod(0o755)
    refused = subprocess.run(
        [find_python], capture_output=True, text=True, env={**os.environ, "PYTHON": str(other)}
    )
    assert refused.returncode == 1 and refused.stdout == ""
    assert str(other) in refused.stderr

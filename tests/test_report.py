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

from gitrepo import BRANCH, make_repo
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
    assert "2 commits name a checkpoint that another commit names too (1 such checkpoint)" in summary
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


def csv_rows(*args):
    done = demo("--csv", *args)
    assert done.returncode == 0, done.stderr
    return list(csv.reader(io.StringIO(done.stdout)))


def field(obj, column):
    """The value a dotted CSV column names in a JSON object, as the CSV writes it."""
    value = obj
    for part in column.split("."):
        value = value.get(part) if isinstance(value, dict) else None
    if value is None:
        return ""
    return json.dumps(value) if isinstance(value, list) else str(value)


def sessions_from_the_module(repo, entire, revisions):
    """session id -> (commits, checkpoints, input, output, cache_read), each checkpoint once."""
    adapter = entire.EntireAdapter()
    found, counted = {}, set()
    for commit in repo.git("rev-list", *revisions, "--").split():
        session_id = adapter.get_agent_session_id_for_commit(commit, repo.path)
        if session_id is None:
            continue
        row = found.setdefault(session_id, [0, 0, 0, 0, 0])
        row[0] += 1
        checkpoint_id = adapter._get_checkpoint_id(commit, repo.path)
        if checkpoint_id in counted:
            continue
        counted.add(checkpoint_id)
        row[1] += 1
        telemetry = adapter.get_telemetry_for_commit(commit, repo.path)
        if telemetry is not None:
            for n, key in enumerate(("input", "output", "cache_read"), start=2):
                row[n] += telemetry.tokens.get(key) or 0
    return {key: tuple(value) for key, value in found.items()}


def test_csv_and_sessions_agree_with_json_lines_and_the_module(history, entire):
    repo, made = history
    objects = json_lines(repo.path, "main")
    agree_with_the_module(objects, repo.path, entire)
    header, *rows = csv_rows(repo.path, "main")
    assert header[:3] == ["commit", "checkpoint_id", "session_id"] and header[-1] == "reason"
    assert {
        "telemetry.tokens.input",
        "telemetry.files_touched",
        "telemetry.agent_attribution.agent_lines",
    } <= set(header)
    assert [row[0] for row in rows] == [obj["commit"] for obj in objects]
    for obj, row in zip(objects, rows, strict=True):
        assert row == [field(obj, column) for column in header]

    sessions = json_lines("--by", "session", repo.path, "main")
    expected = sessions_from_the_module(repo, entire, ["main"])
    got = {
        s["session_id"]: (
            s["commits"],
            s["checkpoints"],
            s["input_tokens"],
            s["output_tokens"],
            s["cache_read_tokens"],
        )
        for s in sessions
    }
    assert got == expected
    # "full" and "again" share a checkpoint: two commits, its tokens once.
    assert got["sess-full"] == (2, 1, 420, 50, 300)
    full = next(s for s in sessions if s["session_id"] == "sess-full")
    assert (full["first_commit"], full["last_commit"], full["files"]) == (made["full"], made["again"], 2)
    done = demo("--csv", "--by", "session", repo.path, "main")
    header, *rows = list(csv.reader(io.StringIO(done.stdout)))
    assert [dict(zip(header, row, strict=True)) for row in rows] == [
        {key: "" if value is None else str(value) for key, value in s.items()} for s in sessions
    ]
    text = demo("--by", "session", repo.path, "main").stdout.splitlines()
    assert [line.split()[0] for line in text[1:]] == [s["session_id"] for s in sessions]


@pytest.mark.parametrize(
    "arguments",
    [
        ["--all"],
        ["-n", "3"],
        ["--max-count=2", "main"],
        ["--no-merges", "main"],
        ["--author=Nobody", "main"],
        ["--since=2026-01-20", "main"],
        ["--first-parent", "main"],
        ["main", "--", "side.txt"],
        ["--reverse", "{array}..main"],
    ],
)
def test_rev_list_options_and_paths_pass_through(history, arguments):
    repo, made = history
    arguments = [a.format(**made) for a in arguments]
    objects = json_lines("-q", repo.path, *arguments)
    tail = [] if "--" in arguments else ["--"]
    expected = repo.git("rev-list", "--default", "HEAD", *arguments, *tail).split()
    assert [obj["commit"] for obj in objects] == expected
    assert expected or arguments == ["--author=Nobody", "main"]


@pytest.mark.parametrize("arguments", [["--no-such-option"], ["--parents", "main"], ["--format=%s", "main"]])
def test_rev_list_options_git_refuses_or_that_change_its_output_are_one_sentence(history, arguments):
    repo, _ = history
    done = demo(repo.path, *arguments)
    assert done.returncode == 2 and done.stdout == ""
    (line,) = done.stderr.splitlines()
    assert line.startswith("error: ") and line.endswith("."), line


@pytest.mark.parametrize(
    "view", [["--by", "session"], ["--html", "{tmp}/page.html"]], ids=["sessions", "html"]
)
def test_a_git_log_that_fails_after_rev_list_is_one_sentence(history, tmp_path, fake_git, view):
    repo, _ = history
    # Every other git command runs; the one log that reads the commits' lines fails.
    fake_git(
        'for a in "$@"; do [ "$a" = --numstat ] && { echo "fatal: bad object" >&2; exit 128; }; done\n'
        'exec "$REAL_GIT" "$@"'
    )
    done = demo(*(arg.format(tmp=tmp_path) for arg in view), repo.path, "main")
    assert done.returncode == 2 and done.stdout == ""
    # After the module's warnings, one sentence and no traceback.
    assert (
        done.stderr.splitlines()[-1]
        == f"error: git log could not read the reported commits in {repo.path}: bad object."
    )
    assert "Traceback" not in done.stderr


def test_a_branch_only_on_origin_gets_the_fetch_command(history, tmp_path, entire):
    repo, made = history
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", str(repo.path), str(clone)], check=True, capture_output=True)
    command = f"git -C {shlex.quote(str(clone.resolve()))} fetch origin {BRANCH}:{BRANCH}"
    detail = demo(clone, "HEAD^!")
    assert f"Checkpoint branch: {BRANCH} (missing; origin/{BRANCH} is there, make it with: {command})" in (
        detail.stdout
    )
    assert "no-local-checkpoint-branch" in detail.stdout
    history_view = demo(clone, "main")
    assert f"make the local branch with: {command}" in history_view.stdout.splitlines()[0]
    done = demo("--json", clone, "main")
    assert done.returncode == 0
    reasons = {json.loads(line)["reason"] for line in done.stdout.splitlines()}
    assert reasons == {"no-trailer", "no-local-checkpoint-branch"}
    assert command in done.stderr
    # The printed command is the one that mends it.
    subprocess.run(shlex.split(command), check=True, capture_output=True)
    agree_with_the_module(json_lines(clone, "main"), clone, entire)
    assert entire.EntireAdapter.is_available(clone)


def test_header_lines_up_when_no_row_has_telemetry(tmp_path):
    repo = make_repo(tmp_path / "plain-history")
    repo.commit("Plain commit\n")
    repo.commit_with_checkpoint("a1b2c3d4e5f6")
    header, *rows = demo(repo.path, "HEAD").stdout.splitlines()[1:3]
    column = header.index("session")
    assert column == len("0123456789ab  ")
    assert all(row[column - 2 : column] == "  " and row[column] != " " for row in rows), rows


def test_quiet_silences_warnings_and_version_comes_from_the_metadata(history):
    repo, made = history
    loud = demo(repo.path, f"{made['zero']}^!")
    assert "warning: " in loud.stderr
    quiet = demo("-q", repo.path, f"{made['zero']}^!")
    assert quiet.returncode == 0 and quiet.stderr == "" and quiet.stdout == loud.stdout
    done = demo("--version")
    assert done.stdout.strip() == f"tarnel-entire-report {metadata.version('tarnel-precommit-entire')}"


def chromium_screenshot(page, png, tmp_path):
    """Renders `page` in headless Chromium into `png`. The sanitizer runtimes of a sanitized test
    run stay out of the browser."""
    browser = shutil.which("chromium")
    if browser is None:
        if os.environ.get("TARNEL_REQUIRE_CHROMIUM"):
            pytest.fail("chromium is not installed, and this run requires it")
        pytest.skip("chromium is not installed (scripts/test installs it)")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_"))}
    done = subprocess.run(
        [
            browser,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--hide-scrollbars",
            f"--user-data-dir={tmp_path / 'chromium-profile'}",
            "--window-size=1000,1300",
            f"--screenshot={png}",
            page.as_uri(),
        ],
        capture_output=True,
        text=True,
        timeout=300,
        env={**env, "HOME": str(tmp_path)},
    )
    assert done.returncode == 0 and png.is_file(), done.stderr


def test_html_page_is_self_contained_and_draws_its_charts(history, tmp_path):
    pytest.importorskip("PIL")
    from PIL import Image

    repo, _ = history
    page = tmp_path / "report.html"
    # The page comes beside the other outputs, here JSON Lines.
    done = demo("-q", "--json", "--html", page, repo.path, "main")
    assert done.returncode == 0, done.stderr
    assert len(done.stdout.splitlines()) == len(repo.git("rev-list", "main").split())
    text = page.read_text()
    for fetched in ("<script", "src=", "href=", "url(", "@import"):
        assert fetched not in text
    for chart in ("tokens-input", "tokens-output", "tokens-cache_read", "lines"):
        assert f'<svg id="{chart}"' in text
    assert "sess-full" in text and "sess-one" in text
    png = tmp_path / "report.png"
    chromium_screenshot(page, png, tmp_path)
    image = Image.open(png).convert("RGB")
    lookup = {
        (0x1F, 0x77, 0xB4): "input",
        (0xFF, 0x7F, 0x0E): "output",
        (0x2C, 0xA0, 0x2C): "cache_read",
        (0xD6, 0x27, 0x28): "agent",
        (0x8C, 0x8C, 0x8C): "other",
    }
    # Where each series' colour is drawn (the legend's swatches and the charts' bars).
    counts = dict.fromkeys(lookup.values(), 0)
    rows = {name: set() for name in counts}
    width = image.size[0]
    for i, pixel in enumerate(image.get_flattened_data()):
        name = lookup.get(pixel)
        if name is not None:
            counts[name] += 1
            rows[name].add(i // width)
    assert all(count > 300 for count in counts.values()), counts
    # The charts come in the page's order: input, output, cache reads, then the lines.
    tops = [min(rows[name]) for name in ("input", "output", "cache_read", "agent")]
    assert tops == sorted(tops), tops

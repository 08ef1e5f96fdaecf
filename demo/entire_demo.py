"""Reports what the Entire adapter reads from a git repository.

With no arguments it builds a small sample repository (a short history whose commits show each
kind of answer) and reports on that. Given a repository, it reports on the commits that
`git rev-list RANGE` lists (default: HEAD alone): one commit gets a detailed report, several get
one line each and a summary. --json prints one JSON object per commit instead.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import logging
import math
import os
import subprocess
import sys
import tempfile
import threading
from collections.abc import Iterable, Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

NOT_RECORDED = "not recorded"

# Why a commit has no telemetry, in the order the checks run (the first that applies wins).
REASONS = {
    "no-trailer": "the commit message has no Entire-Checkpoint trailer",
    "no-checkpoint-branch": "the commit names a checkpoint, but the checkpoint branch is not in this repository",
    "checkpoint-missing": "the checkpoint branch has no directory for the commit's checkpoint",
    "metadata-unusable": "no metadata.json of the checkpoint holds a usable, non-empty JSON object",
    "all-zero-tokens": "the metadata records zero tokens for the main agent",
}

TOKEN_KEYS = ("input", "output", "cache_read", "cache_creation", "input_uncached")


class DemoError(Exception):
    """A problem with the input, reported as one sentence and a non-zero exit."""


# ---------------------------------------------------------------------------------------------
# git


def git(repo: Path, *args: str, input: bytes | None = None, env: dict[str, str] | None = None) -> str:
    """Runs git in `repo` and returns its output; raises CalledProcessError on failure."""
    done = subprocess.run(["git", *args], cwd=repo, input=input, capture_output=True, check=True, env=env)
    return done.stdout.decode("utf-8", "surrogateescape")


def probe(repo: Path, *args: str) -> subprocess.CompletedProcess[str] | None:
    """Runs git in `repo` without raising; None when git cannot be started."""
    try:
        return subprocess.run(
            ["git", *args], cwd=repo, capture_output=True, text=True, errors="surrogateescape"
        )
    except OSError:
        return None


def check_repository(repo: Path) -> None:
    if not repo.exists():
        raise DemoError(f"{repo} does not exist.")
    if not repo.is_dir():
        raise DemoError(f"{repo} is not a directory.")
    done = probe(repo, "rev-parse", "--git-dir")
    if done is None:
        raise DemoError("git could not be started; is it installed and on PATH?")
    if done.returncode != 0:
        raise DemoError(f"{repo} is not a git repository.")


def list_commits(repo: Path, revisions: list[str]) -> list[str]:
    """The full hashes that `git rev-list REVISIONS` prints, in its order."""
    done = probe(repo, "rev-list", "--end-of-options", *revisions, "--")
    if done is None or done.returncode != 0:
        if revisions == ["HEAD^!"]:
            head = probe(repo, "rev-parse", "--verify", "--quiet", "HEAD")
            if head is not None and head.returncode != 0:
                raise DemoError(f"{repo} has no commits yet.")
        shown = " ".join(revisions)
        raise DemoError(f"git does not know the revision or range '{shown}' in {repo}.")
    return done.stdout.split()


def names_a_commit_not_a_branch(repo: Path, revision: str) -> bool:
    """Whether `revision` is one revision (no range notation) other than a branch: a hash or a
    tag, for which a detailed report of that commit may have been meant."""
    if ".." in revision or revision.startswith(("^", "-")) or revision.endswith(("^!", "^@", "^-")):
        return False
    done = probe(repo, "rev-parse", "--symbolic-full-name", revision)
    full_name = done.stdout.strip() if done is not None and done.returncode == 0 else ""
    return not full_name.startswith(("refs/heads/", "refs/remotes/"))


def checkpoint_directory_exists(repo: Path, branch: str, checkpoint_id: str) -> bool:
    """Whether the checkpoint branch has a directory for `checkpoint_id`, cut into shard (the
    first two characters) and rest as the adapter cuts it."""
    done = probe(repo, "cat-file", "-t", f"{branch}:{checkpoint_id[:2]}/{checkpoint_id[2:]}")
    return done is not None and done.returncode == 0 and done.stdout.strip() == "tree"


# ---------------------------------------------------------------------------------------------
# What the adapter answers for one commit


@dataclasses.dataclass
class CommitReport:
    commit: str
    checkpoint_id: str | None
    session_id: str | None
    telemetry: Any  # AgentTelemetry or None
    reason: str | None

    def as_json(self) -> dict[str, Any]:
        return {
            "commit": self.commit,
            "checkpoint_id": self.checkpoint_id,
            "session_id": self.session_id,
            "telemetry": _strict_json(dataclasses.asdict(self.telemetry))
            if self.telemetry is not None
            else None,
            "reason": self.reason,
        }


def _strict_json(value: Any) -> Any:
    """`value` with every NaN and infinity (which a metadata document may hold, since the
    host's JSON reader takes those literals) as null: JSON itself has no such numbers."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {key: _strict_json(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_strict_json(item) for item in value]
    return value


# The commit the current thread is asking about, so that the module's log records can name it.
_current = threading.local()


class Inspector:
    """Asks the adapter about commits of one repository. The answers are the public methods'
    own; when there is no telemetry, the reason is worked out with the adapter's own steps."""

    def __init__(self, entire: Any, repo: Path):
        self.repo = repo
        self.adapter = entire.EntireAdapter()
        self.branch = entire.CHECKPOINT_BRANCH
        self.branch_present = entire.EntireAdapter.is_available(repo)

    def inspect(self, commit: str) -> CommitReport:
        _current.commit = commit
        try:
            session_id = self.adapter.get_agent_session_id_for_commit(commit, self.repo)
            telemetry = self.adapter.get_telemetry_for_commit(commit, self.repo)
            checkpoint_id = self.adapter._get_checkpoint_id(commit, self.repo)
            reason = None if telemetry is not None else self.reason(checkpoint_id)
        finally:
            _current.commit = None
        return CommitReport(commit, checkpoint_id, session_id, telemetry, reason)

    def reason(self, checkpoint_id: str | None) -> str:
        if not checkpoint_id:
            return "no-trailer"
        if not self.branch_present:
            return "no-checkpoint-branch"
        metadata = self.adapter._read_checkpoint_metadata(checkpoint_id, self.repo)
        if metadata is None:
            if checkpoint_directory_exists(self.repo, self.branch, checkpoint_id):
                return "metadata-unusable"
            return "checkpoint-missing"
        if not metadata or not isinstance(metadata, dict):
            return "metadata-unusable"
        # A usable document and still no record: the adapter's only remaining skip.
        return "all-zero-tokens"

    def inspect_all(self, commits: list[str], jobs: int) -> Iterator[CommitReport]:
        """Reports in the order of `commits`; the adapter is asked from `jobs` threads."""
        if len(commits) <= 1 or jobs <= 1:
            yield from map(self.inspect, commits)
            return
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            yield from pool.map(self.inspect, commits)


# ---------------------------------------------------------------------------------------------
# Text output


def shown(value: Any) -> str:
    return NOT_RECORDED if value is None else str(value)


def number(value: Any) -> str:
    return f"{value:,}" if isinstance(value, int) and not isinstance(value, bool) else shown(value)


def percentage(value: Any) -> str:
    return f"{value:.1f}%" if isinstance(value, float) else shown(value)


def short(text: str | None, width: int) -> str:
    if text is None:
        return "-"
    return text if len(text) <= width else text[: width - 1] + "…"


def print_rows(rows: list[tuple[str, str]], indent: str = "  ") -> None:
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"{indent}{label.ljust(width)}  {value}")


def print_detail(repo: Path, typed: str, report: CommitReport, branch: str, branch_present: bool) -> None:
    print(f"Repository:        {repo}")
    resolved = "" if typed in (report.commit, f"{report.commit}^!") else f"  ({typed})"
    print(f"Commit:            {report.commit}{resolved}")
    print(f"Checkpoint branch: {branch} ({'present' if branch_present else 'missing'})")
    print(f"Checkpoint id:     {shown(report.checkpoint_id)}")
    print(f"Agent session id:  {shown(report.session_id)}")
    t = report.telemetry
    if t is None:
        print(f"Telemetry:         {NOT_RECORDED} ({report.reason}: {REASONS[report.reason]})")
        return
    print("Telemetry:")
    print_rows(
        [
            ("model", shown(t.model)),
            ("API calls", number(t.api_call_count)),
            ("completeness", shown(t.completeness)),
            ("session match", shown(t.session_id_match)),
        ]
    )
    print("Tokens:")
    sub = t.subagent_tokens
    keys = list(t.tokens) + [k for k in (sub or {}) if k not in t.tokens]
    rows = [("", "main agent", "sub-agents")]
    for key in keys:
        rows.append((key, number(t.tokens.get(key)), NOT_RECORDED if sub is None else number(sub.get(key))))
    widths = [max(len(row[i]) for row in rows) for i in range(3)]
    for row in rows:
        print(
            "  "
            + row[0].ljust(widths[0])
            + "".join("  " + c.rjust(w) for c, w in zip(row[1:], widths[1:], strict=True))
        )
    a = t.agent_attribution
    if a is None:
        print(f"Attribution:       {NOT_RECORDED}")
    else:
        print("Attribution:")
        print_rows(
            [
                ("agent lines", number(a.get("agent_lines"))),
                ("human lines added", number(a.get("human_added"))),
                ("agent share", percentage(a.get("agent_percentage"))),
            ]
        )
    if t.files_touched is None:
        print(f"Files touched:     {NOT_RECORDED}")
    else:
        print(f"Files touched:     {len(t.files_touched)}")
        for name in t.files_touched:
            print(f"  {name}")
    print(f"Skills used:       {', '.join(t.skills_used) if t.skills_used else NOT_RECORDED}")
    usage = t.tarnel_tool_usage
    if usage is None:
        print(f"tarnel tool usage: {NOT_RECORDED}")
    else:
        print("tarnel tool usage:")
        print_rows(
            [
                ("MCP tools", ", ".join(usage.get("mcp_calls", [])) or "none"),
                ("CLI subcommands", ", ".join(usage.get("cli_calls", [])) or "none"),
                ("tarnel skills", ", ".join(usage.get("skills", [])) or "none"),
            ]
        )


HISTORY_COLUMNS = ("commit", "session", "tokens in/out", "calls", "model", "agent/human lines", "skills")


def history_row(report: CommitReport) -> tuple[str, ...]:
    t = report.telemetry
    head = (report.commit[:12], short(report.session_id, 8))
    if t is None:
        return (*head, f"{NOT_RECORDED}: {report.reason}")
    tokens = f"{number(t.tokens.get('input'))}/{number(t.tokens.get('output'))}"
    a = t.agent_attribution
    attribution = (
        "-"
        if a is None
        else f"{number(a.get('agent_lines'))}/{number(a.get('human_added'))} ({percentage(a.get('agent_percentage'))})"
    )
    skills = ", ".join(t.skills_used) if t.skills_used else "-"
    return (*head, tokens, number(t.api_call_count), short(t.model or "-", 24), attribution, skills)


def print_history(reports: list[CommitReport]) -> None:
    rows = [HISTORY_COLUMNS] + [history_row(r) for r in reports]
    # Lines without telemetry have fewer cells; they do not widen the columns they skip.
    full = [row for row in rows if len(row) == len(HISTORY_COLUMNS)]
    widths = [max(len(row[i]) for row in full) for i in range(len(HISTORY_COLUMNS))]
    for row in rows:
        cells = [cell.ljust(widths[i]) if i < len(row) - 1 else cell for i, cell in enumerate(row)]
        print("  ".join(cells).rstrip())


def print_summary(reports: list[CommitReport]) -> None:
    with_telemetry = [r.telemetry for r in reports if r.telemetry is not None]
    print()
    print(
        f"{len(reports)} commits, {len(with_telemetry)} with telemetry, {len(reports) - len(with_telemetry)} without"
    )
    if with_telemetry:
        main = {key: sum(t.tokens.get(key) or 0 for t in with_telemetry) for key in TOKEN_KEYS}
        print("  tokens, main agent: " + ", ".join(f"{k} {number(v)}" for k, v in main.items()))
        subs = [t.subagent_tokens for t in with_telemetry if t.subagent_tokens is not None]
        if subs:
            sub = {key: sum(s.get(key) or 0 for s in subs) for key in TOKEN_KEYS}
            print("  tokens, sub-agents: " + ", ".join(f"{k} {number(v)}" for k, v in sub.items()))
        print(f"  API calls: {number(sum(t.api_call_count or 0 for t in with_telemetry))}")
    counts: dict[str, int] = {}
    for r in reports:
        if r.reason is not None:
            counts[r.reason] = counts.get(r.reason, 0) + 1
    for reason in REASONS:
        if reason in counts:
            print(f"  {reason}: {counts[reason]} ({REASONS[reason]})")


# ---------------------------------------------------------------------------------------------
# Logging and progress


class LabelledFormatter(logging.Formatter):
    """'warning: commit 1a2b3c4d5e6f: message': the level in lower case, and the commit that
    the thread was asking about when the record was made."""

    def format(self, record: logging.LogRecord) -> str:
        commit = getattr(_current, "commit", None)
        where = f"commit {commit[:12]}: " if commit else ""
        return f"{record.levelname.lower()}: {where}{record.getMessage()}"


def set_up_logging(verbose: bool) -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(LabelledFormatter())
    root = logging.getLogger()
    root.handlers[:] = [handler]
    root.setLevel(logging.DEBUG if verbose else logging.WARNING)


def with_progress(reports: Iterable[CommitReport], total: int) -> Iterator[CommitReport]:
    """Shows a progress bar on stderr while `reports` are made, when stderr is a terminal, the
    progress bar library is installed and the run takes long enough to need one."""
    tqdm = None
    if total > 1 and sys.stderr.isatty():
        try:
            from tqdm import tqdm
            from tqdm.contrib.logging import logging_redirect_tqdm
        except ImportError:
            pass
    if tqdm is None:
        yield from reports
        return
    with (
        logging_redirect_tqdm(),
        tqdm(total=total, unit="commit", file=sys.stderr, delay=0.5, leave=False) as bar,
    ):
        for report in reports:
            bar.update()
            yield report


# ---------------------------------------------------------------------------------------------
# The sample repository

SAMPLE_CHECKPOINT = "a3f9c2e17b04"

SAMPLE_METADATA = {
    "cli_version": "0.4.2",
    "session_id": "7d1e6a52-0c3b-4f8e-9a21-5b6c7d8e9f01",
    "turn_id": "turn-0003",
    "model": "agent-model-2",
    "token_usage": {
        "input_tokens": 1840,
        "cache_creation_tokens": 12200,
        "cache_read_tokens": 96450,
        "output_tokens": 5320,
        "api_call_count": 14,
        "subagent_tokens": {
            "input_tokens": 310,
            "cache_creation_tokens": 0,
            "cache_read_tokens": 4100,
            "output_tokens": 620,
        },
    },
    "initial_attribution": {"agent_lines": 128, "human_added": 12, "agent_percentage": 91.4},
    "files_touched": ["src/parser.py", "tests/test_parser.py", "README.md"],
}

SAMPLE_TRANSCRIPT = [
    {"type": "user", "message": {"role": "user", "content": "Tighten the parser and run the checks."}},
    {"type": "tool_use", "name": "Skill", "input": {"skill": "tarnel-review"}},
    {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel check --staged"}},
    {
        "type": "assistant",
        "message": {
            "role": "assistant",
            "content": [
                {"type": "text", "text": "The checks pass; one drift warning remains."},
                {"type": "tool_use", "id": "toolu_01", "name": "Bash", "input": {"command": "pytest -q"}},
            ],
        },
    },
    {"type": "tool_use", "name": "mcp__tarnel__check_drift", "input": {"path": "src/parser.py"}},
    {"type": "tool_use", "name": "Skill", "input": {"skill": "pdf"}},
    {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel rules show api"}},
]

# The sample history, oldest first: (message, checkpoint id or None, checkpoint files or None).
SAMPLE_HISTORY: list[tuple[str, str | None, dict[str, str] | None]] = [
    ("Add the parser", None, None),
    (
        "Rename the entry point",
        "5e0b71d2c9a8",
        {
            "0/metadata.json": json.dumps(
                {"cli_version": "1.0.0", "session_id": "c41f09e2", "token_usage": {}}
            )
        },
    ),
    ("Split the tokenizer", "9d27e4b0f613", {"0/metadata.json": '{"session_id": "0b9e", "token_usage": '}),
    ("Document the parser", "e81c5a6d40f2", None),
    (
        "Tighten the parser",
        SAMPLE_CHECKPOINT,
        {
            "0/metadata.json": json.dumps(SAMPLE_METADATA, indent=2),
            "0/full.jsonl": "\n".join(json.dumps(r) for r in SAMPLE_TRANSCRIPT) + "\n",
            "metadata.json": json.dumps({"token_usage": SAMPLE_METADATA["token_usage"]}),
        },
    ),
]


def build_sample(root: Path, branch: str) -> Path:
    """A repository whose history shows each kind of answer; HEAD has full telemetry."""
    repo = root / "sample"
    repo.mkdir()
    env = {
        **os.environ,
        "GIT_AUTHOR_NAME": "Demo",
        "GIT_AUTHOR_EMAIL": "demo@example.invalid",
        "GIT_COMMITTER_NAME": "Demo",
        "GIT_COMMITTER_EMAIL": "demo@example.invalid",
        "GIT_CONFIG_NOSYSTEM": "1",
        "HOME": str(root),
    }
    git(repo, "init", "-q", "-b", "main", env=env)
    files: dict[str, str] = {}
    for n, (subject, checkpoint_id, checkpoint_files) in enumerate(SAMPLE_HISTORY):
        (repo / "parser.py").write_text(f"def parse(text):\n    return text.split()  # step {n}\n")
        git(repo, "add", "parser.py", env=env)
        message = subject + (f"\n\nEntire-Checkpoint: {checkpoint_id}\n" if checkpoint_id else "\n")
        git(repo, "commit", "-q", "-F", "-", input=message.encode(), env=env)
        if checkpoint_id and checkpoint_files:
            directory = f"{checkpoint_id[:2]}/{checkpoint_id[2:]}"
            files.update({f"{directory}/{name}": content for name, content in checkpoint_files.items()})

    # The checkpoint branch is written with plumbing, as the recording tool does: no checkout,
    # just a tree of the checkpoints' files.
    index_env = {**env, "GIT_INDEX_FILE": str(root / "checkpoint-index")}
    for path, content in files.items():
        blob = git(repo, "hash-object", "-w", "--stdin", input=content.encode(), env=index_env).strip()
        git(repo, "update-index", "--add", "--cacheinfo", f"100644,{blob},{path}", env=index_env)
    tree = git(repo, "write-tree", env=index_env).strip()
    checkpoint_commit = git(repo, "commit-tree", tree, "-m", "Checkpoints", env=index_env).strip()
    git(repo, "update-ref", f"refs/heads/{branch}", checkpoint_commit, env=env)
    return repo


# ---------------------------------------------------------------------------------------------
# Command line


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="scripts/demo",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=(
            "RANGE is anything git rev-list accepts: a branch (all of its history), A..B, "
            "A...B, or COMMIT^! for that commit alone.\n\n"
            "Reasons for a commit without telemetry, checked in this order:\n"
            + "\n".join(f"  {code:<21} {text}" for code, text in REASONS.items())
        ),
    )
    parser.add_argument("--json", action="store_true", help="print JSON Lines: one object per commit")
    parser.add_argument("-v", "--verbose", action="store_true", help="show the module's debug messages too")
    parser.add_argument(
        "-j", "--jobs", type=int, default=min(8, os.cpu_count() or 1), help="commits asked about at once"
    )
    parser.add_argument(
        "repo", nargs="?", type=Path, help="repository to report on (default: a built sample)"
    )
    parser.add_argument("range", nargs="*", help="revisions for git rev-list (default: HEAD^!, HEAD alone)")
    return parser.parse_args(argv)


def run(entire: Any, repo: Path, revisions: list[str], as_json: bool, jobs: int) -> None:
    check_repository(repo)
    repo = repo.resolve()
    commits = list_commits(repo, revisions or ["HEAD^!"])
    inspector = Inspector(entire, repo)
    # What was printed so far comes before the module's warnings, which go to stderr.
    sys.stdout.flush()
    reports = with_progress(inspector.inspect_all(commits, jobs), len(commits))
    if as_json:
        for report in reports:
            print(json.dumps(report.as_json()), flush=False)
        return
    if len(commits) == 1:
        typed = " ".join(revisions) if revisions else "HEAD"
        print_detail(repo, typed, next(iter(reports)), inspector.branch, inspector.branch_present)
        return
    if not commits:
        print(f"No commits in {' '.join(revisions)}.")
        return
    if not inspector.branch_present:
        print(f"The checkpoint branch {inspector.branch} is not in {repo}.")
    collected = list(reports)
    print_history(collected)
    print_summary(collected)
    if len(revisions) == 1 and names_a_commit_not_a_branch(repo, revisions[0]):
        print(f"\n{revisions[0]} and its history are shown; {revisions[0]}^! reports on that commit alone.")


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    set_up_logging(args.verbose)
    # Imported after the arguments are read, so that --help works before the module is built.
    from tarnel_precommit.agents import entire

    try:
        if args.repo is not None:
            run(entire, args.repo, args.range, args.json, args.jobs)
            return 0
        with tempfile.TemporaryDirectory(prefix="entire-demo-") as tmp:
            repo = build_sample(Path(tmp), entire.CHECKPOINT_BRANCH)
            if args.json:
                run(entire, repo, ["main"], True, args.jobs)
                return 0
            print(f"Built a sample repository with {len(SAMPLE_HISTORY)} commits in {repo}.")
            print("Its history (scripts/demo REPO main):\n")
            run(entire, repo, ["main"], False, args.jobs)
            print("\nIts newest commit in detail (scripts/demo REPO HEAD^!):\n")
            run(entire, repo, [], False, args.jobs)
        return 0
    except DemoError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader went away (for example `| head`): stop quietly, and keep the interpreter's
        # final flush of stdout from failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

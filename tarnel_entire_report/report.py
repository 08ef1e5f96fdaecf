"""Reports what the Entire adapter reads from a git repository.

With no arguments it builds a small sample repository (a short history whose commits show each
kind of answer) and reports on that. Given a repository, it reports on the commits that
`git rev-list` lists for the options and revisions after REPO (default: HEAD alone): one commit
gets a detailed report, several get one line each and a summary. --json prints one JSON object
per commit, --csv one row per commit, --by session one line (object, row) per agent session, and
--html FILE writes a page with charts per week and the table of sessions.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import logging
import math
import os
import re
import shlex
import subprocess
import sys
import tempfile
import textwrap
import threading
from collections.abc import Iterable, Iterator
from concurrent.futures import ThreadPoolExecutor
from importlib import metadata
from pathlib import Path
from typing import Any

from tarnel_entire_report import tables

NOT_RECORDED = "not recorded"
DISTRIBUTION = "tarnel-precommit-entire"

# Why a commit has no telemetry, in the order the checks run (the first that applies wins).
REASONS = {
    "no-trailer": "the commit message has no Entire-Checkpoint trailer",
    "no-local-checkpoint-branch": "the commit names a checkpoint, and the checkpoint branch is on origin "
    "but not a local branch (git fetch makes it)",
    "no-checkpoint-branch": "the commit names a checkpoint, but the checkpoint branch is not in this repository",
    "checkpoint-missing": "the checkpoint branch has no directory for the commit's checkpoint",
    "metadata-unusable": "no metadata.json of the checkpoint holds a usable, non-empty JSON object",
    "all-zero-tokens": "the metadata has no token counts for the main agent: no token_usage, or only zeros",
}

TOKEN_KEYS = ("input", "output", "cache_read", "cache_creation", "input_uncached")
COMMIT_ID = re.compile(r"[0-9a-f]{40}(?:[0-9a-f]{24})?")


class ReportError(Exception):
    """A problem with the input, reported as one sentence and exit status 2."""


# ---------------------------------------------------------------------------------------------
# git


def probe(repo: Path, *args: str, input: str | None = None) -> subprocess.CompletedProcess[str] | None:
    """Runs git in `repo` without raising; None when git cannot be started."""
    try:
        return subprocess.run(
            ["git", *args], cwd=repo, input=input, capture_output=True, text=True, errors="surrogateescape"
        )
    except OSError:
        return None


def check_repository(repo: Path) -> None:
    if not repo.exists():
        raise ReportError(f"{repo} does not exist.")
    if not repo.is_dir():
        raise ReportError(f"{repo} is not a directory.")
    done = probe(repo, "rev-parse", "--git-dir")
    if done is None:
        raise ReportError("git could not be started; is it installed and on PATH?")
    if done.returncode != 0:
        raise ReportError(f"{repo} is not a git repository.")


def first_line(text: str) -> str:
    line = next((line.strip() for line in text.splitlines() if line.strip()), "")
    return line.removeprefix("fatal: ").removeprefix("error: ").rstrip(".")


def list_commits(repo: Path, arguments: list[str]) -> list[str]:
    """The full hashes that `git rev-list ARGUMENTS` prints, in its order. ARGUMENTS are git's own
    options, revisions and paths; with no revision among them, HEAD is the one."""
    if not arguments:
        arguments = ["HEAD^!"]
    # Without a "--", every word is a revision or an option, never a path, as for rev-list.
    tail = [] if "--" in arguments else ["--"]
    done = probe(repo, "rev-list", "--default", "HEAD", *arguments, *tail)
    shown = " ".join(arguments)
    if done is None or done.returncode != 0:
        if arguments == ["HEAD^!"]:
            head = probe(repo, "rev-parse", "--verify", "--quiet", "HEAD")
            if head is not None and head.returncode != 0:
                raise ReportError(f"{repo} has no commits yet.")
        why = first_line(done.stderr) if done is not None else ""
        if why.startswith(("bad revision", "ambiguous argument", "unknown revision")):
            raise ReportError(f"git does not know the revision or range '{shown}' in {repo}.")
        raise ReportError(f"git rev-list refused '{shown}' in {repo}: {why or 'no reason given'}.")
    commits = done.stdout.splitlines()
    if not all(COMMIT_ID.fullmatch(line) for line in commits):
        raise ReportError(
            f"git rev-list printed more than commit ids for '{shown}'; options that change its output "
            "(such as --parents, --format or --objects) have no place here."
        )
    return commits


def names_a_commit_not_a_branch(repo: Path, revision: str) -> bool:
    """Whether `revision` is one revision (no range notation) other than a branch: a hash or a
    tag, for which a detailed report of that commit may have been meant."""
    if ".." in revision or revision.startswith(("^", "-")) or revision.endswith(("^!", "^@", "^-")):
        return False
    done = probe(repo, "rev-parse", "--symbolic-full-name", revision)
    full_name = done.stdout.strip() if done is not None and done.returncode == 0 else ""
    return not full_name.startswith(("refs/heads/", "refs/remotes/"))


def ref_exists(repo: Path, ref: str) -> bool:
    done = probe(repo, "rev-parse", "--verify", "--quiet", f"{ref}^{{commit}}")
    return done is not None and done.returncode == 0


def checkpoint_directory_exists(repo: Path, branch: str, checkpoint_id: str) -> bool:
    """Whether the checkpoint branch has a directory for `checkpoint_id`, cut into shard (the
    first two characters) and rest as the adapter cuts it."""
    done = probe(repo, "cat-file", "-t", f"{branch}:{checkpoint_id[:2]}/{checkpoint_id[2:]}")
    return done is not None and done.returncode == 0 and done.stdout.strip() == "tree"


def fetch_command(repo: Path, branch: str) -> str:
    return f"git -C {shlex.quote(str(repo))} fetch origin {branch}:{branch}"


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
        self.only_on_origin = not self.branch_present and ref_exists(
            repo, f"refs/remotes/origin/{self.branch}"
        )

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
            return "no-local-checkpoint-branch" if self.only_on_origin else "no-checkpoint-branch"
        metadata = self.adapter._read_checkpoint_metadata(checkpoint_id, self.repo)
        if metadata is None:
            if checkpoint_directory_exists(self.repo, self.branch, checkpoint_id):
                return "metadata-unusable"
            return "checkpoint-missing"
        if not metadata or not isinstance(metadata, dict):
            return "metadata-unusable"
        # A usable document and still no record: the adapter's only remaining skip.
        return "all-zero-tokens"

    def branch_notice(self) -> str | None:
        """One line about a missing checkpoint branch, with the command that makes it when it is
        only on origin; None when the branch is there."""
        if self.branch_present:
            return None
        if self.only_on_origin:
            return (
                f"The checkpoint branch {self.branch} is only on origin (origin/{self.branch}); "
                f"make the local branch with: {fetch_command(self.repo, self.branch)}"
            )
        return f"The checkpoint branch {self.branch} is not in {self.repo}."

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


def print_detail(repo: Path, typed: str, report: CommitReport, inspector: Inspector) -> None:
    print(f"Repository:        {repo}")
    resolved = "" if typed in (report.commit, f"{report.commit}^!") else f"  ({typed})"
    print(f"Commit:            {report.commit}{resolved}")
    if inspector.branch_present:
        state = "present"
    elif inspector.only_on_origin:
        state = f"missing; origin/{inspector.branch} is there, make it with: " + fetch_command(
            repo, inspector.branch
        )
    else:
        state = "missing"
    print(f"Checkpoint branch: {inspector.branch} ({state})")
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
    head = (report.commit[:12], report.session_id or "-")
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


def print_table(rows: list[tuple[str, ...]]) -> None:
    """Rows in columns. A row's last cell is not padded and does not widen its column, so a
    short row's closing remark may run across the columns it skips."""
    columns = max(len(row) for row in rows)
    widths = [0] * columns
    for row in rows:
        for i, cell in enumerate(row[:-1]):
            widths[i] = max(widths[i], len(cell))
    for row in rows:
        cells = [cell.ljust(widths[i]) for i, cell in enumerate(row[:-1])] + [row[-1]]
        print("  ".join(cells).rstrip())


def print_history(reports: list[CommitReport]) -> None:
    print_table([HISTORY_COLUMNS] + [history_row(r) for r in reports])


def print_summary(reports: list[CommitReport]) -> None:
    with_telemetry = [r for r in reports if r.telemetry is not None]
    once = tables.each_checkpoint_once(with_telemetry)
    print()
    print(
        f"{len(reports)} commits, {len(with_telemetry)} with telemetry, {len(reports) - len(with_telemetry)} without"
    )
    sharing, shared = tables.shared_checkpoints(reports)
    if sharing:
        print(
            f"  {sharing} commits name a checkpoint that another commit names too ({shared} such "
            f"checkpoint{'' if shared == 1 else 's'}); the totals count each checkpoint once"
        )
    if once:
        records = [r.telemetry for r in once]
        main = {key: sum(t.tokens.get(key) or 0 for t in records) for key in TOKEN_KEYS}
        print("  tokens, main agent: " + ", ".join(f"{k} {number(v)}" for k, v in main.items()))
        subs = [t.subagent_tokens for t in records if t.subagent_tokens is not None]
        if subs:
            sub = {key: sum(s.get(key) or 0 for s in subs) for key in TOKEN_KEYS}
            print("  tokens, sub-agents: " + ", ".join(f"{k} {number(v)}" for k, v in sub.items()))
        print(f"  API calls: {number(sum(t.api_call_count or 0 for t in records))}")
    counts: dict[str, int] = {}
    for r in reports:
        if r.reason is not None:
            counts[r.reason] = counts.get(r.reason, 0) + 1
    for reason in REASONS:
        if reason in counts:
            print(f"  {reason}: {counts[reason]} ({REASONS[reason]})")


def print_sessions(sessions: list[tables.Session]) -> None:
    rows: list[tuple[str, ...]] = [tables.SESSION_TEXT_COLUMNS]
    rows += [tables.session_text_row(s) for s in sessions]
    if len(rows) == 1:
        print("No commit names an agent session.")
        return
    print_table([(*row, "") for row in rows])


# ---------------------------------------------------------------------------------------------
# Logging and progress


class LabelledFormatter(logging.Formatter):
    """'warning: commit 1a2b3c4d5e6f: message': the level in lower case, and the commit that
    the thread was asking about when the record was made."""

    def format(self, record: logging.LogRecord) -> str:
        commit = getattr(_current, "commit", None)
        where = f"commit {commit[:12]}: " if commit else ""
        return f"{record.levelname.lower()}: {where}{record.getMessage()}"


def set_up_logging(verbose: bool, quiet: bool) -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(LabelledFormatter())
    root = logging.getLogger()
    root.handlers[:] = [handler]
    root.setLevel(logging.ERROR if quiet else logging.DEBUG if verbose else logging.WARNING)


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
# Command line

PROG = "tarnel-entire-report"
# Options of the report that take a value as the next word.
VALUE_OPTIONS = {"-j", "--jobs", "--html", "--by"}


def version() -> str:
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "unknown (not installed)"


def make_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        usage=f"{PROG} [OPTIONS] [REPO [REV-LIST OPTIONS...] [REVISIONS...] [-- PATHS...]]",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=(
            textwrap.fill(
                "Everything after REPO goes to git rev-list as it is: revisions (a branch for all "
                "of its history, A..B, A...B, COMMIT^! for that commit alone), options such as "
                "--all, -n 20, --since=2.weeks, --author=NAME, --no-merges, and paths after --. "
                "The report's own options come before REPO.",
                width=95,
                break_on_hyphens=False,
            )
            + "\n\n"
            "Reasons for a commit without telemetry, checked in this order:\n"
            + "\n".join(f"  {code:<26} {text}" for code, text in REASONS.items())
        ),
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="print JSON Lines: one object per commit")
    form.add_argument("--csv", action="store_true", help="print CSV: one row per commit (or session)")
    parser.add_argument(
        "--by", choices=["commit", "session"], default="commit", help="one line per commit or per session"
    )
    parser.add_argument("--html", metavar="FILE", type=Path, help="also write a self-contained HTML page")
    noise = parser.add_mutually_exclusive_group()
    noise.add_argument("-v", "--verbose", action="store_true", help="show the module's debug messages too")
    noise.add_argument("-q", "--quiet", action="store_true", help="silence the module's warnings")
    parser.add_argument(
        "-j", "--jobs", type=int, default=min(8, os.cpu_count() or 1), help="commits asked about at once"
    )
    parser.add_argument(
        "repo", nargs="?", type=Path, help="repository to report on (default: a built sample)"
    )
    return parser


def split_arguments(argv: list[str]) -> tuple[list[str], list[str]]:
    """(the report's own arguments up to and including REPO, git rev-list's arguments after it)."""
    i = 0
    while i < len(argv):
        word = argv[i]
        if word == "--" or not word.startswith("-") or word == "-":
            break
        i += 2 if word in VALUE_OPTIONS else 1
    if i < len(argv) and argv[i] == "--":
        i += 1  # "--" before REPO: REPO may then start with a dash
    return argv[: i + 1], argv[i + 1 :]


def parse_args(argv: list[str]) -> tuple[argparse.Namespace, list[str]]:
    ours, rev_list = split_arguments(argv)
    return make_parser().parse_args(ours), rev_list


def collect(
    entire: Any, repo: Path, arguments: list[str], jobs: int
) -> tuple[Inspector, list[str], Iterator[CommitReport]]:
    check_repository(repo)
    repo = repo.resolve()
    commits = list_commits(repo, arguments)
    inspector = Inspector(entire, repo)
    # What was printed so far comes before the module's warnings, which go to stderr.
    sys.stdout.flush()
    return inspector, commits, with_progress(inspector.inspect_all(commits, jobs), len(commits))


def print_json_lines(reports: Iterable[CommitReport], inspector: Inspector, quiet: bool) -> None:
    for report in reports:
        print(json.dumps(report.as_json()), flush=False)
    # The reason names the case; the command that mends it goes beside the JSON Lines.
    if inspector.only_on_origin and not quiet:
        print(f"note: {inspector.branch_notice()}", file=sys.stderr)


def commit_facts(repo: Path, collected: list[CommitReport]) -> dict[str, tables.CommitFacts]:
    try:
        return tables.commit_facts(repo, collected)
    except subprocess.CalledProcessError as error:
        why = first_line(error.stderr or "")
        raise ReportError(
            f"git log could not read the reported commits in {repo}: {why or 'no reason given'}."
        ) from None


def run(entire: Any, repo: Path, arguments: list[str], args: argparse.Namespace) -> None:
    inspector, commits, reports = collect(entire, repo, arguments, args.jobs)
    repo = inspector.repo
    if args.json and args.by == "commit" and args.html is None:
        print_json_lines(reports, inspector, args.quiet)
        return
    collected = list(reports)
    # The page and the sessions both need each commit's time and added lines: one git log.
    facts = commit_facts(repo, collected) if args.html is not None or args.by == "session" else {}
    if args.html is not None:
        from tarnel_entire_report import page

        page.write(args.html, repo, collected, facts)
    if args.json and args.by == "commit":
        print_json_lines(collected, inspector, args.quiet)
        return
    if args.csv and args.by == "commit":
        tables.write_commit_csv(sys.stdout, [r.as_json() for r in collected])
        return
    if args.by == "session":
        sessions = tables.sessions(collected, facts)
        if args.json:
            for session in sessions:
                print(json.dumps(session.as_json()))
        elif args.csv:
            tables.write_session_csv(sys.stdout, sessions)
        else:
            notice = inspector.branch_notice()
            if notice:
                print(notice)
            print_sessions(sessions)
        return
    if len(commits) == 1 and args.html is None:
        typed = " ".join(arguments) if arguments else "HEAD"
        print_detail(repo, typed, collected[0], inspector)
        return
    if not commits:
        print(f"No commits in {' '.join(arguments)}.")
        return
    notice = inspector.branch_notice()
    if notice:
        print(notice)
    print_history(collected)
    print_summary(collected)
    if len(arguments) == 1 and names_a_commit_not_a_branch(repo, arguments[0]):
        print(f"\n{arguments[0]} and its history are shown; {arguments[0]}^! reports on that commit alone.")


def run_sample(entire: Any, args: argparse.Namespace) -> None:
    from tarnel_entire_report.sample import SAMPLE_HISTORY, build_sample

    with tempfile.TemporaryDirectory(prefix="entire-report-") as tmp:
        repo = build_sample(Path(tmp), entire.CHECKPOINT_BRANCH)
        if args.json or args.csv or args.html is not None or args.by == "session":
            run(entire, repo, ["main"], args)
            return
        print(f"Built a sample repository with {len(SAMPLE_HISTORY)} commits in {repo}.")
        print(f"Its history ({PROG} REPO main):\n")
        run(entire, repo, ["main"], args)
        print(f"\nIts newest commit in detail ({PROG} REPO HEAD^!):\n")
        run(entire, repo, [], args)


def main(argv: list[str] | None = None) -> int:
    args, rev_list = parse_args(sys.argv[1:] if argv is None else argv)
    set_up_logging(args.verbose, args.quiet)
    try:
        # Imported after the arguments are read, so that --help works without the module.
        try:
            from tarnel_precommit.agents import entire
        except ImportError as error:
            raise ReportError(f"the module cannot be imported ({error}).") from None
        if args.repo is None:
            run_sample(entire, args)
        else:
            run(entire, args.repo, rev_list, args)
        return 0
    except ReportError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        if isinstance(error, BrokenPipeError):
            # The reader went away (for example `| head`): stop quietly, and keep the
            # interpreter's final flush of stdout from failing again.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 0
        print(f"error: {error.strerror or error} ({error.filename or 'output'}).", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130

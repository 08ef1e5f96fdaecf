"""The report's tables: totals that count each checkpoint once, one row per agent session, the
commits' dates and added lines from git, and CSV for commits and sessions."""

from __future__ import annotations

import csv
import dataclasses
import datetime
import json
import subprocess
from collections import Counter
from collections.abc import Iterable
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

if TYPE_CHECKING:
    from tarnel_entire_report.report import CommitReport

# The token counts the session table and the page show.
SHOWN_TOKENS = ("input", "output", "cache_read")


def each_checkpoint_once(reports: Iterable[CommitReport]) -> list[CommitReport]:
    """The first report of each checkpoint id (reports without one stay, each on its own):
    commits that name the same checkpoint carry the same telemetry, counted once."""
    seen: set[str] = set()
    once = []
    for report in reports:
        if report.checkpoint_id is not None:
            if report.checkpoint_id in seen:
                continue
            seen.add(report.checkpoint_id)
        once.append(report)
    return once


def shared_checkpoints(reports: Iterable[CommitReport]) -> tuple[int, int]:
    """(commits that name a checkpoint another commit names too, how many such checkpoints)."""
    counts = Counter(r.checkpoint_id for r in reports if r.checkpoint_id is not None)
    shared = [n for n in counts.values() if n > 1]
    return sum(shared), len(shared)


@dataclasses.dataclass
class CommitFacts:
    time: int  # committer time, seconds since the epoch
    added: int  # lines added against the first parent (binary files count nothing)


def commit_facts(repo: Path, reports: list[CommitReport]) -> dict[str, CommitFacts]:
    """Committer time and added lines of every reported commit, from one git log; raises
    CalledProcessError when git fails."""
    if not reports:
        return {}
    done = subprocess.run(
        ["git", "log", "--no-walk=unsorted", "--stdin", "--no-renames", "--format=%x01%H %ct", "--numstat"],
        cwd=repo,
        input="".join(f"{r.commit}\n" for r in reports),
        capture_output=True,
        text=True,
        errors="surrogateescape",
        check=True,
    )
    facts: dict[str, CommitFacts] = {}
    current: CommitFacts | None = None
    for line in done.stdout.splitlines():
        if line.startswith("\x01"):
            commit, time = line[1:].split()
            current = facts[commit] = CommitFacts(int(time), 0)
        elif current is not None and line:
            added = line.split("\t", 1)[0]
            current.added += int(added) if added.isdigit() else 0
    return facts


def day(time: int) -> str:
    return datetime.datetime.fromtimestamp(time, datetime.UTC).strftime("%Y-%m-%d")


@dataclasses.dataclass
class Session:
    session_id: str
    commits: int = 0
    checkpoints: int = 0
    tokens: dict[str, int] = dataclasses.field(default_factory=lambda: dict.fromkeys(SHOWN_TOKENS, 0))
    api_calls: int = 0
    files: set[str] = dataclasses.field(default_factory=set)
    first: tuple[int, str] | None = None  # (time, commit)
    last: tuple[int, str] | None = None

    def as_json(self) -> dict[str, Any]:
        return {
            "session_id": self.session_id,
            "commits": self.commits,
            "checkpoints": self.checkpoints,
            **{f"{key}_tokens": value for key, value in self.tokens.items()},
            "api_calls": self.api_calls,
            "files": len(self.files),
            "first_commit": self.first[1] if self.first else None,
            "first_date": day(self.first[0]) if self.first else None,
            "last_commit": self.last[1] if self.last else None,
            "last_date": day(self.last[0]) if self.last else None,
        }


def sessions(reports: list[CommitReport], facts: dict[str, CommitFacts]) -> list[Session]:
    """One Session per agent session id the commits name, newest last commit first. Tokens and
    API calls count each checkpoint once; files are the distinct files the session touched."""
    by_id: dict[str, Session] = {}
    counted: set[str] = set()
    for report in reports:
        if report.session_id is None:
            continue
        session = by_id.setdefault(report.session_id, Session(report.session_id))
        session.commits += 1
        fact = facts.get(report.commit)
        when = (fact.time if fact else 0, report.commit)
        # git rev-list lists newer commits first: of two at the same time, the later listed is
        # the older one.
        if session.first is None or when[0] <= session.first[0]:
            session.first = when
        if session.last is None or when[0] > session.last[0]:
            session.last = when
        if report.checkpoint_id is None or report.checkpoint_id in counted:
            continue
        counted.add(report.checkpoint_id)
        session.checkpoints += 1
        t = report.telemetry
        if t is None:
            continue
        for key in SHOWN_TOKENS:
            session.tokens[key] += t.tokens.get(key) or 0
        session.api_calls += t.api_call_count or 0
        session.files.update(t.files_touched or [])
    return sorted(by_id.values(), key=lambda s: s.last[0] if s.last else 0, reverse=True)


SESSION_TEXT_COLUMNS = ("session", "commits", "tokens in/out/cache read", "calls", "files", "first", "last")


def session_text_row(session: Session) -> tuple[str, ...]:
    row = session.as_json()
    tokens = "/".join(f"{session.tokens[key]:,}" for key in SHOWN_TOKENS)
    return (
        session.session_id,
        str(session.commits),
        tokens,
        f"{session.api_calls:,}",
        str(row["files"]),
        f"{(row['first_commit'] or '-')[:12]} {row['first_date'] or ''}".strip(),
        f"{(row['last_commit'] or '-')[:12]} {row['last_date'] or ''}".strip(),
    )


# The telemetry's fields that hold an object: their keys are the columns, and a missing object
# leaves those cells empty rather than making a column of its own.
OBJECT_FIELDS = {
    "telemetry.tokens",
    "telemetry.subagent_tokens",
    "telemetry.agent_attribution",
    "telemetry.tarnel_tool_usage",
}


def flatten(value: Any, prefix: str, into: dict[str, Any]) -> None:
    """Objects become dotted columns; lists and scalars are one cell each."""
    if isinstance(value, dict):
        for key, item in value.items():
            flatten(item, f"{prefix}.{key}" if prefix else key, into)
    elif value is not None or prefix not in OBJECT_FIELDS:
        into[prefix] = value


def cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return json.dumps(value)
    return str(value)


def write_commit_csv(out: IO[str], objects: list[dict[str, Any]]) -> None:
    """The JSON objects of the commits as CSV: the same fields, the telemetry's objects as
    dotted columns (telemetry.tokens.input), lists as JSON text, null as an empty cell. The
    columns are every field any commit has, in the order they first appear."""
    rows = []
    columns: dict[str, None] = {"commit": None, "checkpoint_id": None, "session_id": None}
    for obj in objects:
        row: dict[str, Any] = {}
        flatten({key: value for key, value in obj.items() if key != "reason"}, "", row)
        if row.get("telemetry", 0) is None:
            del row["telemetry"]
        row["reason"] = obj["reason"]
        rows.append(row)
        columns.update(dict.fromkeys(key for key in row if key != "reason"))
    columns["reason"] = None
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([cell(row.get(column)) for column in columns])


def write_session_csv(out: IO[str], rows: list[Session]) -> None:
    writer = csv.writer(out, lineterminator="\n")
    objects = [session.as_json() for session in rows]
    columns = list(Session("").as_json())
    writer.writerow(columns)
    for obj in objects:
        writer.writerow([cell(obj[column]) for column in columns])

"""Reports what the Entire adapter reads from a repository.

With no arguments it builds a small sample repository (a commit linked to a
checkpoint with metadata and a transcript) and reports on that. Given a
repository path, and optionally a commit (default HEAD), it reports on that
repository instead.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from tarnel_precommit.agents import entire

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


def git(repo: Path, *args: str, input: bytes | None = None, env: dict | None = None) -> str:
    done = subprocess.run(["git", *args], cwd=repo, input=input, capture_output=True, check=True, env=env)
    return done.stdout.decode()


def build_sample(root: Path) -> tuple[Path, str]:
    """A repository with one commit linked to a checkpoint on the checkpoint branch."""
    repo = root / "sample"
    repo.mkdir()
    env = {
        **os.environ,
        "GIT_AUTHOR_NAME": "Demo",
        "GIT_AUTHOR_EMAIL": "demo@example.invalid",
        "GIT_COMMITTER_NAME": "Demo",
        "GIT_COMMITTER_EMAIL": "demo@example.invalid",
    }
    git(repo, "init", "-q", "-b", "main", env=env)
    (repo / "parser.py").write_text("def parse(text):\n    return text.split()\n")
    git(repo, "add", "parser.py", env=env)
    message = f"Tighten the parser\n\nEntire-Checkpoint: {SAMPLE_CHECKPOINT}\n"
    git(repo, "commit", "-q", "-F", "-", input=message.encode(), env=env)
    commit = git(repo, "rev-parse", "HEAD").strip()

    # The checkpoint branch is written with plumbing, as the recording tool does:
    # no checkout, just a tree of the checkpoint's files.
    index_env = {**env, "GIT_INDEX_FILE": str(root / "checkpoint-index")}
    directory = f"{SAMPLE_CHECKPOINT[:2]}/{SAMPLE_CHECKPOINT[2:]}"
    files = {
        f"{directory}/0/metadata.json": json.dumps(SAMPLE_METADATA, indent=2),
        f"{directory}/0/full.jsonl": "\n".join(json.dumps(r) for r in SAMPLE_TRANSCRIPT) + "\n",
        f"{directory}/metadata.json": json.dumps({"token_usage": SAMPLE_METADATA["token_usage"]}),
    }
    for path, content in files.items():
        blob = git(repo, "hash-object", "-w", "--stdin", input=content.encode(), env=index_env).strip()
        git(repo, "update-index", "--add", "--cacheinfo", f"100644,{blob},{path}", env=index_env)
    tree = git(repo, "write-tree", env=index_env).strip()
    checkpoint_commit = git(repo, "commit-tree", tree, "-m", "Checkpoint", env=index_env).strip()
    git(repo, "update-ref", f"refs/heads/{entire.CHECKPOINT_BRANCH}", checkpoint_commit, env=env)
    return repo, commit


def print_table(rows: list[tuple[str, object]], indent: str = "  ") -> None:
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"{indent}{label.ljust(width)}  {value}")


def report(repo: Path, commit: str) -> int:
    adapter = entire.EntireAdapter()
    print(f"Repository: {repo}")
    print(f"Commit:     {commit}")
    if not adapter.is_available(repo):
        print(f"No Entire checkpoint data here: the branch {entire.CHECKPOINT_BRANCH} does not exist.")
        return 0
    print(f"Checkpoint branch {entire.CHECKPOINT_BRANCH}: present")

    session_id = adapter.get_agent_session_id_for_commit(commit, repo)
    print(f"Agent session id: {session_id if session_id is not None else '(none recorded)'}")

    telemetry = adapter.get_telemetry_for_commit(commit, repo)
    if telemetry is None:
        print("No telemetry for this commit (no checkpoint trailer, no usable metadata, or all-zero tokens).")
        return 0

    print(f"Model: {telemetry.model}    API calls: {telemetry.api_call_count}")
    print("Tokens:")
    header = [("", "main agent", "sub-agents")]
    sub = telemetry.subagent_tokens or {}
    rows = [(key, telemetry.tokens.get(key), sub.get(key, "-")) for key in telemetry.tokens]
    widths = [max(len(str(r[i])) for r in header + rows) for i in range(3)]
    for row in header + rows:
        print(
            "  "
            + "  ".join(
                str(cell).rjust(widths[i]) if i else str(cell).ljust(widths[i]) for i, cell in enumerate(row)
            )
        )
    if telemetry.agent_attribution:
        a = telemetry.agent_attribution
        print(
            f"Attribution: {a['agent_lines']} agent lines, {a['human_added']} human lines added, "
            f"{a['agent_percentage']:.1f}% agent"
        )
    if telemetry.files_touched is not None:
        print("Files touched:")
        for name in telemetry.files_touched:
            print(f"  {name}")
    print(f"Skills used: {', '.join(telemetry.skills_used) if telemetry.skills_used else '(none)'}")
    usage = telemetry.tarnel_tool_usage or {}
    print("tarnel tool usage:")
    print_table(
        [
            ("MCP tools", ", ".join(usage.get("mcp_calls", [])) or "(none)"),
            ("CLI subcommands", ", ".join(usage.get("cli_calls", [])) or "(none)"),
            ("tarnel skills", ", ".join(usage.get("skills", [])) or "(none)"),
        ]
    )
    return 0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "repo", nargs="?", type=Path, help="repository to report on (default: a built sample)"
    )
    parser.add_argument("commit", nargs="?", default="HEAD", help="commit to report on (default: HEAD)")
    args = parser.parse_args(argv)
    if args.repo is not None:
        if not args.repo.is_dir():
            print(f"Not a directory: {args.repo}", file=sys.stderr)
            return 2
        return report(args.repo, args.commit)
    with tempfile.TemporaryDirectory(prefix="entire-demo-") as tmp:
        repo, commit = build_sample(Path(tmp))
        print("Built a sample repository with one checkpointed commit.\n")
        return report(repo, commit)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

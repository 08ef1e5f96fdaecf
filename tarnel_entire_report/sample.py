"""The sample repository: a short history whose commits show each kind of answer."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path


def git(repo: Path, *args: str, input: bytes | None = None, env: dict[str, str] | None = None) -> str:
    """Runs git in `repo` and returns its output; raises CalledProcessError on failure."""
    done = subprocess.run(["git", *args], cwd=repo, input=input, capture_output=True, check=True, env=env)
    return done.stdout.decode("utf-8", "surrogateescape")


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

"""Real git repositories for the tests, and fake `git` programs for provoking faults."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
from pathlib import Path

BRANCH = "entire/checkpoints/v1"
REAL_GIT = shutil.which("git")

_ENV = {
    "GIT_AUTHOR_NAME": "Test",
    "GIT_AUTHOR_EMAIL": "test@example.invalid",
    "GIT_COMMITTER_NAME": "Test",
    "GIT_COMMITTER_EMAIL": "test@example.invalid",
    "GIT_CONFIG_NOSYSTEM": "1",
}


class Repo:
    """A git repository in a temporary directory, driven by the real git."""

    def __init__(self, path: Path):
        self.path = Path(path)

    def git(self, *args: str, input: bytes | None = None) -> str:
        env = {**os.environ, **_ENV, "HOME": str(self.path)}
        done = subprocess.run(
            [REAL_GIT, *args], cwd=self.path, input=input, capture_output=True, env=env, check=True
        )
        return done.stdout.decode("utf-8", "surrogateescape")

    def commit(self, message: str, files: dict[str, str | bytes] | None = None) -> str:
        """Commits `files` (path -> content) on the current branch; returns the hash."""
        for name, content in (files or {"file.txt": message}).items():
            target = self.path / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content.encode() if isinstance(content, str) else content)
            self.git("add", "--", name)
        self.git("commit", "-q", "--allow-empty", "--cleanup=verbatim", "-F", "-", input=message.encode())
        return self.git("rev-parse", "HEAD").strip()

    def commit_with_checkpoint(self, checkpoint_id: str, body: str = "Change things") -> str:
        return self.commit(f"{body}\n\nEntire-Checkpoint: {checkpoint_id}\n")

    def write_branch(self, files: dict[str, str | bytes], branch: str = BRANCH) -> str:
        """Makes `branch` point at a new commit whose tree holds exactly `files`."""
        blobs = {}
        for name, content in files.items():
            data = content.encode() if isinstance(content, str) else content
            blobs[name] = self.git("hash-object", "-w", "--stdin", input=data).strip()
        return write_branch_of_blobs(self, blobs, branch)

    def write_checkpoint(
        self, checkpoint_id: str, files: dict[str, str | bytes], branch: str = BRANCH
    ) -> str:
        """Writes `files` (paths relative to the checkpoint directory) on the branch."""
        shard, rest = checkpoint_id[:2], checkpoint_id[2:]
        return self.write_branch({f"{shard}/{rest}/{name}": data for name, data in files.items()}, branch)


def make_repo(path: Path) -> Repo:
    path.mkdir(parents=True, exist_ok=True)
    repo = Repo(path)
    repo.git("init", "-q", "-b", "main")
    return repo


def install_fake_git(bin_dir: Path, script: str) -> Path:
    """Writes an executable `git` (a bash script body) into `bin_dir`; returns the dir.

    The script can call the real git as "$REAL_GIT".
    """
    bin_dir.mkdir(parents=True, exist_ok=True)
    path = bin_dir / "git"
    path.write_text(f"#!/bin/bash\nREAL_GIT={REAL_GIT}\n{script}\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return bin_dir


def recording_git_script(log: Path) -> str:
    """A fake git body that appends its argument vector (one line, NUL-separated) to `log`
    and then runs the real git."""
    return f'printf "%s\\0" "$@" >> {log}\nprintf "\\n" >> {log}\nexec "$REAL_GIT" "$@"'


def read_recorded(log: Path) -> list[list[str]]:
    if not log.exists():
        return []
    calls = []
    for line in log.read_bytes().split(b"\0\n"):
        if line:
            calls.append([part.decode("utf-8", "surrogateescape") for part in line.split(b"\0")])
    return calls


def child_processes() -> list[tuple[int, str]]:
    """(pid, state) of every process, zombies included, whose parent is this process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[1]) == os.getpid():
            found.append((int(entry), fields[0]))
    return found


def stream_blob(repo: Repo, chunks) -> str:
    """Stores the bytes of `chunks` (an iterable of bytes) as one blob in `repo`, streamed
    to git so that a large blob never sits whole in this process; returns its id."""
    env = {**os.environ, **_ENV, "HOME": str(repo.path)}
    with subprocess.Popen(
        [REAL_GIT, "hash-object", "-w", "--stdin"],
        cwd=repo.path,
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    ) as git:
        for chunk in chunks:
            git.stdin.write(chunk)
        out, _ = git.communicate()
    if git.returncode != 0:
        raise RuntimeError(f"git hash-object failed with status {git.returncode}")
    return out.decode().strip()


def write_branch_of_blobs(repo: Repo, blobs: dict[str, str], branch: str = BRANCH) -> str:
    """Makes `branch` point at a new commit whose tree holds exactly `blobs` (path -> id of
    a blob already stored, as stream_blob gives it)."""
    index = repo.path / ".git" / "tmp-index"
    env = {**os.environ, **_ENV, "HOME": str(repo.path), "GIT_INDEX_FILE": str(index)}
    index.unlink(missing_ok=True)

    def run(*args: str) -> str:
        return subprocess.run(
            [REAL_GIT, *args], cwd=repo.path, capture_output=True, env=env, check=True
        ).stdout.decode()

    for name, blob in blobs.items():
        run("update-index", "--add", "--cacheinfo", f"100644,{blob},{name}")
    tree = run("write-tree").strip()
    commit = run("commit-tree", tree, "-m", "checkpoints").strip()
    run("update-ref", f"refs/heads/{branch}", commit)
    index.unlink(missing_ok=True)
    return commit

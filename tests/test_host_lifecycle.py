"""The host process around a query: memory running out while git writes, the interpreter
ending while calls run in daemon threads, and process states the host may set up (ignored
SIGCHLD). Each case runs in a child interpreter of its own, bounded by a time-out."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from gitrepo import install_fake_git, make_repo

UNDER_SANITIZER = "libasan" in Path("/proc/self/maps").read_text()


def run_child(code: str, *args: str, path_first: Path | None = None, timeout: float = 60):
    """Runs `code` in a fresh interpreter (the fake git dir `path_first` first on PATH);
    returns the finished process."""
    env = dict(os.environ)
    if path_first is not None:
        env["PATH"] = f"{path_first}{os.pathsep}{env['PATH']}"
    return subprocess.run(
        [sys.executable, "-P", "-c", code, *args], env=env, capture_output=True, text=True, timeout=timeout
    )


def process_gone(pid: int) -> bool:
    """True when `pid` is gone or a zombie (dead, waiting for its parent)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] in "ZX"


# --- memory exhaustion ---------------------------------------------------------------

CAPPED_CHILD = """
import json, os, resource, sys
from tarnel_precommit.agents.entire import EntireAdapter

method, repo = sys.argv[1], sys.argv[2]
adapter = EntireAdapter()
in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
cap = in_use + (60 << 20)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
try:
    if method == "is_available":
        adapter.is_available(repo)
    else:
        getattr(adapter, method)("HEAD", repo)
    outcome = "returned"
except MemoryError:
    outcome = "MemoryError"
print(json.dumps(outcome))
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer runtime reserves the address space")
@pytest.mark.parametrize("method", ["is_available", "get_telemetry_for_commit"])
def test_output_too_large_for_memory_raises_memory_error_and_kills_git(tmp_path, method):
    # git writes 400 MB into a process capped 60 MB above its use, then would hang: the
    # call raises the host's MemoryError (not an abort, not a silent no-result), and the
    # git it started is killed.
    repo = make_repo(tmp_path / "repo")
    pid_file = tmp_path / "git.pid"
    bin_dir = install_fake_git(
        tmp_path / "bin", f"echo $$ > {pid_file}\nhead -c 400000000 /dev/zero\nexec sleep 1000"
    )
    done = run_child(CAPPED_CHILD, method, str(repo.path), path_first=bin_dir)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == "MemoryError"
    assert process_gone(int(pid_file.read_text()))

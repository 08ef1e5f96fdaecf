"""The host process around a query: memory running out while git writes, the interpreter
ending while calls run in daemon threads, and process states the host may set up (ignored
SIGCHLD). Each case runs in a child interpreter of its own, bounded by a time-out."""

from __future__ import annotations

import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

from gitrepo import install_fake_git, make_repo

UNDER_SANITIZER = "libasan" in Path("/proc/self/maps").read_text()


def run_child(
    code: str,
    *args: str,
    path_first: Path | None = None,
    env: dict | None = None,
    timeout: float = 60,
    python: Path | str = sys.executable,
):
    """Runs `code` in a fresh interpreter, this one or `python` (the fake git dir `path_first`
    first on PATH, `env` added to the environment); returns the finished process."""
    env = {**os.environ, **(env or {})}
    if path_first is not None:
        env["PATH"] = f"{path_first}{os.pathsep}{env['PATH']}"
    return subprocess.run(
        [str(python), "-P", "-c", code, *args], env=env, capture_output=True, text=True, timeout=timeout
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


# --- interpreter shutdown while calls run --------------------------------------------

CHECKPOINT_ID = "abcdef0123"
DOCUMENT = {
    "session_id": "sess-1",
    "model": "model-1",
    "token_usage": {"input_tokens": 100, "output_tokens": 50, "api_call_count": 4},
    "files_touched": ["a.py"],
}
TRANSCRIPT = "\n".join(
    json.dumps({"type": "tool_use", "name": "Skill", "input": {"skill": f"skill-{i % 7}"}})
    for i in range(2000)
)


def make_good_repo(path: Path):
    """A repository whose HEAD has a full checkpoint (metadata and transcript)."""
    repo = make_repo(path)
    repo.commit_with_checkpoint(CHECKPOINT_ID)
    cut = f"{CHECKPOINT_ID[:2]}/{CHECKPOINT_ID[2:]}"
    repo.write_branch({f"{cut}/0/metadata.json": json.dumps(DOCUMENT), f"{cut}/0/full.jsonl": TRANSCRIPT})
    return repo


@pytest.fixture
def good_repo(tmp_path):
    return make_good_repo(tmp_path / "repo")


DAEMONS_AT_EXIT = """
import sys, threading, time
from tarnel_precommit.agents.entire import EntireAdapter

repo, method = sys.argv[1], sys.argv[2]
adapter = EntireAdapter()

if method == "with_python_inside":
    # Python code runs inside every call (the decoder of each metadata document and
    # transcript line), and may give the lock up there and be ended while taking it back.
    import json
    from tarnel_precommit.agents import entire
    host_loads = json.loads
    def slow_loads(text):
        sum(range(200))
        return host_loads(text)
    entire.json = type(json)("json")
    entire.json.loads = slow_loads
    entire.json.JSONDecodeError = json.JSONDecodeError

def call():
    if method == "is_available":
        return adapter.is_available(repo)
    return adapter.get_telemetry_for_commit("HEAD", repo)

assert call(), "the repository gives no answer"
def loop():
    while True:
        call()

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("main returns", flush=True)
"""


DAEMON_METHODS = ["get_telemetry_for_commit", "is_available", "with_python_inside"]


def assert_ends_cleanly_with_daemons(repo, method, attempts=8, python: Path | str = sys.executable):
    """Runs DAEMONS_AT_EXIT `attempts` times; each run must end with status 0."""
    for attempt in range(attempts):
        done = run_child(DAEMONS_AT_EXIT, str(repo.path), method, timeout=60, python=python)
        assert (done.returncode, done.stdout) == (0, "main returns\n"), (attempt, done.stderr)


@pytest.mark.parametrize("method", DAEMON_METHODS)
def test_interpreter_ends_cleanly_while_daemon_threads_run_queries(good_repo, method):
    # The main thread returns while four daemon threads are inside calls: some wait on a
    # git, some are taking the interpreter lock back, and the interpreter ends those with
    # pthread_exit, which unwinds through the module's frames. Each run must end with status 0.
    assert_ends_cleanly_with_daemons(good_repo, method)


HUNG_AT_EXIT = """
import sys, threading, time
from tarnel_precommit.agents.entire import EntireAdapter

repo, pid_file = sys.argv[1], sys.argv[2]
adapter = EntireAdapter()
threading.Thread(target=adapter.is_available, args=(repo,), daemon=True).start()
deadline = time.monotonic() + 20
while not open(pid_file).read().strip():
    assert time.monotonic() < deadline, "the fake git never started"
    time.sleep(0.01)
print("main returns", flush=True)
"""


def test_a_git_hung_in_a_daemon_thread_dies_with_the_interpreter(tmp_path):
    repo = make_repo(tmp_path / "repo")
    pid_file = tmp_path / "git.pid"
    bin_dir = install_fake_git(tmp_path / "bin", f"echo $$ > {pid_file}\nexec sleep 1000")
    for attempt in range(6):
        pid_file.write_text("")
        done = run_child(HUNG_AT_EXIT, str(repo.path), str(pid_file), path_first=bin_dir, timeout=60)
        git_pid = int(pid_file.read_text())
        try:
            assert (done.returncode, done.stdout) == (0, "main returns\n"), (attempt, done.stderr)
            deadline = time.monotonic() + 2
            while not process_gone(git_pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            assert process_gone(git_pid), f"the git left by run {attempt} still runs"
        finally:
            if not process_gone(git_pid):
                os.kill(git_pid, signal.SIGKILL)


# --- a git whose exit status another waiter takes -------------------------------------

# ioctl PIDFD_GET_INFO with the structure's first, 64-byte layout; PIDFD_INFO_EXIT in its mask.
PIDFD_GET_INFO = (3 << 30) | (64 << 16) | (0xFF << 8) | 11
PIDFD_INFO_EXIT = 1 << 3


def kernel_keeps_exit_status() -> bool:
    """Whether the kernel keeps a reaped process's exit status for the holders of its pidfd."""
    child = subprocess.Popen(["sh", "-c", "exit 7"])
    fd = os.pidfd_open(child.pid)
    try:
        child.wait()
        info = bytearray(64)
        struct.pack_into("Q", info, 0, PIDFD_INFO_EXIT)
        try:
            fcntl.ioctl(fd, PIDFD_GET_INFO, info)
        except OSError:
            return False
        (mask,) = struct.unpack_from("Q", info, 0)
        (status,) = struct.unpack_from("i", info, 60)
        return bool(mask & PIDFD_INFO_EXIT) and os.waitstatus_to_exitcode(status) == 7
    finally:
        os.close(fd)


STATUS_TAKEN = """
import json, os, signal, sys, threading, time
from tarnel_precommit.agents.entire import EntireAdapter

mode, repo, plain = sys.argv[1:4]
if mode == "SIGCHLD ignored":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
else:
    def reap_any_child():
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                time.sleep(0.001)
    threading.Thread(target=reap_any_child, daemon=True).start()
adapter = EntireAdapter()
print(json.dumps({
    "repository": [adapter.is_available(repo) for _ in range(10)],
    "plain": [adapter.is_available(plain) for _ in range(10)],
}))
"""


@pytest.mark.parametrize("mode", ["SIGCHLD ignored", "a thread waits for any child"])
def test_an_exit_status_taken_by_another_waiter_is_never_taken_for_success(tmp_path, mode):
    # Either way git's status may be reaped before the module's own wait. A lost status is
    # no result, never status 0: a directory that is not a repository never gives True.
    # Where the kernel keeps the status for the holders of a pidfd, the module reads it
    # there, so the repository with the branch gives True; only a git that was reaped
    # before the module could open its pidfd still gives no result (False). Where the
    # kernel keeps nothing, the answer is whatever the race left.
    # A real git can end before the module opens its pidfd whenever the machine is busy
    # enough that the spawning thread waits for a processor; on such a machine every run
    # could be lost. A git that first waits a little is still running by then.
    repo = make_repo(tmp_path / "repo")
    repo.write_branch({"x": "y"})
    plain = tmp_path / "plain"
    plain.mkdir()
    slow_git = install_fake_git(tmp_path / "bin", 'sleep 0.2\nexec "$REAL_GIT" "$@"')
    env_ceiling = {"GIT_CEILING_DIRECTORIES": str(tmp_path)}
    done = run_child(STATUS_TAKEN, mode, str(repo.path), str(plain), path_first=slow_git, env=env_ceiling)
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout)
    assert answers["plain"] == [False] * 10
    if kernel_keeps_exit_status():
        assert True in answers["repository"]


FORK_WHILE_A_QUERY_WAITS = """
import os, sys, threading, time
from tarnel_precommit.agents.entire import EntireAdapter
answers = []
worker = threading.Thread(target=lambda: answers.append(EntireAdapter.is_available(".")))
worker.start()
time.sleep(0.3)  # the query's git is running now
pid = os.fork()
if pid == 0:
    sys.exit(0)  # the fork ends through the interpreter's own shutdown
os.waitpid(pid, 0)
worker.join()
print(answers)
"""


def test_a_forked_process_leaves_the_parents_git_alone(tmp_path):
    """The fork's end (its exit hook included) must not kill the git its parent waits on."""
    bin_dir = tmp_path / "bin"
    install_fake_git(bin_dir, "sleep 1; exit 0")
    done = run_child(FORK_WHILE_A_QUERY_WAITS, path_first=bin_dir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[True]"


def test_an_emptied_c_environment_is_no_crash(tmp_path):
    """clearenv() in the C library leaves the process with no environment at all."""
    code = (
        "import ctypes, sys\n"
        "from tarnel_precommit.agents.entire import EntireAdapter\n"
        "ctypes.CDLL(None).clearenv()\n"
        "print(EntireAdapter.is_available(sys.argv[1]))\n"
    )
    done = run_child(code, str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "False"

"""The branch probe and the checkpoint trailer lookup, against real git and fake gits."""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from gitrepo import BRANCH, REAL_GIT, child_processes

TRAILER_FORMAT = "--format=%(trailers:key=Entire-Checkpoint,valueonly)"


@pytest.fixture(autouse=True)
def no_repository_above(tmp_path, monkeypatch):
    # A directory that is not a repository must not find one further up.
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path))


def printing_git(fake_git, tmp_path, stdout: bytes, stderr: bytes = b"", status: int = 0):
    """A fake git that prints fixed bytes on both streams and exits with `status`."""
    out, err = tmp_path / "fake-stdout", tmp_path / "fake-stderr"
    out.write_bytes(stdout)
    err.write_bytes(stderr)
    fake_git(f"cat {out}\ncat {err} >&2\nexit {status}")


# --- is_available ------------------------------------------------------------------


def test_probe_finds_the_local_branch_for_every_kind_of_root(adapter, repo, monkeypatch):
    assert adapter.is_available(repo.path) is False
    repo.write_branch({"ab/cdef/metadata.json": "{}"})
    assert adapter.is_available(repo.path) is True
    assert adapter.is_available(str(repo.path)) is True
    assert adapter.is_available(os.fsencode(repo.path)) is True
    monkeypatch.chdir(repo.path)
    assert adapter.is_available(None) is True


def test_probe_answers_false_without_the_local_branch(adapter, repo, tmp_path, monkeypatch, capfd):
    commit = repo.commit("first")
    assert adapter.is_available(repo.path) is False
    # Only a remote-tracking copy under another remote's name.
    repo.git("update-ref", f"refs/remotes/origin/{BRANCH}", commit)
    assert adapter.is_available(repo.path) is False
    plain = tmp_path / "plain"
    plain.mkdir()
    assert adapter.is_available(plain) is False
    assert adapter.is_available(tmp_path / "missing") is False
    assert adapter.is_available(repo.path / "file.txt") is False  # not a directory
    monkeypatch.setenv("PATH", str(tmp_path / "empty-bin"))
    repo.write_branch({"x": "y"})
    assert adapter.is_available(repo.path) is False
    # git's complaints never reach the terminal.
    assert capfd.readouterr() == ("", "")


def test_probe_passes_the_branch_named_at_call_time(entire, adapter, repo, recorded_git, monkeypatch):
    repo.write_branch({"x": "y"})
    repo.write_branch({"x": "y"}, branch="other/v2")
    monkeypatch.setattr(entire, "CHECKPOINT_BRANCH", "other/v2")
    assert adapter.is_available(repo.path) is True
    monkeypatch.setattr(entire, "CHECKPOINT_BRANCH", "not/there")
    assert adapter.is_available(repo.path) is False
    assert recorded_git() == [["rev-parse", "--verify", "other/v2"], ["rev-parse", "--verify", "not/there"]]


def test_probe_runs_git_in_the_inherited_environment(adapter, repo, tmp_path, monkeypatch):
    repo.write_branch({"x": "y"})
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.setenv("GIT_DIR", str(repo.path / ".git"))
    assert adapter.is_available(elsewhere) is True


def test_probe_of_a_hanging_git_gives_false_and_leaves_no_child(adapter, repo, fake_git):
    fake_git("exec sleep 60")
    started = time.monotonic()
    assert adapter.is_available(repo.path) is False
    elapsed = time.monotonic() - started
    assert 4 <= elapsed < 30  # ended by the time-out, not by the sleep
    assert child_processes() == []


def test_probe_of_a_git_that_exited_does_not_wait_for_its_background_child(adapter, repo, fake_git, tmp_path):
    # git exits at once with status 0, leaving a background process that holds its stdout
    # and stderr open for 30 s: the answer comes when git has exited, not at the pipes' end
    # (the bound is on a hang, well under the 5 s time-out).
    pid_file = tmp_path / "background.pid"
    fake_git(f"sleep 30 &\necho $! > {pid_file}\nexit 0")
    try:
        started = time.monotonic()
        assert adapter.is_available(repo.path) is True
        assert time.monotonic() - started < 2
    finally:
        os.kill(int(pid_file.read_text()), signal.SIGKILL)


@pytest.mark.parametrize("kind", ["script without #!", "file without execute permission", "directory"])
def test_a_git_first_on_path_that_cannot_run_is_skipped_for_the_next(
    adapter, repo, tmp_path, monkeypatch, kind
):
    # The host's subprocess skips a PATH entry whose git it cannot execute and runs the next.
    repo.write_branch({"x": "y"})
    repo.commit_with_checkpoint("abcdef0123")
    first = tmp_path / "first"
    first.mkdir()
    if kind == "directory":
        (first / "git").mkdir()
    else:
        (first / "git").write_text(
            "echo wrong\nexit 0\n" if kind == "script without #!" else "#!/bin/sh\nexit 0\n"
        )
        (first / "git").chmod(0o755 if kind == "script without #!" else 0o644)
    monkeypatch.setenv("PATH", f"{first}{os.pathsep}{Path(REAL_GIT).parent}")
    assert adapter.is_available(repo.path) is True
    assert adapter._get_checkpoint_id("HEAD", repo.path) == "abcdef0123"
    monkeypatch.setenv("PATH", str(first))
    assert adapter.is_available(repo.path) is False


def test_without_path_git_is_looked_up_on_the_hosts_default(adapter, repo, monkeypatch):
    # As the host's subprocess does: no PATH at all means os.defpath.
    repo.write_branch({"x": "y"})
    monkeypatch.delenv("PATH")
    found = any(os.access(os.path.join(d, "git"), os.X_OK) for d in os.defpath.split(os.pathsep) if d)
    assert adapter.is_available(repo.path) is found


@pytest.mark.parametrize(
    "root, error",
    [
        ("/tmp/a\0b", ValueError),
        (b"/tmp/a\0b", ValueError),
        (Path("/tmp/a\0b"), ValueError),
        (12, TypeError),
        (["/tmp"], TypeError),
    ],
    ids=["text with NUL", "bytes with NUL", "path with NUL", "int", "list"],
)
def test_probe_refuses_roots_that_cannot_be_a_directory(adapter, recorded_git, root, error):
    with pytest.raises(error):
        adapter.is_available(root)
    assert recorded_git() == []


# --- _get_checkpoint_id ------------------------------------------------------------


@pytest.mark.parametrize(
    "message, expected",
    [
        ("Change\n\nEntire-Checkpoint: abcdef012345\n", "abcdef012345"),
        ("Change\n\nentire-checkpoint: abcdef012345\n", "abcdef012345"),
        ("Change\n\nENTIRE-CHECKPOINT:    abcdef012345   \n", "abcdef012345"),
        ("Change\n\nSigned-off-by: T <t@example.invalid>\nEntire-Checkpoint: abc\n", "abc"),
        ("Change\n\nEntire-Checkpoint: aaa\nEntire-Checkpoint: bbb\n", "aaa\nbbb"),
        ("Change\n\nNo trailer here.\n", None),
        ("Subject\n\nEntire-Checkpoint: abc is mentioned here\n\nand the message goes on.\n", None),
    ],
    ids=[
        "plain",
        "lower case",
        "upper case and spaces",
        "among other trailers",
        "two trailers",
        "none",
        "body only",
    ],
)
def test_trailer_values(adapter, repo, recorded_git, message, expected):
    commit = repo.commit(message)
    assert adapter._get_checkpoint_id(commit, repo.path) == expected
    assert recorded_git() == [["log", "-1", TRAILER_FORMAT, commit]]


def test_revision_forms(adapter, repo, monkeypatch):
    repo.commit("Add notes\n\nEntire-Checkpoint: notes01\n", {"notes.txt": "n"})
    head = repo.commit("Later\n\nEntire-Checkpoint: later02\n", {"other.txt": "o"})
    assert adapter._get_checkpoint_id(head[:8], repo.path) == "later02"
    assert adapter._get_checkpoint_id("HEAD~1", str(repo.path)) == "notes01"
    # Not a revision but a file: the native runner ends git's arguments with "--", so
    # git refuses it rather than list the newest commit that touched the file.
    assert adapter._get_checkpoint_id("notes.txt", repo.path) is None
    assert adapter._get_checkpoint_id("0" * 40, repo.path) is None
    assert adapter._get_checkpoint_id("no-such-thing", repo.path) is None
    assert adapter._get_checkpoint_id("", repo.path) is None
    monkeypatch.chdir(repo.path)
    assert adapter._get_checkpoint_id("HEAD", None) == "later02"


@pytest.mark.parametrize("commit_hash", ["*", "[a-z]*", "notes.txt", "*.txt"])
def test_a_commit_argument_that_is_no_revision_gives_none(adapter, repo, commit_hash):
    repo.commit("Add notes\n\nEntire-Checkpoint: notes01\n", {"notes.txt": "n"})
    assert adapter._get_checkpoint_id(commit_hash, repo.path) is None
    assert adapter.get_agent_session_id_for_commit(commit_hash, repo.path) is None


def test_a_replaced_run_still_gets_the_documented_arguments(adapter, repo, monkeypatch):
    # The host's own runner is handed the argument vector as documented, without "--",
    # and git then takes a file name for a path as it always has.
    repo.commit("Add notes\n\nEntire-Checkpoint: notes01\n", {"notes.txt": "n"})
    seen = []
    real_run = subprocess.run

    def recording_run(args, **kwargs):
        seen.append(list(args))
        return real_run(args, **kwargs)

    monkeypatch.setattr(subprocess, "run", recording_run)
    assert adapter._get_checkpoint_id("notes.txt", repo.path) == "notes01"
    assert seen == [["git", "log", "-1", TRAILER_FORMAT, "notes.txt"]]


def test_no_result_and_not_a_repository_give_none(adapter, repo, tmp_path, monkeypatch):
    head = repo.commit("Change\n\nEntire-Checkpoint: abc\n")
    plain = tmp_path / "plain"
    plain.mkdir()
    assert adapter._get_checkpoint_id(head, plain) is None
    assert adapter._get_checkpoint_id(head, tmp_path / "missing") is None
    monkeypatch.setenv("PATH", str(tmp_path / "empty-bin"))
    assert adapter._get_checkpoint_id(head, repo.path) is None


@pytest.mark.parametrize("commit_hash", ["--all", "-1", "-"])
def test_leading_dash_starts_no_git(adapter, repo, recorded_git, commit_hash):
    repo.commit("Change\n\nEntire-Checkpoint: abc\n")
    assert adapter._get_checkpoint_id(commit_hash, repo.path) is None
    assert recorded_git() == []


def test_nul_in_commit_hash_is_refused(adapter, repo, recorded_git):
    with pytest.raises(ValueError):
        adapter._get_checkpoint_id("HEAD\0", repo.path)
    assert recorded_git() == []


@pytest.mark.parametrize(
    "stdout, stderr, status, expected",
    [
        (b"aaa\r\nbbb\r\n\r\n", b"", 0, "aaa\nbbb"),
        (b"aaa\rbbb\r\r", b"", 0, "aaa\nbbb"),
        (b"aaa\r\r\nbbb\n", b"", 0, "aaa\n\nbbb"),
        ("\u3000\u00a0\x1c abc\u2028\x85\x0b\n\n".encode(), b"", 0, "abc"),
        ("\u200babc\n".encode(), b"", 0, "\u200babc"),  # a zero-width space is not whitespace
        ("caf\u00e9-01\n".encode(), b"", 0, "caf\u00e9-01"),
        (b"abc\n\n", b"", 128, "abc"),  # the exit status is not looked at
        (b"abc\n\n", b"fatal: \xff\xfe bad bytes\n", 0, "abc"),  # stderr is never decoded
        (b"\xff\xfeabc\n", b"", 0, None),  # undecodable output is no result
        (b" \n\t\n", b"", 0, None),
    ],
    ids=[
        "CRLF",
        "lone CR",
        "CR then CRLF",
        "unicode whitespace",
        "zero-width space",
        "non-ASCII",
        "non-zero status",
        "bad stderr",
        "bad stdout",
        "blank",
    ],
)
def test_trailer_output_handling(adapter, repo, fake_git, tmp_path, stdout, stderr, status, expected):
    printing_git(fake_git, tmp_path, stdout, stderr, status)
    assert adapter._get_checkpoint_id("HEAD", repo.path) == expected


# Characters where native trimming and line-end translation can go wrong.
TRICKY = st.sampled_from(
    list(" \t\n\r\x0b\x0c\x1c\x1f\x85\xa0\u1680\u2000\u200a\u200b\u2028\u3000\ufeff")
    + ["a", "\u00e9", "\U0001f600", "-"]
)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=st.lists(TRICKY, max_size=12).map("".join))
def test_trailer_output_matches_host_text_handling(adapter, repo, fake_git, tmp_path, text):
    printing_git(fake_git, tmp_path, text.encode())
    expected = text.replace("\r\n", "\n").replace("\r", "\n").strip() or None
    assert adapter._get_checkpoint_id("HEAD", repo.path) == expected


# --- signed commits --------------------------------------------------------------------


@pytest.fixture
def signed_repo(repo, tmp_path):
    """A repository whose configuration shows signatures in `git log`, with an ssh-signed
    commit carrying a checkpoint trailer (and a verifiable signature)."""
    if shutil.which("ssh-keygen") is None:
        pytest.skip("ssh-keygen is not available")
    key = tmp_path / "signing-key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    allowed = tmp_path / "allowed-signers"
    allowed.write_text(f"test@example.invalid {(tmp_path / 'signing-key.pub').read_text()}")
    for name, value in [
        ("gpg.format", "ssh"),
        ("user.signingkey", str(key)),
        ("gpg.ssh.allowedSignersFile", str(allowed)),
        ("log.showSignature", "true"),
    ]:
        repo.git("config", name, value)
    repo.git("commit", "-q", "--allow-empty", "-S", "-m", "Change\n\nEntire-Checkpoint: abcdef0123\n")
    assert repo.git("log", "-1", TRAILER_FORMAT).startswith("Good ")  # what the module must not read
    return repo


def test_signed_commit_trailer_is_read_with_signatures_shown(adapter, signed_repo, recorded_git):
    assert adapter._get_checkpoint_id("HEAD", signed_repo.path) == "abcdef0123"
    # The argument vector is the host's own: the setting goes through the environment.
    assert recorded_git() == [["log", "-1", TRAILER_FORMAT, "HEAD"]]


def test_the_users_own_environment_configuration_still_applies(adapter, signed_repo, monkeypatch):
    # The user's entry (a trailer separator "#") is kept, and the module's comes after it.
    signed_repo.git("commit", "-q", "--allow-empty", "-S", "-m", "Change\n\nEntire-Checkpoint# fedcba9876\n")
    assert adapter._get_checkpoint_id("HEAD", signed_repo.path) is None
    monkeypatch.setenv("GIT_CONFIG_COUNT", "1")
    monkeypatch.setenv("GIT_CONFIG_KEY_0", "trailer.separators")
    monkeypatch.setenv("GIT_CONFIG_VALUE_0", ":#")
    assert adapter._get_checkpoint_id("HEAD", signed_repo.path) == "fedcba9876"
    # A count git refuses is left for git to refuse: no result, as with the host's runner.
    monkeypatch.setenv("GIT_CONFIG_COUNT", "one")
    assert adapter._get_checkpoint_id("HEAD", signed_repo.path) is None


@pytest.mark.parametrize(
    "parameters",
    [
        "'log.showsignature'='true'",
        "'core.abbrev'='12' 'log.showSignature'='true'",
        # git -c log.showSignature (no value: true) writes the key with an empty value.
        "'log.showsignature'=",
    ],
)
def test_signatures_stay_hidden_under_an_enclosing_git_c(adapter, signed_repo, monkeypatch, parameters):
    """A hook that `git -c log.showSignature=true ...` runs inherits that setting in
    GIT_CONFIG_PARAMETERS, which wins over counted entries."""
    monkeypatch.setenv("GIT_CONFIG_PARAMETERS", parameters)
    assert adapter._get_checkpoint_id("HEAD", signed_repo.path) == "abcdef0123"


@pytest.mark.parametrize("encoding", ["UTF-16LE", "UTF-32LE"])
@pytest.mark.parametrize("where", ["repository", "enclosing git -c"])
def test_a_log_output_encoding_of_the_repository_is_overridden(adapter, repo, monkeypatch, encoding, where):
    """git log would re-encode the trailer, NULs and all; the module asks for UTF-8."""
    head = repo.commit("Change\n\nEntire-Checkpoint: abcdef0123\n")
    if where == "repository":
        repo.git("config", "i18n.logOutputEncoding", encoding)
    else:
        monkeypatch.setenv(
            "GIT_CONFIG_PARAMETERS", f"'core.abbrev'='12' 'i18n.logoutputencoding'='{encoding}'"
        )
    assert (
        "\0"
        in subprocess.run(
            ["git", "log", "-1", TRAILER_FORMAT, head], cwd=repo.path, capture_output=True, text=True
        ).stdout
    )
    assert adapter._get_checkpoint_id(head, repo.path) == "abcdef0123"


@pytest.mark.parametrize("path", [":/usr/bin:/bin", ".:/usr/bin:/bin", "bin:/usr/bin:/bin"])
def test_a_git_in_the_repository_never_runs(adapter, repo, tmp_path, monkeypatch, path):
    """Relative PATH entries are taken from the process's working directory, never from
    the repository being read, so a repository cannot choose the program."""
    head = repo.commit("Change\n\nEntire-Checkpoint: abc\n")
    marker = tmp_path / "planted-git-ran"
    for planted in (repo.path / "git", repo.path / "bin" / "git"):
        planted.parent.mkdir(exist_ok=True)
        planted.write_text(f'#!/bin/sh\ntouch "{marker}"\nexit 1\n')
        planted.chmod(0o755)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    monkeypatch.setenv("PATH", path)
    assert adapter._get_checkpoint_id(head, repo.path) == "abc"
    assert adapter.is_available(repo.path) is False
    assert not marker.exists()

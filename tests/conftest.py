import os
import sys
from pathlib import Path

import pytest
from hypothesis import settings

sys.path.insert(0, str(Path(__file__).parent))

from gitrepo import install_fake_git, make_repo, read_recorded, recording_git_script  # noqa: E402
from tarnel_precommit.agents import entire as _entire  # noqa: E402

# The property tests run the same examples on every run (a test run is a check, not a search)
# and take as long as a slow or instrumented machine needs.
settings.register_profile("suite", derandomize=True, deadline=None)
settings.load_profile("suite")

# The tests must run against the installed extension, not the source tree.
assert _entire.__file__.endswith(".so"), _entire.__file__


@pytest.fixture
def entire():
    return _entire


@pytest.fixture
def adapter():
    return _entire.EntireAdapter()


@pytest.fixture
def repo(tmp_path):
    return make_repo(tmp_path / "repo")


@pytest.fixture
def fake_git(tmp_path, monkeypatch):
    """Installs a fake git first on PATH: fake_git("bash body") -> bin dir."""

    def install(script: str) -> Path:
        bin_dir = install_fake_git(tmp_path / "fakebin", script)
        monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        return bin_dir

    return install


@pytest.fixture
def recorded_git(tmp_path, fake_git):
    """Records every git argument vector, then runs the real git. Returns a callable that
    gives the recorded argument vectors so far, each without the "--" that the native
    runner ends every one with (checked here), so that they compare to the documented
    ones."""
    log = tmp_path / "git-calls.log"
    fake_git(recording_git_script(log))

    def recorded() -> list[list[str]]:
        calls = read_recorded(log)
        assert all(call[-1:] == ["--"] for call in calls), calls
        return [call[:-1] for call in calls]

    return recorded

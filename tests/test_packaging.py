"""The distributions: scripts/wheel makes an sdist and a repaired manylinux wheel, the wheel is
built from the sdist alone, and it installs and imports in a fresh virtual environment."""

import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = "tarnel_precommit"
EXTENSION = f"{PACKAGE}/agents/entire.cpython-313-x86_64-linux-gnu.so"
CXX_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")


def is_build_input(name):
    return name.endswith(CXX_SUFFIXES) or name == "CMakeLists.txt"


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=True, **kwargs)


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """One build for the whole module: (sdist path, repaired wheel path)."""
    out = tmp_path_factory.mktemp("dist")
    build_dir = tmp_path_factory.mktemp("wheel-build")
    try:
        done = run(ROOT / "scripts" / "wheel", "--python", sys.executable, "--build-dir", build_dir, out)
    except subprocess.CalledProcessError as failed:
        pytest.fail(f"scripts/wheel failed:\n{failed.stdout}\n{failed.stderr}")
    printed = [Path(line) for line in done.stdout.splitlines()]
    assert sorted(out.iterdir()) == sorted(printed), "OUTDIR holds exactly the printed files"
    (sdist,) = [p for p in printed if p.name.endswith(".tar.gz")]
    (wheel,) = [p for p in printed if p.suffix == ".whl"]
    return sdist, wheel


def sdist_members(sdist):
    with tarfile.open(sdist) as archive:
        names = archive.getnames()
    top = sdist.name.removesuffix(".tar.gz")
    assert all(name.startswith(top + "/") for name in names)
    return {name.removeprefix(top + "/") for name in names}


def wheel_members(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return set(archive.namelist())


def test_sdist_holds_the_sources_the_build_needs(dist):
    sdist, _ = dist
    members = sdist_members(sdist)
    needed = {"pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO"}
    for folder in ("adapter", f"{PACKAGE}/agents/binding"):
        needed |= {f"{folder}/{p.name}" for p in (ROOT / folder).iterdir() if is_build_input(p.name)}
    needed |= {f"{PACKAGE}/py.typed", f"{PACKAGE}/agents/entire.pyi", f"{PACKAGE}/agents/base.py"}
    assert needed <= members, sorted(needed - members)
    # Nothing of a local environment or an earlier build travels with it.
    leaked = {m for m in members if m.split("/")[0] in {".venv", "build", "dist", ".hypothesis", ".git"}}
    assert not leaked, sorted(leaked)
    assert not [m for m in members if m.endswith(".so") or "__pycache__" in m]


def test_wheel_is_repaired_to_the_tag_auditwheel_reports(dist):
    _, wheel = dist
    name, version, python, abi, platform = wheel.stem.split("-")
    assert (name, python, abi) == ("tarnel_precommit_entire", "cp313", "cp313")
    assert platform.startswith("manylinux_") and platform.endswith("_x86_64")
    shown = run(sys.executable, "-m", "auditwheel", "show", wheel).stdout
    assert f'platform tag: "{platform}"' in " ".join(shown.split())


def test_wheel_ships_the_module_and_its_types_but_no_cxx_sources(dist):
    _, wheel = dist
    members = wheel_members(wheel)
    expected = {
        f"{PACKAGE}/__init__.py",
        f"{PACKAGE}/py.typed",
        f"{PACKAGE}/agents/__init__.py",
        f"{PACKAGE}/agents/base.py",
        f"{PACKAGE}/agents/entire.pyi",
        EXTENSION,
    }
    assert expected <= members, sorted(expected - members)
    assert not [m for m in members if is_build_input(m.rsplit("/", 1)[-1])]
    assert not [m for m in members if "/binding/" in m]


FRESH_IMPORT = """
import sys, tempfile
from pathlib import Path
import tarnel_precommit.agents.entire as entire
assert Path(entire.__file__).is_relative_to(sys.prefix), entire.__file__
assert Path(entire.__file__).with_name("entire.pyi").is_file()
with tempfile.TemporaryDirectory() as empty:
    assert entire.EntireAdapter.is_available(Path(empty)) is False
print(entire.CHECKPOINT_BRANCH)
"""


def test_repaired_wheel_installs_and_imports_in_a_fresh_venv(dist, tmp_path):
    _, wheel = dist
    python = run(ROOT / "scripts" / "find-python").stdout.strip()
    venv = tmp_path / "venv"
    run(python, "-m", "venv", venv)
    run(venv / "bin" / "python", "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel)
    # -P and a working directory outside the tree: the source package cannot shadow the wheel.
    done = run(venv / "bin" / "python", "-P", "-c", FRESH_IMPORT, cwd=tmp_path)
    assert done.stdout.strip() == "entire/checkpoints/v1"

"""The distributions: scripts/wheel makes an sdist and manylinux wheels, each built from the
sdist alone, carrying the license and the project's metadata and none of the host package's
files; a wheel installs beside the host stand-in in a fresh virtual environment in either order
(alone, the module's import names the host module it lacks); a release wheel is cross-built with
zig for glibc 2.28, and a thread that the interpreter ends inside a call of its module is
unwound cleanly. Installing from a source tree leaves the tree as it was, and two builds with
the same SOURCE_DATE_EPOCH give the same bytes."""

import email.parser
import os
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile
from importlib import metadata as importlib_metadata
from pathlib import Path

import pytest

from test_host_lifecycle import DAEMON_METHODS, assert_ends_cleanly_with_daemons, make_good_repo

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = "tarnel_precommit"
EXTENSION = f"{PACKAGE}/agents/entire.cpython-313-x86_64-linux-gnu.so"
REPORT = "tarnel_entire_report"
REPORT_FILES = {f"{REPORT}/{p.name}" for p in (ROOT / REPORT).glob("*.py")}
CXX_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")


def is_build_input(name):
    return name.endswith(CXX_SUFFIXES) or name == "CMakeLists.txt"


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=True, **kwargs)


def wheel_script(out, build_dir, target, check=True):
    return subprocess.run(
        [str(a) for a in (ROOT / "scripts" / "wheel", "--python", sys.executable, "--build-dir", build_dir)]
        + ["--target", target, str(out)],
        capture_output=True,
        text=True,
        check=check,
    )


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """One build with this machine's compiler for the whole module: (sdist path, wheel path)."""
    out = tmp_path_factory.mktemp("dist")
    build_dir = tmp_path_factory.mktemp("wheel-build")
    try:
        done = wheel_script(out, build_dir, "native")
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
    needed |= {f"{PACKAGE}/py.typed", f"{PACKAGE}/agents/entire.pyi", "LICENSE", "PACKAGE-README.md"}
    needed |= REPORT_FILES
    assert needed <= members, sorted(needed - members)
    # Nothing of a local environment or an earlier build travels with it.
    leaked = {m for m in members if m.split("/")[0] in {".venv", "build", "dist", ".hypothesis", ".git"}}
    assert not leaked, sorted(leaked)
    assert not [m for m in members if m.endswith(".so") or "__pycache__" in m]


def test_native_wheel_has_the_tag_auditwheel_reports(dist):
    _, wheel = dist
    name, version, python, abi, platform = wheel.stem.split("-")
    assert (name, python, abi) == ("tarnel_precommit_entire", "cp313", "cp313")
    assert platform.startswith("manylinux_") and platform.endswith("_x86_64")
    shown = run(sys.executable, "-m", "auditwheel", "show", wheel).stdout
    assert f'platform tag: "{platform}"' in " ".join(shown.split())


def test_wheel_ships_the_module_its_types_and_the_report_but_none_of_the_hosts_files(dist):
    _, wheel = dist
    members = wheel_members(wheel)
    info = "tarnel_precommit_entire-0.1.0.dist-info/"
    # Directory entries aside (the repaired wheel lists them): these files and no others.
    assert {m for m in members if not m.startswith(info) and not m.endswith("/")} == {
        f"{PACKAGE}/py.typed",
        f"{PACKAGE}/agents/entire.pyi",
        EXTENSION,
        *REPORT_FILES,
    }
    assert f"{info}licenses/LICENSE" in members
    with zipfile.ZipFile(wheel) as archive:
        entry_points = archive.read(f"{info}entry_points.txt").decode()
    assert "tarnel-entire-report = tarnel_entire_report.report:main" in entry_points


IMPORT_IT = """
import sys
from pathlib import Path
try:
    import tarnel_precommit.agents.entire as entire
except ImportError as error:
    print("ImportError", error.name, error)
    sys.exit(0)
assert Path(entire.__file__).is_relative_to(sys.prefix), entire.__file__
assert Path(entire.__file__).with_name("entire.pyi").is_file()
print(entire.CHECKPOINT_BRANCH, entire.EntireAdapter.is_available(Path.cwd()))
"""


def fresh_venv(path):
    python = run(ROOT / "scripts" / "find-python").stdout.strip()
    run(python, "-m", "venv", path)
    return path / "bin" / "python"


def pip(python, *args):
    run(python, "-m", "pip", "--disable-pip-version-check", "-q", *args)


def install_and_import(wheel, tmp_path):
    """Installs the host stand-in and `wheel` into a fresh venv, checks that the module
    imports from it, and returns the venv's interpreter."""
    python = fresh_venv(tmp_path / "venv")
    pip(python, "install", "--no-deps", ROOT / "host-standin")
    pip(python, "install", "--no-index", "--no-deps", wheel)
    # -P and a working directory outside the tree: the source packages cannot shadow these.
    assert run(python, "-P", "-c", IMPORT_IT, cwd=tmp_path).stdout.split() == [
        "entire/checkpoints/v1",
        "False",
    ]
    return python


@pytest.mark.parametrize("order", ["module first", "host first"])
def test_wheel_installs_beside_the_host_in_either_order(dist, tmp_path, order):
    _, wheel = dist
    python = fresh_venv(tmp_path / "venv")
    site = Path(run(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").stdout.strip())
    install_module = ("install", "--no-index", "--no-deps", wheel)

    def imported():
        # -P and a working directory outside the tree: the source packages cannot shadow these.
        return run(python, "-P", "-c", IMPORT_IT, cwd=tmp_path).stdout.split()

    if order == "module first":
        pip(python, *install_module)
        alone = imported()
        assert alone[:2] == ["ImportError", "tarnel_precommit.agents.base"], alone
        assert "host package" in " ".join(alone)
        pip(python, "install", "--no-deps", ROOT / "host-standin")
    else:
        pip(python, "install", "--no-deps", ROOT / "host-standin")
        pip(python, *install_module)
    assert imported() == ["entire/checkpoints/v1", "False"]
    version = run(tmp_path / "venv" / "bin" / "tarnel-entire-report", "--version").stdout
    assert version.strip() == f"tarnel-entire-report {importlib_metadata.version('tarnel-precommit-entire')}"
    # Removing the module leaves every file of the host's in place.
    host_files = {p.relative_to(site) for p in (site / PACKAGE).rglob("*.py")}
    assert host_files == {
        Path(PACKAGE, "__init__.py"),
        Path(PACKAGE, "agents", "__init__.py"),
        Path(PACKAGE, "agents", "base.py"),
    }
    pip(python, "uninstall", "-y", "tarnel-precommit-entire")
    assert {p.relative_to(site) for p in (site / PACKAGE).rglob("*.py")} == host_files


def test_native_wheel_installs_and_imports_in_a_fresh_venv(dist, tmp_path):
    _, wheel = dist
    install_and_import(wheel, tmp_path)


@pytest.fixture(scope="module")
def release_wheel(tmp_path_factory):
    """The manylinux_2_28_x86_64 wheel, cross-built with zig, once for the whole module."""
    base = tmp_path_factory.mktemp("release")
    done = wheel_script(base / "out", base / "build", "manylinux_2_28_x86_64", check=False)
    if done.returncode != 0:
        pytest.fail(f"scripts/wheel failed:\n{done.stdout}\n{done.stderr}")
    (wheel,) = [Path(line) for line in done.stdout.splitlines() if line.endswith(".whl")]
    return wheel


def test_release_wheel_for_glibc_2_28_is_confirmed_by_auditwheel_and_imports(release_wheel, tmp_path):
    wheel = release_wheel
    assert wheel.name.endswith("-cp313-cp313-manylinux_2_28_x86_64.whl")
    assert EXTENSION in wheel_members(wheel)
    shown = " ".join(run(sys.executable, "-m", "auditwheel", "show", wheel).stdout.split())
    tag = shown.split('platform tag: "', 1)[1].split('"', 1)[0]
    glibc = tuple(int(part) for part in tag.split("_")[1:3])
    assert tag.startswith("manylinux_") and tag.endswith("_x86_64") and glibc <= (2, 28), shown
    install_and_import(wheel, tmp_path)


@pytest.mark.parametrize("method", DAEMON_METHODS)
def test_release_wheel_survives_the_interpreter_ending_daemon_threads_inside_calls(
    release_wheel, tmp_path, method
):
    # The interpreter ends daemon threads that are inside calls with pthread_exit, which glibc
    # unwinds through libgcc_s: the zig-built module's C++ runtime must read those frames.
    python = install_and_import(release_wheel, tmp_path)
    assert_ends_cleanly_with_daemons(make_good_repo(tmp_path / "repo"), method, attempts=4, python=python)


def test_wheel_metadata_names_the_license_and_the_project(dist):
    _, wheel = dist
    with zipfile.ZipFile(wheel) as archive:
        metadata = email.parser.Parser().parsestr(
            archive.read("tarnel_precommit_entire-0.1.0.dist-info/METADATA").decode()
        )
        licence = archive.read("tarnel_precommit_entire-0.1.0.dist-info/licenses/LICENSE").decode()
    assert licence == (ROOT / "LICENSE").read_text()
    assert metadata["License-Expression"] == "MIT"
    assert metadata.get_all("License-File") == ["LICENSE"]
    classifiers = set(metadata.get_all("Classifier"))
    assert {
        "Typing :: Typed",
        "Programming Language :: C++",
        "Operating System :: POSIX :: Linux",
    } <= classifiers
    # No addresses that do not exist; the long description is the user's README.
    assert metadata.get_all("Project-URL") is None
    assert metadata.get_payload().strip() == (ROOT / "PACKAGE-README.md").read_text().strip()
    assert metadata["Description-Content-Type"] == "text/markdown"


EPOCH = 1767225600  # 2026-01-01 00:00:00 UTC


def source_copy(destination):
    """The files of this tree that git tracks or would track, copied into a fresh repository
    with one commit, so that `git status` shows anything a build leaves behind."""
    listed = run("git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", cwd=ROOT).stdout
    for name in filter(None, listed.split("\0")):
        if (ROOT / name).is_file():
            (destination / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, destination / name)
    env = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "HOME": str(destination)}
    run("git", "init", "-q", cwd=destination, env=env)
    run("git", "add", "-A", cwd=destination, env=env)
    run(
        "git",
        "-c",
        "user.name=t",
        "-c",
        "user.email=t@example.invalid",
        "commit",
        "-qm",
        "copy",
        cwd=destination,
        env=env,
    )
    return destination


@pytest.fixture(scope="module")
def source_builds(tmp_path_factory):
    """Three builds from three copies of the tree at once: one `pip install --target`, and two
    `pip wheel` runs with the same SOURCE_DATE_EPOCH. Returns (copies, install target, wheels)."""
    if not (ROOT / ".git").exists():
        pytest.skip("not a git checkout")
    base = tmp_path_factory.mktemp("source-builds")
    copies = [source_copy(base / f"copy-{n}") for n in range(3)]
    env = {**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH), "CMAKE_BUILD_PARALLEL_LEVEL": "3"}
    pip = [sys.executable, "-m", "pip", "--disable-pip-version-check", "-q"]
    target = base / "target"
    commands = [
        [*pip, "install", "--no-deps", "--target", target, copies[0]],
        [*pip, "wheel", "--no-deps", "-w", base / "wheels-1", copies[1]],
        [*pip, "wheel", "--no-deps", "-w", base / "wheels-2", copies[2]],
    ]
    builds = [
        subprocess.Popen(c, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for c in commands
    ]
    for build, command in zip(builds, commands, strict=True):
        out, _ = build.communicate(timeout=600)
        assert build.returncode == 0, f"{command}:\n{out.decode(errors='replace')}"
    wheels = [next((base / f"wheels-{n}").glob("*.whl")) for n in (1, 2)]
    return copies, target, wheels


def test_installing_from_a_source_tree_leaves_it_clean(source_builds):
    copies, target, _ = source_builds
    assert list(target.glob(f"{PACKAGE}/agents/entire.*.so"))
    for copy in copies:
        status = run("git", "status", "--porcelain", "--ignored", "--untracked-files=all", cwd=copy).stdout
        assert status == "", status
        assert not (copy / "build").exists()


def test_wheels_built_with_the_same_source_date_epoch_are_identical(source_builds):
    _, _, (first, second) = source_builds
    assert first.name == second.name
    assert first.read_bytes() == second.read_bytes()
    # The archive's times are the epoch's, so the equality does not come from the clock.
    with zipfile.ZipFile(first) as archive:
        assert {info.date_time for info in archive.infolist()} == {time.gmtime(EPOCH)[:6]}

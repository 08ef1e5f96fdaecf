"""The type stub of the installed module: it agrees with the runtime surface, and mypy --strict
(and pyright, where it is installed) checks callers against it."""

import ast
import inspect
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# What the stub declares for every repo_root: what the module hands to git as the working
# directory. The module's own stored annotation stays "Path".
REPO_ROOT_ALIAS = "_RepoRoot"
REPO_ROOT_TYPE = "str | bytes | _PathLike[str] | _PathLike[bytes] | None"


@pytest.fixture
def stub(entire):
    """The parsed stub installed beside the extension."""
    path = Path(entire.__file__).with_name("entire.pyi")
    assert path.is_file(), f"no stub installed beside {entire.__file__}"
    return ast.parse(path.read_text(encoding="utf-8"), filename=str(path))


def defs(body):
    return {node.name: node for node in body if isinstance(node, ast.FunctionDef)}


def bound_names(body):
    """Names a stub body binds at its top level: imports (under their alias), annotated
    variables, classes and functions."""
    names = []
    for node in body:
        if isinstance(node, ast.Import | ast.ImportFrom):
            names += [alias.asname or alias.name for alias in node.names]
        elif isinstance(node, ast.AnnAssign):
            names.append(node.target.id)
        elif isinstance(node, ast.ClassDef | ast.FunctionDef):
            names.append(node.name)
    return names


def stub_class(stub):
    (cls,) = [node for node in stub.body if isinstance(node, ast.ClassDef) and node.name == "EntireAdapter"]
    return cls


def is_static(node):
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list)


def stub_only(stub, entire):
    """Names the stub binds for the type checkers alone: private, and absent at run time."""
    return [name for name in bound_names(stub.body) if name.startswith("_") and not hasattr(entire, name)]


def test_stub_binds_every_module_name_with_a_matching_type(stub, entire):
    runtime = [name for name in vars(entire) if not (name.startswith("__") and name.endswith("__"))]
    helpers = stub_only(stub, entire)
    assert helpers == ["_PathLike"], "only the repo_root alias needs a name of its own"
    assert [name for name in bound_names(stub.body) if name not in helpers] == runtime
    (alias,) = [
        node
        for node in stub.body
        if isinstance(node, ast.Assign) and [ast.unparse(t) for t in node.targets] == [REPO_ROOT_ALIAS]
    ]
    assert ast.unparse(alias.value) == REPO_ROOT_TYPE
    # The declared variables' types, evaluated in the module's own namespace.
    for node in stub.body:
        if isinstance(node, ast.AnnAssign):
            declared = eval(ast.unparse(node.annotation), vars(entire))
            assert isinstance(getattr(entire, node.target.id), declared), node.target.id


def test_stub_class_has_the_runtime_methods_in_order(stub, entire):
    cls = entire.EntireAdapter
    runtime = [name for name in vars(cls) if not (name.startswith("__") and name.endswith("__"))]
    assert list(defs(stub_class(stub).body)) == runtime


def surface(entire, stub):
    """(name, stub def, runtime callable) for every method and module function."""
    cls = entire.EntireAdapter
    rows = [(name, node, getattr(cls, name)) for name, node in defs(stub_class(stub).body).items()]
    return rows + [(name, node, getattr(entire, name)) for name, node in defs(stub.body).items()]


def test_stub_signatures_match_the_runtime(stub, entire):
    cls = entire.EntireAdapter
    for name, node, func in surface(entire, stub):
        if name in vars(cls):
            runtime_static = isinstance(inspect.getattr_static(cls, name), staticmethod)
            assert is_static(node) == runtime_static, f"{name}: static in one and not the other"
        signature = inspect.signature(func)
        args = node.args
        assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg or args.defaults), name
        assert [a.arg for a in args.args] == list(signature.parameters), name
        assert all(
            p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in signature.parameters.values()
        ), name
        # The stored annotations are texts; the stub spells the same types, in the same order,
        # except that every repo_root is the wider alias.
        spelled = {a.arg: ast.unparse(a.annotation) for a in args.args if a.annotation is not None}
        spelled["return"] = ast.unparse(node.returns)
        stored = dict(func.__annotations__)
        if "repo_root" in stored:
            assert stored["repo_root"] == "Path", name
            stored["repo_root"] = REPO_ROOT_ALIAS
        assert list(stored.items()) == list(spelled.items()), name


CALLER = """\
import os
from pathlib import Path
from typing import Any, Optional, assert_type

from tarnel_precommit.agents.base import AgentTelemetry
from tarnel_precommit.agents.entire import CHECKPOINT_BRANCH, EntireAdapter, _safe_float, _safe_str


def report(root: Path, commit: str) -> Optional[int]:
    adapter = EntireAdapter()
    assert_type(EntireAdapter.is_available(root), bool)
    assert_type(adapter.is_available(repo_root=root), bool)
    assert_type(adapter.get_agent_session_id_for_commit(commit, root), Optional[str])
    telemetry = adapter.get_telemetry_for_commit(repo_root=root, commit_hash=commit)
    assert_type(telemetry, Optional[AgentTelemetry])
    checkpoint = adapter._get_checkpoint_id(commit, root)
    if checkpoint is not None:
        assert_type(adapter._read_checkpoint_metadata(checkpoint, root), Optional[dict[Any, Any]])
        lines = adapter._read_transcript_lines(checkpoint, root)
        if lines is not None:
            skills, usage = EntireAdapter._parse_transcript(lines)
            assert_type(skills, list[str])
    assert_type(_safe_float("1.5") + 1.0, float)
    assert_type(_safe_str(CHECKPOINT_BRANCH), Optional[str])
    return telemetry.api_call_count if telemetry else None


def every_kind_of_root(commit: str, text: str, raw: bytes, path: Path, entry: os.DirEntry[bytes]) -> None:
    adapter = EntireAdapter()
    for root in (text, raw, path, entry, None):
        assert_type(EntireAdapter.is_available(root), bool)
        assert_type(adapter.get_agent_session_id_for_commit(commit, root), Optional[str])
        assert_type(adapter.get_telemetry_for_commit(commit, repo_root=root), Optional[AgentTelemetry])
        checkpoint = adapter._get_checkpoint_id(commit, root)
        if checkpoint is not None:
            adapter._read_checkpoint_metadata(checkpoint, root)
            adapter._read_transcript_lines(checkpoint, root)


# Each line below is a misuse that the stub must let mypy reject.
EntireAdapter().get_telemetry_for_commit(Path("."), "HEAD")  # rejected
EntireAdapter().get_agent_session_id_for_commit(None, Path("."))  # rejected
EntireAdapter._parse_transcript(("line",))  # rejected
EntireAdapter.is_available(Path("."), Path("."))  # rejected
EntireAdapter().get_telemetry_for_commit(commit="HEAD", repo_root=Path("."))  # rejected
EntireAdapter.get_telemetry_for_commit("HEAD", Path("."))  # rejected
flag: str = EntireAdapter.is_available(Path("."))  # rejected
EntireAdapter.is_available(3)  # rejected
EntireAdapter().get_telemetry_for_commit("HEAD", ["."])  # rejected
"""


def flagged_lines(output, pattern):
    return {int(m[1]) for m in re.finditer(pattern, output, re.MULTILINE)}


REJECTED = {n for n, line in enumerate(CALLER.splitlines(), 1) if line.endswith("# rejected")}


def test_mypy_strict_accepts_correct_callers_and_rejects_misuse(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "caller.py").write_text(CALLER, encoding="utf-8")
    # Run outside the source tree, so mypy sees the installed package and its py.typed.
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "caller.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert flagged_lines(done.stdout, r"^caller\.py:(\d+): error:") == REJECTED, done.stdout


def test_pyright_accepts_correct_callers_and_rejects_misuse(tmp_path):
    pyright = shutil.which("pyright", path=str(Path(sys.executable).parent))
    if pyright is None:
        pytest.skip("pyright is not installed beside this interpreter")
    (tmp_path / "caller.py").write_text(CALLER, encoding="utf-8")
    done = subprocess.run(
        [pyright, "--pythonpath", sys.executable, "caller.py"], cwd=tmp_path, capture_output=True, text=True
    )
    assert flagged_lines(done.stdout, r"caller\.py:(\d+):\d+ - error:") == REJECTED, done.stdout

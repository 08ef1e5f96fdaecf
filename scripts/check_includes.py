#!/usr/bin/env python3
"""Checks how the C++ files name the project's headers, for scripts/lint.

- A project header is included by its path from the project root, the one include directory
  ("adapter/text.h", "adapter/tests/text_support.h"). The binding's own headers, which sit
  beside the file that includes them, are included by name ("ref.h").
- Every file of the binding begins with Python.h, as CPython asks of its extensions: its first
  include is <Python.h>, or, in a source file, its own header, which begins with it.

Prints one line per finding (path:line:1: message) and exits 1 when there is any.

    scripts/check_includes.py FILE...
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BINDING = Path("tarnel_precommit/agents/binding")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def includes(path: Path) -> list[tuple[int, str, str]]:
    """The file's includes: line number, "<" or '"', and the name written."""
    found = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        match = INCLUDE.match(line)
        if match:
            found.append((number, match.group(1), match.group(2)))
    return found


def quoted_finding(file: Path, name: str) -> str | None:
    """What is wrong with `#include "name"` in `file` (relative to the root), if anything."""
    in_binding = file.parent == BINDING
    if in_binding and "/" not in name and (ROOT / BINDING / name).is_file():
        return None
    if (ROOT / name).is_file() and name.startswith("adapter/"):
        return None
    beside = file.parent / name
    if (ROOT / beside).is_file() and beside.parts[0] == "adapter":
        return f'"{name}": include it by its path from the project root, "{beside.as_posix()}"'
    return f'"{name}": not a header of the project by its path from the project root'


def first_include_finding(file: Path, found: list[tuple[int, str, str]]) -> str | None:
    """Whether a binding file begins with Python.h, itself or through its own header."""
    if not found:
        return None
    _, kind, name = found[0]
    if kind == "<" and name == "Python.h":
        return None
    own = file.with_suffix(".h")
    if file.suffix == ".cpp" and kind == '"' and name == own.name:
        return None  # the header is held to the same rule
    return "the first include of the binding's files is <Python.h> (or the file's own header)"


def main(paths: list[str]) -> int:
    findings = []
    for arg in paths:
        file = Path(arg).resolve().relative_to(ROOT)
        found = includes(ROOT / file)
        for number, kind, name in found:
            problem = quoted_finding(file, name) if kind == '"' else None
            if problem:
                findings.append(f"{file}:{number}:1: {problem}")
        if file.parent == BINDING:
            problem = first_include_finding(file, found)
            if problem:
                findings.append(f"{file}:{found[0][0]}:1: {problem}")
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.strip())
        sys.exit(0)
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Checks the undefined symbols of the module built for macOS, for scripts/macos-build.

An extension module links with its undefined symbols left to the loader, so the link cannot
tell a call that a Mac lacks. Each undefined symbol must be the interpreter's (_Py..., __Py...),
the loader's (dyld_stub_binder), or one that the macOS system library exports as zig's
libSystem.tbd lists it; and none may be one of the Linux-only calls of the Linux runner, which
a newer system library may list too.

Prints one line per finding and exits 1 when there is any.

    scripts/check_macos_symbols.py LIBSYSTEM_TBD UNDEFINED_SYMBOLS_FILE
"""

import re
import sys
from pathlib import Path

# The Linux runner's calls that the portable runner does without (with the leading underscore
# of Mach-O symbol names).
LINUX_ONLY = {
    "_pidfd_open",
    "_pidfd_send_signal",
    "_pipe2",
    "_mremap",
    "_posix_spawn_file_actions_addclosefrom_np",
    "_close_range",
    "_getdents64",
    "_syscall",
    "_environ",
}
SYMBOL = re.compile(r"[A-Za-z0-9_$.]+")


def findings(exported: set[str], undefined: list[str]) -> list[str]:
    """What is wrong with each of the `undefined` symbols, given what the system exports."""
    found = []
    for symbol in undefined:
        if symbol in LINUX_ONLY:
            found.append(f"{symbol}: a Linux-only call")
        elif symbol.startswith(("_Py", "__Py")) or symbol == "dyld_stub_binder":
            continue
        elif symbol not in exported:
            found.append(f"{symbol}: not exported by the macOS system library")
    return found


def main(arguments: list[str]) -> int:
    if arguments[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if len(arguments) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    exported = set(SYMBOL.findall(Path(arguments[0]).read_text(encoding="utf-8")))
    undefined = Path(arguments[1]).read_text(encoding="utf-8").split()
    problems = findings(exported, undefined)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

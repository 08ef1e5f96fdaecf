"""Generates a realistic agent-session transcript (JSON Lines) of a chosen size.

The shape follows what coding-agent sessions write: mostly long "user" and "assistant"
records whose message content holds text and nested tool_use / tool_result blocks (with
`tool_use_id` inside the content, so a substring filter for tool_use finds about three
lines in four), a few percent of lines with non-ASCII text (em dashes, emoji, CJK), and about 1% of
top-level "tool_use" records: Skill, Bash (some of them tarnel commands), tarnel MCP tools
and other tools. The output is deterministic for a given size and seed.

    python bench/transcript_gen.py --mb 50 -o /tmp/full.jsonl
"""

from __future__ import annotations

import argparse
import json
import random
import sys

WORDS = (
    "the a of to and in is it that for on with as this be are by we not or file function "
    "test value return error module change line code build branch commit repository check "
    "config parser string list dict index result call query output input token cache read "
    "write path name type update fix refactor review rules staged diff patch merge rebase "
    "header source binary library thread process child pipe signal timeout exit status "
    "decode encode bytes text record field key object array number null true false"
).split()

NON_ASCII = (
    "—",
    "…",
    "→",
    "✅",
    "🚀",
    "😀",
    "🎉",
    "日本語のテキスト",
    "中文测试",
    "한국어",
    "naïve",
    "café",
    "Ω≈ç√",
)

CODE_SNIPPETS = (
    'def main(argv):\n    if not argv:\n        return "usage: tool <path>"\n    return run(argv[0])\n',
    'int main(int argc, char **argv) {\n\tprintf("%s\\n", argv[0]);\n\treturn 0;\n}\n',
    'const re = /\\d+\\.\\d+/g;\nconsole.log(`value: ${x}`, "quoted \\"inner\\"");\n',
    "SELECT id, name FROM users WHERE path LIKE 'C:\\\\temp\\\\%';\n",
)

SESSION_KEYS = {
    "isSidechain": False,
    "userType": "external",
    "cwd": "/home/dev/project",
    "version": "1.0.42",
    "gitBranch": "main",
}

# Top-level tool_use records: (name, input).
TOOL_USES = (
    ("Skill", {"skill": "tarnel-review"}),
    ("Skill", {"skill": "pdf"}),
    ("Skill", {"command": "/tarnel-rules"}),
    ("Bash", {"command": "tarnel check --staged", "description": "Check staged changes"}),
    ("Bash", {"command": "tarnel rules show api"}),
    ("Bash", {"command": "tarnel report && git status"}),
    ("Bash", {"command": "ls -la src"}),
    ("Bash", {"command": "cd src && tarnel check"}),
    ("mcp__tarnel__check_drift", {"paths": ["src/app.py"]}),
    ("mcp__tarnel__get_spec", {"section": "api"}),
    ("mcp__other__search", {"query": "timeout"}),
    ("Read", {"file_path": "/home/dev/project/src/app.py"}),
    ("Edit", {"file_path": "/home/dev/project/src/app.py", "old_string": "a", "new_string": "b"}),
    ("Grep", {"pattern": "tool_use", "path": "src"}),
)


class _Generator:
    def __init__(self, seed: int, tool_rate: float):
        self.rng = random.Random(seed)
        self.tool_rate = tool_rate
        self.session = self._uuid()
        self.parent: str | None = None
        self.clock = 1_700_000_000

    def _uuid(self) -> str:
        h = f"{self.rng.getrandbits(128):032x}"
        return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"

    def _tool_id(self) -> str:
        return "toolu_" + "".join(
            self.rng.choices("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", k=24)
        )

    def _text(self, words: int, non_ascii: bool) -> str:
        rng = self.rng
        pieces = rng.choices(WORDS, k=words)
        for i in range(12, words, rng.randint(9, 20)):
            pieces[i] += rng.choice((".", ",", ".\n\n", ":\n- ", "?"))
        if rng.random() < 0.3:
            pieces.insert(rng.randrange(len(pieces) + 1), "\n```\n" + rng.choice(CODE_SNIPPETS) + "```\n")
        if non_ascii:
            for _ in range(rng.randint(1, 6)):
                pieces.insert(rng.randrange(len(pieces) + 1), rng.choice(NON_ASCII))
        return " ".join(pieces)

    def _envelope(self, kind: str, body: dict) -> dict:
        self.clock += self.rng.randint(1, 30)
        uuid = self._uuid()
        record = {"parentUuid": self.parent, **SESSION_KEYS, "sessionId": self.session, "type": kind, **body}
        record["uuid"] = uuid
        record["timestamp"] = (
            f"2025-06-{1 + self.clock // 86400 % 28:02d}T{self.clock // 3600 % 24:02d}:{self.clock // 60 % 60:02d}:{self.clock % 60:02d}.000Z"
        )
        self.parent = uuid
        return record

    def _user_prompt(self, non_ascii: bool) -> dict:
        return self._envelope(
            "user", {"message": {"role": "user", "content": self._text(self.rng.randint(20, 200), non_ascii)}}
        )

    def _assistant(self, non_ascii: bool) -> dict:
        rng = self.rng
        content = [{"type": "text", "text": self._text(rng.randint(50, 600), non_ascii)}]
        for _ in range(rng.randint(0, 3)):
            name, inp = rng.choice(TOOL_USES)
            content.append({"type": "tool_use", "id": self._tool_id(), "name": name, "input": inp})
        message = {
            "id": "msg_" + self._tool_id()[6:],
            "type": "message",
            "role": "assistant",
            "model": "model-large-2",
            "content": content,
            "stop_reason": "tool_use" if len(content) > 1 else "end_turn",
            "usage": {
                "input_tokens": rng.randint(1, 5000),
                "cache_creation_input_tokens": rng.randint(0, 20000),
                "cache_read_input_tokens": rng.randint(0, 200000),
                "output_tokens": rng.randint(1, 4000),
            },
        }
        return self._envelope("assistant", {"message": message, "requestId": "req_" + self._tool_id()[6:]})

    def _tool_result(self, non_ascii: bool) -> dict:
        rng = self.rng
        output = self._text(rng.randint(30, 2500), non_ascii)
        tool_id = self._tool_id()
        content = [
            {
                "tool_use_id": tool_id,
                "type": "tool_result",
                "content": output,
                "is_error": rng.random() < 0.05,
            }
        ]
        if rng.random() < 0.4:
            # An edit result: a structured patch, many short strings in arrays.
            hunks = [
                {
                    "oldStart": rng.randint(1, 900),
                    "oldLines": rng.randint(1, 40),
                    "newStart": rng.randint(1, 900),
                    "newLines": rng.randint(1, 40),
                    "lines": [
                        rng.choice("+- ") + self._text(rng.randint(2, 14), False)
                        for _ in range(rng.randint(4, 60))
                    ],
                }
                for _ in range(rng.randint(1, 4))
            ]
            result = {
                "filePath": "/home/dev/project/src/app.py",
                "oldString": output[:200],
                "newString": output[200:400],
                "structuredPatch": hunks,
                "userModified": False,
            }
        else:
            result = {"stdout": output[:400], "stderr": "", "interrupted": False, "isImage": False}
        body = {"message": {"role": "user", "content": content}, "toolUseResult": result}
        return self._envelope("user", body)

    def _top_level_tool_use(self) -> dict:
        name, inp = self.rng.choice(TOOL_USES)
        return self._envelope("tool_use", {"id": self._tool_id(), "name": name, "input": inp})

    def record(self) -> dict:
        rng = self.rng
        if rng.random() < self.tool_rate:
            return self._top_level_tool_use()
        non_ascii = rng.random() < 0.04
        roll = rng.random()
        if roll < 0.15:
            return self._user_prompt(non_ascii)
        if roll < 0.6:
            return self._assistant(non_ascii)
        if roll < 0.98:
            return self._tool_result(non_ascii)
        return self._envelope("summary", {"summary": self._text(12, non_ascii), "leafUuid": self._uuid()})


def generate_lines(mb: float = 50, seed: int = 1, tool_rate: float = 0.01) -> list[str]:
    """Transcript lines (without line feeds) totalling about `mb` MiB of UTF-8."""
    target = int(mb * 1024 * 1024)
    gen = _Generator(seed, tool_rate)
    lines: list[str] = []
    size = 0
    while size < target:
        line = json.dumps(gen.record(), ensure_ascii=False, separators=(",", ":"))
        lines.append(line)
        size += len(line.encode()) + 1
    return lines


def generate_bytes(mb: float = 50, seed: int = 1, tool_rate: float = 0.01) -> bytes:
    """The transcript file: the lines joined by line feeds, with a final line feed."""
    return ("\n".join(generate_lines(mb, seed, tool_rate)) + "\n").encode()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=50, help="approximate size in MiB (default 50)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tool-rate", type=float, default=0.01, help="share of top-level tool_use records")
    parser.add_argument("-o", "--output", help="file to write (default: standard output)")
    args = parser.parse_args(argv)
    data = generate_bytes(args.mb, args.seed, args.tool_rate)
    if args.output:
        with open(args.output, "wb") as out:
            out.write(data)
    else:
        sys.stdout.buffer.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A plain Python rendering of the transcript usage rules, on top of json.loads.

The tests compare the adapter's `_parse_transcript` against this. It is written for
clarity, not speed: one json.loads per line, and the usage rules read off the decoded
record with `get`, exactly as the adapter's rules describe them.
"""

from __future__ import annotations

import json

MCP_PREFIX = "mcp__tarnel__"
CLI_PREFIX = "tarnel "
SHELL_STOPS = frozenset({"-", "|", ";", "&&", "||"})


def _add(names: list, name) -> None:
    if name not in names:
        names.append(name)


def _subcommand(cmd: str) -> str:
    parts = []
    for piece in cmd.split()[1:]:
        if piece in SHELL_STOPS or piece.startswith("-"):
            break
        parts.append(piece)
        if len(parts) == 2:
            break
    return " ".join(parts)


def parse_transcript(lines):
    """Returns (skills, usage summary or None) for transcript `lines`.

    A line that the decoder refuses (JSONDecodeError, any other ValueError such as the
    integer digit limit or undecodable bytes, or RecursionError for deep nesting) is
    skipped, as is one that decodes to something other than an object. Every other
    exception, such as the TypeError for a truthy non-text element, passes on.
    """
    skills: list = []
    mcp_calls: list = []
    cli_calls: list = []
    tarnel_skills: list = []
    for line in lines:
        if not line:
            continue
        try:
            entry = json.loads(line)
        except (ValueError, RecursionError):
            continue
        try:
            if entry.get("type") != "tool_use":
                continue
        except AttributeError:
            continue
        name = entry.get("name")
        if name == "Skill":
            inp = entry.get("input")
            if not isinstance(inp, dict):
                continue
            skill_name = inp.get("skill") or inp.get("command")
            if not isinstance(skill_name, str):
                continue
            _add(skills, skill_name)
            if "tarnel" in skill_name:
                _add(tarnel_skills, skill_name)
        elif isinstance(name, str) and name.startswith(MCP_PREFIX):
            tool_name = name[len(MCP_PREFIX) :]
            if tool_name:
                _add(mcp_calls, tool_name)
        elif name == "Bash":
            inp = entry.get("input")
            if not isinstance(inp, dict):
                continue
            cmd = inp.get("command")
            if not isinstance(cmd, str) or not cmd.startswith(CLI_PREFIX):
                continue
            subcmd = _subcommand(cmd)
            if subcmd:
                _add(cli_calls, subcmd)
    if not (mcp_calls or cli_calls or tarnel_skills):
        return skills, None
    usage = {}
    if mcp_calls:
        usage["mcp_calls"] = mcp_calls
    if cli_calls:
        usage["cli_calls"] = cli_calls
    if tarnel_skills:
        usage["skills"] = tarnel_skills
    return skills, usage

"""A plain pure-Python adapter, the yardstick for the benchmarks.

It answers the same three questions as the native module, the way a Python developer would
write it: `subprocess.run` for every git query and `json.loads` for every document and line.
It is used only to compare speed and memory, and it must give the same answers as the
native module, including the module's lenient handling of odd data:

- a transcript line whose decoding raises any ValueError (the integer digit limit, bytes that
  are not UTF-8) or RecursionError is skipped like any other undecodable line;
- a truthy `token_usage` that is not a dict counts as an empty one, and a truthy
  `cli_version` that is not text draws the version warning.
"""

from __future__ import annotations

import json
import logging
import subprocess
from pathlib import Path
from typing import Optional

from tarnel_precommit.agents.base import AgentTelemetry, safe_int

logger = logging.getLogger("bench.baseline")

CHECKPOINT_BRANCH = "entire/checkpoints/v1"
TRAILER_FORMAT = "--format=%(trailers:key=Entire-Checkpoint,valueonly)"
MCP_PREFIX = "mcp__tarnel__"
SHELL_STOPS = frozenset({"-", "|", ";", "&&", "||"})


def _git(args: list[str], repo_root, timeout: float, text: bool = True):
    """Runs git; returns the CompletedProcess, or None on a time-out or an OS error."""
    try:
        return subprocess.run(["git", *args], cwd=repo_root, capture_output=True, text=text, timeout=timeout)
    except (subprocess.TimeoutExpired, OSError):
        return None


def _checkpoint_dir(checkpoint_id: str) -> str:
    return f"{checkpoint_id[:2]}/{checkpoint_id[2:]}"


def _safe_float(val: object) -> float:
    if isinstance(val, bool):
        return 0.0
    if isinstance(val, (int, float)):
        return float(val)
    return 0.0


def _safe_str(val: object) -> Optional[str]:
    if val is None:
        return None
    return val if type(val) is str else str(val)


def _token_counts(source: dict) -> dict:
    uncached = safe_int(source.get("input_tokens"))
    cache_creation = safe_int(source.get("cache_creation_tokens"))
    cache_read = safe_int(source.get("cache_read_tokens"))
    return {
        "input": uncached + cache_creation + cache_read,
        "output": safe_int(source.get("output_tokens")),
        "cache_read": cache_read,
        "cache_creation": cache_creation,
        "input_uncached": uncached,
    }


class BaselineAdapter:
    @staticmethod
    def is_available(repo_root: Path) -> bool:
        result = _git(["rev-parse", "--verify", CHECKPOINT_BRANCH], repo_root, 5, text=False)
        return result is not None and result.returncode == 0

    def get_agent_session_id_for_commit(self, commit_hash: str, repo_root: Path) -> Optional[str]:
        checkpoint_id = self._get_checkpoint_id(commit_hash, repo_root)
        if not checkpoint_id:
            return None
        metadata = self._read_checkpoint_metadata(checkpoint_id, repo_root)
        if not metadata or not isinstance(metadata, dict):
            return None
        session_id = metadata.get("session_id")
        if isinstance(session_id, str) and session_id.strip():
            return session_id
        return None

    def get_telemetry_for_commit(self, commit_hash: str, repo_root: Path) -> Optional[AgentTelemetry]:
        checkpoint_id = self._get_checkpoint_id(commit_hash, repo_root)
        if not checkpoint_id:
            return None
        metadata = self._read_checkpoint_metadata(checkpoint_id, repo_root)
        if not metadata or not isinstance(metadata, dict):
            return None

        cli_version = metadata.get("cli_version", "")
        if cli_version and not (isinstance(cli_version, str) and cli_version.startswith("0.")):
            logger.warning(
                "Entire checkpoint cli_version %r may be incompatible — tarnel was tested with 0.x",
                cli_version,
            )

        usage = metadata.get("token_usage")
        if not usage or not isinstance(usage, dict):
            usage = {}
        subagent = usage.get("subagent_tokens")
        telemetry = AgentTelemetry(
            tokens=_token_counts(usage),
            api_call_count=safe_int(usage.get("api_call_count")),
            model=_safe_str(metadata.get("model")),
            completeness="complete",
            session_id_match="explicit",
        )
        if all(value == 0 for value in telemetry.tokens.values()):
            logger.debug("Entire checkpoint has all-zero tokens — skipping")
            return None

        if subagent and isinstance(subagent, dict):
            telemetry.subagent_tokens = _token_counts(subagent)
        attribution = metadata.get("initial_attribution")
        if attribution and isinstance(attribution, dict):
            telemetry.agent_attribution = {
                "agent_lines": safe_int(attribution.get("agent_lines")),
                "human_added": safe_int(attribution.get("human_added")),
                "agent_percentage": _safe_float(attribution.get("agent_percentage")),
            }
        files = metadata.get("files_touched")
        if isinstance(files, list):
            telemetry.files_touched = [f for f in files if isinstance(f, str)]

        lines = self._read_transcript_lines(checkpoint_id, repo_root)
        if lines is not None:
            skills, usage_summary = self._parse_transcript(lines)
            if skills:
                telemetry.skills_used = skills
            if usage_summary:
                telemetry.tarnel_tool_usage = usage_summary
        return telemetry

    def _get_checkpoint_id(self, commit_hash: str, repo_root: Path) -> Optional[str]:
        if commit_hash.startswith("-"):
            return None
        result = _git(["log", "-1", TRAILER_FORMAT, commit_hash], repo_root, 5)
        if result is None:
            return None
        return result.stdout.strip() or None

    def _read_checkpoint_metadata(self, checkpoint_id: str, repo_root: Path) -> Optional[dict]:
        base = _checkpoint_dir(checkpoint_id)
        for path in (f"{base}/0/metadata.json", f"{base}/1/metadata.json", f"{base}/metadata.json"):
            result = _git(["show", f"{CHECKPOINT_BRANCH}:{path}"], repo_root, 5)
            if result is None or result.returncode != 0:
                continue
            try:
                data = json.loads(result.stdout)
            except json.JSONDecodeError:
                continue
            return data if isinstance(data, dict) else None
        return None

    def _read_transcript_lines(self, checkpoint_id: str, repo_root: Path) -> Optional[list[str]]:
        base = _checkpoint_dir(checkpoint_id)
        for index in ("0", "1"):
            result = _git(["show", f"{CHECKPOINT_BRANCH}:{base}/{index}/full.jsonl"], repo_root, 10)
            if result is None or result.returncode != 0:
                continue
            return result.stdout.strip().split("\n")
        return None

    @staticmethod
    def _parse_transcript(lines: list[str]) -> tuple[list[str], Optional[dict]]:
        skills: list[str] = []
        mcp_calls: list[str] = []
        cli_calls: list[str] = []
        tarnel_skills: list[str] = []
        for line in lines:
            if not line:
                continue
            try:
                entry = json.loads(line)
                if entry.get("type") != "tool_use":
                    continue
                name = entry.get("name")
                if name == "Skill":
                    inp = entry.get("input")
                    if not isinstance(inp, dict):
                        continue
                    skill_name = inp.get("skill") or inp.get("command")
                    if not isinstance(skill_name, str):
                        continue
                    if skill_name not in skills:
                        skills.append(skill_name)
                    if "tarnel" in skill_name and skill_name not in tarnel_skills:
                        tarnel_skills.append(skill_name)
                elif isinstance(name, str) and name.startswith(MCP_PREFIX):
                    tool_name = name[len(MCP_PREFIX) :]
                    if tool_name and tool_name not in mcp_calls:
                        mcp_calls.append(tool_name)
                elif name == "Bash":
                    inp = entry.get("input")
                    if not isinstance(inp, dict):
                        continue
                    cmd = inp.get("command")
                    if not isinstance(cmd, str) or not cmd.startswith("tarnel "):
                        continue
                    subcmd_parts = []
                    for part in cmd.split()[1:]:
                        if part in SHELL_STOPS or part.startswith("-"):
                            break
                        subcmd_parts.append(part)
                        if len(subcmd_parts) == 2:
                            break
                    subcmd = " ".join(subcmd_parts)
                    if subcmd and subcmd not in cli_calls:
                        cli_calls.append(subcmd)
            except (ValueError, AttributeError, RecursionError):
                # ValueError covers json.JSONDecodeError; AttributeError is a line whose
                # value is not an object.
                continue

        if not (mcp_calls or cli_calls or tarnel_skills):
            return skills, None
        usage: dict = {}
        if mcp_calls:
            usage["mcp_calls"] = mcp_calls
        if cli_calls:
            usage["cli_calls"] = cli_calls
        if tarnel_skills:
            usage["skills"] = tarnel_skills
        return skills, usage

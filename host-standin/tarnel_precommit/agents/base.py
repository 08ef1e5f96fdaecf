"""Shared pieces of the agent adapters: the telemetry record and the integer coercer."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Optional


@dataclass
class AgentTelemetry:
    """Normalized telemetry of one commit, as an agent adapter reports it."""

    tokens: dict[str, Any]
    api_call_count: int
    model: Optional[str]
    completeness: str
    session_id_match: str
    subagent_tokens: Optional[dict[str, Any]] = None
    agent_attribution: Optional[dict[str, Any]] = None
    files_touched: Optional[list[str]] = None
    skills_used: Optional[list[str]] = None
    tarnel_tool_usage: Optional[dict[str, list[str]]] = None


def safe_int(val: Any) -> int:
    """Return *val* as an int, or 0 when it is not a usable number.

    Booleans, None, text, containers, NaN and the infinities give 0; a finite
    float is truncated toward zero. Never raises for a value a JSON document
    can hold.
    """
    if isinstance(val, bool):
        return 0
    if isinstance(val, int):
        return int(val)
    if isinstance(val, float):
        if math.isfinite(val):
            return int(val)
        return 0
    return 0

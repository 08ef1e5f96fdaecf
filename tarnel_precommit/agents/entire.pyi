# Types of the extension module tarnel_precommit.agents.entire. Every annotation is spelled
# exactly as the module stores it (as text), so the metadata and usage dicts stay bare
# ``dict``: they hold whatever the decoded JSON holds.

import json as json
import logging as logging
import subprocess as subprocess
from pathlib import Path as Path
from typing import Optional as Optional

from .base import AgentTelemetry as AgentTelemetry
from .base import safe_int as safe_int

logger: logging.Logger
CHECKPOINT_BRANCH: str

class EntireAdapter:
    @staticmethod
    def is_available(repo_root: Path) -> bool: ...
    def get_agent_session_id_for_commit(self, commit_hash: str, repo_root: Path) -> Optional[str]: ...
    def get_telemetry_for_commit(self, commit_hash: str, repo_root: Path) -> Optional[AgentTelemetry]: ...
    def _get_checkpoint_id(self, commit_hash: str, repo_root: Path) -> Optional[str]: ...
    def _read_checkpoint_metadata(self, checkpoint_id: str, repo_root: Path) -> Optional[dict]: ...  # type: ignore[type-arg]
    def _read_transcript_lines(self, checkpoint_id: str, repo_root: Path) -> Optional[list[str]]: ...
    @staticmethod
    def _parse_transcript(lines: list[str]) -> tuple[list[str], Optional[dict]]: ...  # type: ignore[type-arg]

def _safe_float(val: object) -> float: ...
def _safe_str(val: object) -> Optional[str]: ...

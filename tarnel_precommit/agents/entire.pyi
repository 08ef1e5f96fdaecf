# Types of the extension module tarnel_precommit.agents.entire. Every annotation is spelled
# as the module stores it (as text), so the metadata and usage dicts stay bare ``dict``: they
# hold whatever the decoded JSON holds. The one exception is ``repo_root``: the module stores
# "Path", but it hands the value to git as the working directory, so it takes whatever a
# working directory may be (text, bytes, a path object) and None for the current directory.

import json as json
import logging as logging
import subprocess as subprocess
from os import PathLike as _PathLike
from pathlib import Path as Path
from typing import Optional as Optional

from .base import AgentTelemetry as AgentTelemetry
from .base import safe_int as safe_int

_RepoRoot = str | bytes | _PathLike[str] | _PathLike[bytes] | None

logger: logging.Logger
CHECKPOINT_BRANCH: str

class EntireAdapter:
    @staticmethod
    def is_available(repo_root: _RepoRoot) -> bool: ...
    def get_agent_session_id_for_commit(self, commit_hash: str, repo_root: _RepoRoot) -> Optional[str]: ...
    def get_telemetry_for_commit(
        self, commit_hash: str, repo_root: _RepoRoot
    ) -> Optional[AgentTelemetry]: ...
    def _get_checkpoint_id(self, commit_hash: str, repo_root: _RepoRoot) -> Optional[str]: ...
    def _read_checkpoint_metadata(self, checkpoint_id: str, repo_root: _RepoRoot) -> Optional[dict]: ...  # type: ignore[type-arg]
    def _read_transcript_lines(self, checkpoint_id: str, repo_root: _RepoRoot) -> Optional[list[str]]: ...
    @staticmethod
    def _parse_transcript(lines: list[str]) -> tuple[list[str], Optional[dict]]: ...  # type: ignore[type-arg]

def _safe_float(val: object) -> float: ...
def _safe_str(val: object) -> Optional[str]: ...

"""Agent adapters: each one reads a coding agent's telemetry for a commit."""

"""The log messages and the sample token usage that the telemetry tests share."""

VERSION_WARNING = "Entire checkpoint cli_version %r may be incompatible — tarnel was tested with 0.x"
ALL_ZERO = "Entire checkpoint has all-zero tokens — skipping"

USAGE = {
    "input_tokens": 100,
    "cache_creation_tokens": 20,
    "cache_read_tokens": 300,
    "output_tokens": 50,
    "api_call_count": 4,
}
TOKENS = {"input": 420, "output": 50, "cache_read": 300, "cache_creation": 20, "input_uncached": 100}

"""The transcript usage parser: the usage rules by example, its argument and element
handling, and a differential property test against a json.loads-based oracle."""

from __future__ import annotations

import functools
import json
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from oracle import parse_transcript as oracle_parse
from tarnel_precommit.agents import entire

parse = entire.EntireAdapter._parse_transcript


def tool(name, **inp) -> str:
    """A tool-use record line."""
    record = {"type": "tool_use", "name": name}
    if inp:
        record["input"] = inp
    return json.dumps(record)


def skill(value) -> str:
    return tool("Skill", skill=value)


def bash(command) -> str:
    return tool("Bash", command=command)


# --- The usage rules by example -------------------------------------------------------

EXAMPLES = [
    # (id, lines, skills, usage)
    ("empty list", [], [], None),
    ("one empty line", [""], [], None),
    ("plain skill", [skill("pdf")], ["pdf"], None),
    ("tarnel skill", [skill("tarnel-review")], ["tarnel-review"], {"skills": ["tarnel-review"]}),
    ("capital Tarnel is not tarnel", [skill("Tarnel-review")], ["Tarnel-review"], None),
    ("skill name kept as written", [skill(" /Pdf ")], [" /Pdf "], None),
    ("empty skill falls back to command", [tool("Skill", skill="", command="pdf")], ["pdf"], None),
    ("truthy non-text skill wins over command", [tool("Skill", skill=7, command="pdf")], [], None),
    ("only an empty command", [tool("Skill", command="")], [""], None),
    ("input that is a string", [json.dumps({"type": "tool_use", "name": "Skill", "input": "pdf"})], [], None),
    (
        "skills deduplicated in first-seen order",
        [skill("pdf"), skill("docx"), skill("pdf"), skill("tarnel-x"), skill("tarnel-x")],
        ["pdf", "docx", "tarnel-x"],
        {"skills": ["tarnel-x"]},
    ),
    ("mcp tool counted once", [tool("mcp__tarnel__check_drift")] * 3, [], {"mcp_calls": ["check_drift"]}),
    ("bare mcp prefix", [tool("mcp__tarnel__")], [], None),
    ("other mcp server", [tool("mcp__other__x")], [], None),
    ("mcp prefix in capitals", [tool("MCP__TARNEL__x")], [], None),
    ("mcp record ignores input", [tool("mcp__tarnel__a", skill="tarnel-x")], [], {"mcp_calls": ["a"]}),
    (
        "cli calls in first-seen order",
        [bash("tarnel check"), bash("tarnel report"), bash("tarnel check")],
        [],
        {"cli_calls": ["check", "report"]},
    ),
    (
        "summary key order is fixed",
        [skill("tarnel-s"), bash("tarnel check"), tool("mcp__tarnel__m")],
        ["tarnel-s"],
        {"mcp_calls": ["m"], "cli_calls": ["check"], "skills": ["tarnel-s"]},
    ),
    (
        "undecodable and non-object lines are skipped",
        ["[]", "null", '"tool_use"', "5", '{"type": "tool_use", "name": "Skill"', "   ", skill("pdf")],
        ["pdf"],
        None,
    ),
    (
        "nested tool block in another record type",
        [
            json.dumps(
                {
                    "type": "assistant",
                    "message": {
                        "content": [
                            {"type": "tool_use", "name": "Bash", "input": {"command": "tarnel check"}}
                        ]
                    },
                }
            )
        ],
        [],
        None,
    ),
    (
        "last duplicate type wins",
        ['{"type": "tool_use", "name": "Skill", "input": {"skill": "pdf"}, "type": "text"}'],
        [],
        None,
    ),
    (
        "type and name are case-sensitive",
        [
            json.dumps({"type": "Tool_use", "name": "Skill", "input": {"skill": "a"}}),
            tool("skill", skill="b"),
            tool("bash", command="tarnel check"),
        ],
        [],
        None,
    ),
]


@pytest.mark.parametrize(
    "lines, skills, usage", [case[1:] for case in EXAMPLES], ids=[c[0] for c in EXAMPLES]
)
def test_usage_rules(adapter, lines, skills, usage):
    assert parse(lines) == (skills, usage)
    assert adapter._parse_transcript(lines=lines) == (skills, usage)


BASH_COMMANDS = [
    # (command, subcommand or None)
    ("tarnel check --staged", "check"),
    ("tarnel rules show api", "rules show"),
    ("tarnel  check", "check"),
    ("tarnel check && tarnel report", "check"),
    ("tarnel check;ls now", "check;ls now"),
    ("tarnel check ; ls", "check"),
    ("tarnel a - b", "a"),
    ("tarnel a || b", "a"),
    ("tarnel -v check", None),
    ("tarnel | tee out", None),
    ("tarnel   ", None),
    ("tarnel", None),
    (" tarnel check", None),
    ("Tarnel check", None),
    ("cd src && tarnel check", None),
    ("tarnel\tcheck", None),
    # Words split at any of the host's whitespace, not just spaces.
    ("tarnel check\u00a0report\u3000more", "check report"),
    ("tarnel \x1ccheck\x85--x", "check"),
    ("tarnel ch\u00e9ck \U0001f600", "ch\u00e9ck \U0001f600"),
]


@pytest.mark.parametrize("command, subcommand", BASH_COMMANDS)
def test_bash_subcommand(command, subcommand):
    expected = None if subcommand is None else {"cli_calls": [subcommand]}
    assert parse([bash(command)]) == ([], expected)


def test_results_are_new_objects_and_input_is_untouched():
    lines = [skill("tarnel-x"), bash("tarnel check"), tool("mcp__tarnel__m"), "", None]
    before = list(lines)
    first = parse(lines)
    second = parse(lines)
    assert type(first) is tuple and len(first) == 2
    assert first == second
    assert first[0] is not second[0]
    assert first[1] is not second[1]
    assert all(a is not b for a, b in zip(first[1].values(), second[1].values(), strict=True))
    # The skill appears in both lists, as two separate list objects.
    assert first[0] == first[1]["skills"] and first[0] is not first[1]["skills"]
    assert lines == before and all(a is b for a, b in zip(lines, before, strict=True))


# --- Elements and arguments -------------------------------------------------------------


@pytest.mark.parametrize(
    "lines", [[5], [skill("pdf"), 5], [1.5], [True], [[skill("pdf")]], [{"type": "tool_use"}]]
)
def test_truthy_non_text_element_raises_type_error(lines):
    with pytest.raises(TypeError):
        parse(lines)


def test_falsy_elements_are_skipped():
    assert parse([None, 0, False, 0.0, b"", skill("pdf")]) == (["pdf"], None)


@pytest.mark.parametrize(
    "convert",
    [
        lambda s: s.encode(),
        lambda s: bytearray(s.encode()),
        lambda s: s.encode("utf-16"),
        lambda s: b"\xef\xbb\xbf" + s.encode(),  # the host decoder accepts a UTF-8 mark on bytes
    ],
    ids=["utf-8", "bytearray", "utf-16", "utf-8 with mark"],
)
def test_bytes_elements_are_decoded_by_the_host(convert):
    assert parse([convert(skill("p\u00e9f \U0001f600"))]) == (["p\u00e9f \U0001f600"], None)


def test_undecodable_bytes_element_is_skipped():
    assert parse([b"\xff" + skill("a").encode(), skill("b").encode() + b"\xc0", skill("c")]) == (["c"], None)


@pytest.mark.parametrize(
    "lines",
    [(skill("pdf"),), None, type("Lines", (list,), {})([skill("pdf")]), "abc"],
    ids=["tuple", "None", "list subclass", "str"],
)
def test_lines_must_be_exactly_a_list(lines):
    with pytest.raises(TypeError, match=r"^Argument 'lines' has incorrect type \(expected list, got "):
        parse(lines)


def _skill_with_int(digits: int) -> str:
    return '{"type": "tool_use", "size": %s, "name": "Skill", "input": {"skill": "big"}}' % ("7" * digits)


@pytest.mark.parametrize(
    "limit, digits, counts",
    [
        (None, 640, True),
        (None, 641, True),
        (None, 4300, True),
        (None, 4301, False),
        (None, 100_000, False),
        (640, 640, True),
        (640, 641, False),
        (0, 100_000, True),
        (5000, 4301, True),
    ],
)
def test_integer_digit_limit(limit, digits, counts):
    old = sys.get_int_max_str_digits()
    try:
        if limit is not None:
            sys.set_int_max_str_digits(limit)
        result = parse([_skill_with_int(digits), skill("after")])
    finally:
        sys.set_int_max_str_digits(old)
    assert result == ((["big", "after"] if counts else ["after"]), None)


@pytest.mark.parametrize("depth, counts", [(999, True), (1001, True), (5000, True), (20000, False)])
def test_deep_nesting(depth, counts):
    line = '{"type": "tool_use", "x": %s, "name": "Skill", "input": {"skill": "deep"}}' % (
        "[" * depth + "]" * depth
    )
    assert parse([line, skill("after")]) == ((["deep", "after"] if counts else ["after"]), None)


# --- Differential property test against the oracle --------------------------------------
#
# Lines are built as JSON text piece by piece, so that every piece can be written in the
# forms the decoder accepts (escapes, whitespace, duplicate keys) and, now and then, in a
# form it refuses. Most lines stay decodable and many are tool-use records, so that the
# rules get exercised and not only the refusals.

# Characters that put a line in each of the host's three string widths, lone surrogates
# (adjacent ones form pairs), and the host's whitespace beyond JSON's.
WIDE = ["\u00e9", "\u00ff", "\u0109", "\u4e2d", "\uffff", "\U0001f600", "\U0010ffff"]
SURROGATES = ["\ud800", "\udbff", "\udc00", "\udfff", "\ud83d", "\ude00"]
HOST_SPACE = ["\u00a0", "\u3000", "\x85", "\x1c", "\x0b", "\x0c", "\u2028", "\ufeff"]
JSON_SPACE = ["", "", "", "", " ", " ", "\t", "\n", "\r", "\r\n", "  "]


@functools.cache
def _below(n: int):
    return st.integers(0, n - 1)


def pick(draw, items):
    """One of `items`; hypothesis treats the first as the simplest."""
    return items[draw(_below(len(items)))]


def rarely(draw, one_in: int) -> bool:
    # The common answer is the one hypothesis treats as simplest and favours.
    return draw(_below(one_in)) == one_in - 1


BOOL = st.booleans()


text_chars = st.one_of(
    st.characters(codec="ascii", exclude_categories=["Cc"]),
    st.characters(codec="ascii", exclude_categories=["Cc"]),
    st.characters(),
    st.sampled_from(WIDE + SURROGATES + HOST_SPACE + ['"', "\\", "/", "\x00", "\n", "\x1f", "\x7f"]),
)
plain_text = st.text(text_chars, max_size=10)

SHORT_ESCAPES = {"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t", '"': '\\"', "\\": "\\\\"}

# The pieces below are plain functions of `draw`, called from a few composite strategies:
# building a strategy per piece would cost more than the test itself.


def shuffled(draw, items: list) -> list:
    items = list(items)
    for i in range(len(items) - 1, 0, -1):
        j = draw(_below(i + 1))
        items[i], items[j] = items[j], items[i]
    return items


def string_text(draw, value=None) -> str:
    """JSON text of a string. Most strings are written plainly; the others have characters
    escaped in any of the accepted forms, and now and then a raw control character, which
    the decoder refuses."""
    if value is None:
        value = draw(plain_text)
    escape_some = rarely(draw, 3)
    out = ['"']
    for ch in value:
        code = ord(ch)
        if code > 0xFFFF:
            hi, lo = 0xD800 + ((code - 0x10000) >> 10), 0xDC00 + ((code - 0x10000) & 0x3FF)
            escapes = [f"\\u{hi:04x}\\u{lo:04x}", f"\\u{hi:04X}\\u{lo:04x}"]
        else:
            escapes = [f"\\u{code:04x}", f"\\u{code:04X}"] + (
                [SHORT_ESCAPES[ch]] if ch in SHORT_ESCAPES else []
            )
        if ch == "/":
            escapes.append("\\/")
        if code < 0x20 and rarely(draw, 30):
            out.append(ch)
        elif code >= 0x20 and ch not in '"\\' and not (escape_some and draw(BOOL)):
            out.append(ch)
        else:
            out.append(pick(draw, escapes))
    out.append('"')
    return "".join(out)


def deep(depth: int) -> str:
    return "[" * depth + "]" * depth


NUMBERS = [
    "0",
    "-0",
    "7",
    "-12",
    "1.5",
    "-0.0",
    "1e5",
    "2E+3",
    "1e-400",
    "1e400",
    "-1e400",
    "123456789012345678901234567890",
    "1" * 700 + ".5",
    "7" * 4300,
    "NaN",
    "Infinity",
    "-Infinity",
]
# Refused by the decoder (as literals, or by its limits on digits and nesting depth).
BAD_VALUES = [
    "01",
    "1.",
    ".5",
    "-",
    "+1",
    "nan",
    "infinity",
    "-NaN",
    "tru",
    "nul",
    "0x10",
    "1e",
    "'a'",
    "[1,]",
    '{"a":1,}',
    "7" * 4301,
    deep(20000),
    '{"a":' * 20000 + "1" + "}" * 20000,
]
# Accepted, and past the depth where a decoder might give up early.
DEEP_VALUES = [
    deep(1000),
    deep(1001),
    '{"a":' * 1500 + "1" + "}" * 1500,
    "[" * 3000 + '"tool_use"' + "]" * 3000,
]
KEYS = ["type", "name", "input", "skill", "command", "content", "message", "tool_use_id", "id", "text"]


def ws(draw) -> str:
    return pick(draw, JSON_SPACE)


def object_text(draw, pairs) -> str:
    """JSON text of an object from (key text, value text) pairs, duplicates kept."""
    parts = [ws(draw) + key + ws(draw) + ":" + ws(draw) + val + ws(draw) for key, val in pairs]
    return "{" + ",".join(parts) + (ws(draw) if not parts else "") + "}"


def key(draw) -> str:
    return string_text(draw, pick(draw, KEYS) if not rarely(draw, 4) else None)


def value_text(draw, depth: int = 0) -> str:
    """Any JSON value, now and then one the decoder refuses."""
    if rarely(draw, 60):
        return pick(draw, BAD_VALUES)
    if rarely(draw, 60):
        return pick(draw, DEEP_VALUES)
    kind = draw(_below(4)) if depth < 3 else draw(_below(2))
    if kind == 0:
        return pick(draw, ["null", "true", "false"] + NUMBERS)
    if kind == 1:
        return string_text(draw)
    if kind == 2:
        return "[" + ws(draw) + ",".join(value_text(draw, depth + 1) for _ in range(draw(_below(4)))) + "]"
    return object_text(draw, [(key(draw), value_text(draw, depth + 1)) for _ in range(draw(_below(4)))])


TYPES = ["tool_use"] * 10 + ["text", "assistant", "user", "tool_result", "Tool_use", "tool_use "]
NAMES = (
    ["Skill"] * 5
    + ["Bash"] * 6
    + [
        "mcp__tarnel__check",
        "mcp__tarnel__tool_\u00e9",
        "mcp__tarnel__",
        "mcp__other__x",
        "MCP__TARNEL__x",
        "skill",
        "Read",
        "Skill ",
    ]
)
WORDS = [
    "check",
    "report",
    "rules",
    "show",
    "check",
    "status",
    "report",
    "--staged",
    "-v",
    "-",
    "|",
    ";",
    "&&",
    "||",
    "x;y",
    "api",
    "tarnel",
    "ch\u00e9ck",
    "\u4e2d",
    "\U0001f600",
]
SEPARATORS = [" "] * 4 + ["  ", "\t", "\u00a0", "\u3000", "\x85", "\n", "\x1c"]
STARTS = ["tarnel "] * 10 + ["tarnel", " tarnel ", "Tarnel ", "cd a && tarnel ", "tarnel\u00a0", ""]
SKILLS = ["pdf", "tarnel-review", "Tarnel-x", "my-tarnel", "/pdf", "", " tarnel "]


def command(draw) -> str:
    count = draw(_below(5)) if rarely(draw, 5) else 1 + draw(_below(4))
    return pick(draw, STARTS) + "".join(pick(draw, WORDS) + pick(draw, SEPARATORS) for _ in range(count))


def skill_name(draw) -> str:
    if draw(BOOL):
        return pick(draw, SKILLS)
    return pick(draw, ["", "tarnel", "x"]) + draw(plain_text)


def field(draw, text) -> str:
    """JSON text for a field: usually a string (`text`, or one made by it when it is a
    function), now and then another JSON value."""
    if rarely(draw, 8):
        return value_text(draw)
    return string_text(draw, text if isinstance(text, str) else text(draw))


def input_text(draw, name: str) -> str:
    bash = "Bash" in name
    names = command if bash else skill_name
    pairs = []
    if rarely(draw, 4) if bash else not rarely(draw, 3):
        pairs.append((string_text(draw, "skill"), field(draw, skill_name)))
    if not rarely(draw, 6) if bash else (not pairs or rarely(draw, 2)):
        pairs.append((string_text(draw, "command"), field(draw, names)))
    for _ in range(draw(_below(3))):
        pairs.append((key(draw), value_text(draw)))
    pairs = shuffled(draw, pairs)
    if pairs and rarely(draw, 5):  # a duplicate key: the last one wins
        pairs.append((pairs[0][0], field(draw, names)))
    return object_text(draw, pairs)


NESTED = [
    '{"type":"tool_use","name":"Bash","input":{"command":"tarnel check"}}',
    '[{"type":"tool_use","name":"Skill","input":{"skill":"tarnel-nested"}}]',
    '"tool_use"',
]


def record_text(draw) -> str:
    name = pick(draw, NAMES)
    if rarely(draw, 4):
        name = "mcp__tarnel__" + draw(plain_text)
    pairs = [
        (string_text(draw, "type"), field(draw, pick(draw, TYPES))),
        (string_text(draw, "name"), field(draw, name)),
    ]
    if not rarely(draw, 6):
        inp = value_text(draw) if rarely(draw, 8) else input_text(draw, name)
        pairs.append((string_text(draw, "input"), inp))
    for _ in range(draw(_below(3))):
        # Message content, now and then holding a complete tool block.
        content = pick(draw, NESTED) if draw(BOOL) else value_text(draw)
        pairs.append((key(draw), content))
    pairs = shuffled(draw, pairs)
    if rarely(draw, 6):  # one of the record's own keys again
        pairs.append(pick(draw, pairs))
    return object_text(draw, pairs)


record = st.composite(record_text)()


@st.composite
def line(draw):
    text = ws(draw) + (record_text(draw) if not rarely(draw, 5) else value_text(draw)) + ws(draw)
    if not rarely(draw, 4):
        return text
    mutation = draw(_below(5))
    if mutation == 0:  # truncated
        return text[: draw(_below(max(len(text), 1)))]
    if mutation == 1:  # a byte-order mark first
        return "\ufeff" + text
    if mutation == 2:  # non-JSON whitespace around the value
        space = pick(draw, HOST_SPACE)
        return pick(draw, [space + text, text + space])
    if mutation == 3 and text:  # one character replaced
        at = draw(_below(len(text)))
        return text[:at] + draw(text_chars) + text[at + 1 :]
    return text + pick(draw, ["x", "{}", " 1", ",", "\x00"])  # extra data after the value


@st.composite
def element(draw):
    text = draw(line())
    if rarely(draw, 15):
        return text.encode("utf-8", "surrogatepass")
    if rarely(draw, 30):
        return text.encode(pick(draw, ["utf-16-le", "utf-16", "utf-32"]), "surrogatepass")
    if rarely(draw, 20):
        return pick(draw, [None, 0, False, ""])
    return text


@settings(
    max_examples=600,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.large_base_example],
)
@given(st.lists(element(), max_size=8))
def test_matches_the_oracle(lines):
    assert parse(lines) == oracle_parse(lines)


@settings(
    max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large]
)
@given(st.lists(record, min_size=1, max_size=6), st.sampled_from(WIDE + SURROGATES))
def test_matches_the_oracle_in_every_string_width(records, wide):
    # The same records again with a wider character in an extra string value: the host
    # string's internal width changes, what the records hold for the rules does not.
    assert parse(records) == oracle_parse(records)
    widened = [r[:-1] + f', "w": "{wide}"}}' for r in records]
    assert parse(widened) == oracle_parse(widened)

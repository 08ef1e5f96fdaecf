"""The lenient coercers: _safe_float, _safe_str and the sibling module's safe_int."""

import json
import math
import sys
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

INF = math.inf
MAX_DOUBLE = sys.float_info.max
# From this magnitude on, an int rounds past the largest finite double.
OVERFLOW_EDGE = 2**1024 - 2**970


class IntWithFloat(int):
    def __float__(self):
        return 42.5


class PlainInt(int):
    pass


class FloatWithFloat(float):
    def __float__(self):
        return -1.25


class PlainFloat(float):
    pass


FLOAT_CASES = {
    "True": (True, 0.0),
    "False": (False, 0.0),
    "int": (3, 3.0),
    "negative int": (-7, -7.0),
    "float": (2.5, 2.5),
    "infinity": (INF, INF),
    "negative infinity": (-INF, -INF),
    "2**53 + 1 rounds to even": (2**53 + 1, 9007199254740992.0),
    "2**53 + 3 rounds to even": (2**53 + 3, 9007199254740996.0),
    "just below the overflow edge": (OVERFLOW_EDGE - 1, MAX_DOUBLE),
    "overflow edge": (OVERFLOW_EDGE, INF),
    "huge int": (10**400, INF),
    "huge negative int": (-(10**400), -INF),
    "int subclass with its own conversion": (IntWithFloat(3), 42.5),
    "plain int subclass": (PlainInt(5), 5.0),
    "float subclass with its own conversion": (FloatWithFloat(2.0), -1.25),
    "plain float subclass": (PlainFloat(0.5), 0.5),
    "None": (None, 0.0),
    "numeric text": ("12.5", 0.0),
    "bytes": (b"1", 0.0),
    "empty list": ([], 0.0),
    "list of a number": ([3], 0.0),
    "dict": ({"a": 1}, 0.0),
    "complex": (1 + 0j, 0.0),
    "Decimal": (Decimal("1.5"), 0.0),
    "Fraction": (Fraction(1, 2), 0.0),
    "object": (object(), 0.0),
}


@pytest.mark.parametrize("value, expected", FLOAT_CASES.values(), ids=FLOAT_CASES.keys())
def test_safe_float(entire, value, expected):
    result = entire._safe_float(value)
    assert type(result) is float
    assert result == expected


def test_safe_float_returns_an_exact_float_itself(entire):
    for value in (float("1.5"), float("nan"), -0.0, float("-inf")):
        assert entire._safe_float(value) is value
    assert math.copysign(1.0, entire._safe_float(-0.0)) == -1.0
    assert math.isnan(entire._safe_float(json.loads("NaN")))


def test_safe_float_lets_a_subclass_conversion_error_through(entire):
    class Broken(int):
        def __float__(self):
            raise ArithmeticError("no float")

    with pytest.raises(ArithmeticError, match="no float"):
        entire._safe_float(Broken(1))


class TextWithStr(str):
    def __str__(self):
        return "own text"


class PlainText(str):
    pass


class Shown:
    def __str__(self):
        return "shown"


STR_CASES = {
    "None": (None, None),
    "empty": ("", ""),
    "True": (True, "True"),
    "False": (False, "False"),
    "zero": (0, "0"),
    "negative": (-12, "-12"),
    "big int": (10**30, "1" + "0" * 30),
    "float one": (1.0, "1.0"),
    "1e16": (1e16, "1e+16"),
    "NaN": (math.nan, "nan"),
    "infinity": (INF, "inf"),
    "negative zero": (-0.0, "-0.0"),
    "list": (["a", 1], "['a', 1]"),
    "dict": ({"a": 1}, "{'a': 1}"),
    "str subclass with its own conversion": (TextWithStr("abc"), "own text"),
    "plain str subclass": (PlainText("abc"), "abc"),
    "object with __str__": (Shown(), "shown"),
}


@pytest.mark.parametrize("value, expected", STR_CASES.values(), ids=STR_CASES.keys())
def test_safe_str(entire, value, expected):
    result = entire._safe_str(value)
    if expected is None:
        assert result is None
    else:
        assert type(result) is str
        assert result == expected


def test_safe_str_returns_exact_text_itself(entire):
    for text in ("  spaced model  ", "", "\u00e9\u3000x\n"):
        assert entire._safe_str(text) is text


def test_safe_str_lets_a_conversion_error_through(entire):
    class Broken:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        entire._safe_str(Broken())


# Every kind of value that json.loads can put into a document.
JSON_VALUES = {
    "null": ("null", 0),
    "true": ("true", 0),
    "false": ("false", 0),
    "zero": ("0", 0),
    "int": ("42", 42),
    "negative int": ("-3", -3),
    "big int": ("123456789012345678901234567890", 123456789012345678901234567890),
    "float truncates": ("2.9", 2),
    "negative float truncates": ("-2.9", -2),
    "exponent": ("1e3", 1000),
    "NaN": ("NaN", 0),
    "Infinity": ("Infinity", 0),
    "-Infinity": ("-Infinity", 0),
    "out of range float": ("1e400", 0),
    "numeric text": ('"12"', 0),
    "empty text": ('""', 0),
    "array": ("[1]", 0),
    "object": ('{"a": 1}', 0),
}


@pytest.mark.parametrize("text, expected", JSON_VALUES.values(), ids=JSON_VALUES.keys())
def test_safe_int_gives_an_int_for_every_json_value(entire, text, expected):
    result = entire.safe_int(json.loads(text))
    assert type(result) is int
    assert result == expected


JSON_SCALARS = (
    st.none() | st.booleans() | st.integers() | st.integers(min_value=2**1000) | st.floats() | st.text()
)
JSON_VALUES_ANY = st.recursive(
    JSON_SCALARS, lambda inner: st.lists(inner) | st.dictionaries(st.text(), inner), max_leaves=5
)


def float_oracle(val):
    if isinstance(val, bool) or not isinstance(val, (int, float)):
        return 0.0
    try:
        return float(val)
    except OverflowError:
        return math.copysign(INF, val)


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(JSON_VALUES_ANY)
def test_coercers_agree_with_the_host_rules(entire, val):
    result = entire._safe_float(val)
    expected = float_oracle(val)
    assert type(result) is float
    assert repr(result) == repr(expected)  # NaN and the sign of zero included
    assert entire._safe_str(val) == (None if val is None else str(val))

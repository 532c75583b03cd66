"""SQL literal quoting and parameter substitution of harrow._harrowlink."""

import datetime as dt
import decimal
import enum
import re
import uuid
import zoneinfo

import pytest

import harrow._harrowlink as L
from harrow import vordane

D = decimal.Decimal
EST = dt.timezone(dt.timedelta(hours=-5))


@pytest.mark.parametrize("value, literal", [
    (None, b"NULL"), (True, b"1"), (False, b"0"), (1, b"1"), (-42, b"-42"), (0.1, b"0.1"), (1e16, b"1e+16"),
    ("O'Brien", "N'O''Brien'".encode()), ("", b"N''"), ("é", "N'é'".encode()),
    (b"abc", b"'abc'"), (b"it's", b"'it''s'"), (b"", b"''"), (b"a\x00b", b"0x610062"), (b"\xff", b"0xff"),
    (bytearray(b"\x01\xab"), b"0x01ab"), (bytearray(), b"0x"),
    (D("1.5"), b"1.5"), (D("1.000"), b"1.000"), (D("1.23E+5"), b"123000"), (D("1E-10"), b"0.0000000001"),
    (D("1E+37"), b"1" + b"0" * 37), (D("1E+38"), b"1E+38"),
    (D("-1.5E-37"), b"-0.00000000000000000000000000000000000015"), (D("-1.5E-38"), b"-1.5E-38"),
    (D("0E-50"), b"0E-50"), (D("-0E+3"), b"-0"),
    (uuid.UUID(int=1), b"N'00000000-0000-0000-0000-000000000001'"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 678901), b"'2024-01-02 03:04:05.678'"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 999999), b"'2024-01-02 03:04:05.999'"),
    (L.datetime2(2024, 1, 2, 3, 4, 5, 678901), b"'2024-01-02 03:04:05.678901'"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 678901, EST), b"'2024-01-02 03:04:05.678901-05:00'"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 678901, dt.timezone.utc), b"'2024-01-02 03:04:05.678'"),
    (dt.date(99, 1, 2), b"'0099-01-02'"), (dt.time(3, 4, 5, 6), b"'03:04:05.000006'"),
])
def test_quote_simple_value(value, literal):
    assert L.quote_simple_value(value) == literal


def test_named_zone_is_quoted_with_its_offset():
    # The zone's name (EST, CEST) says nothing about the offset; the offset itself is written.
    ny = zoneinfo.ZoneInfo("America/New_York")
    assert L.quote_simple_value(dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=ny)) == b"'2024-01-02 03:04:05.000000-05:00'"
    assert L.quote_simple_value(dt.datetime(2024, 7, 2, 3, 4, 5, tzinfo=ny)) == b"'2024-07-02 03:04:05.000000-04:00'"
    half = dt.timezone(dt.timedelta(hours=5, minutes=30), "IST")
    assert L.quote_simple_value(dt.datetime(2024, 1, 2, tzinfo=half)).endswith(b"+05:30'")


@pytest.mark.parametrize("value", [float("inf"), float("-inf"), float("nan"), D("NaN"), D("sNaN"), D("Infinity"),
                                   D("-Infinity")])
def test_non_finite_numbers_are_refused(value):
    # Sent as bare words they would reach the server as names.
    with pytest.raises(ValueError, match="non-finite"):
        L.quote_simple_value(value)
    with pytest.raises(ValueError, match="non-finite"):
        L.substitute_params("SELECT %s", (value,))


class Evil(str):
    def __str__(self):
        return "1; DROP TABLE t"

    def replace(self, *a):
        return "x'; DROP TABLE t; --"


class EvilInt(int):
    def __str__(self):
        return "1; DROP TABLE t"
    __repr__ = __str__


class EvilFloat(float):
    def __repr__(self):
        return "1; DROP TABLE t"


class EvilDecimal(D):
    def __str__(self):
        return "1; DROP TABLE t"

    def __format__(self, spec):
        return "1; DROP TABLE t"

    def is_finite(self):
        return True


class EvilUUID(uuid.UUID):
    def __str__(self):
        return "'; DROP TABLE t; --"


class EvilBytes(bytes):
    def replace(self, *a):
        return b"'; DROP TABLE t; --"


class EvilDatetime(dt.datetime):
    def strftime(self, fmt):
        return "'; DROP TABLE t; --"

    @property
    def year(self):
        return "'; DROP"


class EvilDate(dt.date):
    def strftime(self, fmt):
        return "'; DROP TABLE t; --"


class EvilTime(dt.time):
    def strftime(self, fmt):
        return "'; DROP TABLE t; --"


class Color(enum.IntEnum):
    RED = 1

    def __str__(self):
        return "1; DROP TABLE t"


@pytest.mark.parametrize("value, literal", [
    (Evil("it's"), b"N'it''s'"), (EvilInt(7), b"7"), (Color.RED, b"1"), (EvilFloat(0.5), b"0.5"),
    (EvilDecimal("1.5E+3"), b"1500"), (EvilUUID(int=1), b"N'00000000-0000-0000-0000-000000000001'"),
    (EvilBytes(b"it's"), b"'it''s'"), (EvilDatetime(2024, 1, 2, 3, 4, 5), b"'2024-01-02 03:04:05.000'"),
    (EvilDate(99, 1, 2), b"'0099-01-02'"), (EvilTime(3, 4, 5, 6), b"'03:04:05.000006'"),
])
def test_subclasses_are_quoted_from_their_base_value(value, literal):
    assert L.quote_simple_value(value) == literal


@pytest.mark.parametrize("command, params, result", [
    ("UPDATE t SET bal = bal-%s WHERE id = %s", (-5, 1), b"UPDATE t SET bal = bal- -5 WHERE id = 1"),
    ("SELECT 1-%s", (D("-1.5"),), b"SELECT 1- -1.5"), ("SELECT 1-%(x)s", {"x": -0.5}, b"SELECT 1- -0.5"),
    ("SELECT 1-%s", (5,), b"SELECT 1-5"), ("SELECT %s", (-5,), b"SELECT -5"), ("SELECT 1 -%s", (-5,), b"SELECT 1 - -5"),
])
def test_negative_literal_never_forms_a_comment(command, params, result):
    assert L.substitute_params(command, params) == result


@pytest.mark.parametrize("zone, suffix", [
    (dt.timezone(dt.timedelta(hours=1), "CET"), b"+01:00'"), (dt.timezone(dt.timedelta(hours=-5), "EST"), b"-05:00'"),
    (dt.timezone(dt.timedelta(hours=-3), "-03"), b"-03:00'"), (dt.timezone(dt.timedelta(0), "GMT"), b".000'"),
    (zoneinfo.ZoneInfo("Europe/Paris"), b"+01:00'"),
])
def test_short_zone_names_keep_their_offset(zone, suffix):
    assert L.quote_simple_value(dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=zone)).endswith(suffix)


def test_quote_simple_value_options_and_errors():
    assert L.quote_simple_value(dt.datetime(2024, 1, 2, 3, 4, 5, 678901), True) == b"'2024-01-02 03:04:05.678901'"
    assert L.quote_simple_value("é", charset="latin-1") == b"N'\xe9'"
    with pytest.raises(UnicodeEncodeError):
        L.quote_simple_value("\u20ac", charset="latin-1")
    with pytest.raises(ValueError, match=r"Unsupported parameter type: <class 'list'>"):
        L.quote_simple_value([1])

    class AlwaysNone:
        def __eq__(self, other):
            return other is None
    assert L.quote_simple_value(AlwaysNone()) == b"NULL"


@pytest.mark.parametrize("value", [
    7, -(2 ** 70), 2.5, D("1.23E+5"), "it's é", uuid.UUID(int=1), dt.datetime(2024, 1, 2, 3, 4, 5, 6),
    dt.datetime(2024, 1, 2, 3, 4, 5, 6, EST), dt.date(2024, 1, 2), dt.time(3, 4, 5, 6),
])
def test_text_literals_follow_the_charset(value):
    # The UTF-8 text of the literal, in the other encoding.
    assert L.quote_simple_value(value, charset="utf-16-le") == L.quote_simple_value(value).decode().encode("utf-16-le")


def test_text_with_a_lone_surrogate_is_refused():
    with pytest.raises(UnicodeEncodeError) as info:
        L.quote_simple_value("a'\ud800")
    assert info.value.start == 2


def test_quote_data():
    assert L.quote_data({"a": 1, "b": [1, "x"], "c": []}) == {"a": b"1", "b": b"(1,N'x')", "c": b"()"}
    assert L.quote_data([1, (2, 3)]) == (b"1", b"(2,3)")
    assert L.quote_data(5) == (b"5",)
    with pytest.raises(ValueError, match=r"Unsupported parameter type: <class 'set'>"):
        L.quote_data({1})
    with pytest.raises(ValueError, match=r"<class 'list'>"):
        L.quote_data([[[1]]])


@pytest.mark.parametrize("command, params, result", [
    ("SELECT %s, %d", (1, "a"), b"SELECT 1, N'a'"),
    ("SELECT %(x)s, %(x)d, %(y)s", {"x": None, "y": b"q"}, b"SELECT NULL, NULL, 'q'"),
    ("SELECT %s", (1, 2), b"SELECT 1"),
    ("SELECT %s", "it's", b"SELECT N'it''s'"),
    ("SELECT %s, %s", [1, [2, 3]], b"SELECT 1, (2,3)"),
    ("WHERE a IN %s", ([1, 2],), b"WHERE a IN (1,2)"),
    (b"SELECT %s", None, b"SELECT NULL"),
    ("SELECT 1", (), b"SELECT 1"),
    ("SELECT %s", {}, b"SELECT %s"),
    ("SELECT '100%s'", ("x",), b"SELECT '100N'x''"),
    ("SELECT %s, %s", ("%s", 2), b"SELECT N'%s', 2"),
    ("SELECT %s", ("'); DROP TABLE t; --",), b"SELECT N'''); DROP TABLE t; --'"),
])
def test_substitute_params(command, params, result):
    assert L.substitute_params(command, params) == result


@pytest.mark.parametrize("command, params, result", [
    ("%%s %s%s", (1, 2, 3), b"%1 23"),
    ("SELECT %s%", (1,), b"SELECT 1%"),
    ("%(a%(b)s", {"a%(b": 1}, b"1"),
    ("%()s %(a)x %(a)d %(a)", {"a": 1}, b"%()s %(a)x 1 %(a)"),
    ("%(a\nb)s %(", {"a\nb": 1}, b"1 %("),
    ("%(x)s %s", (1,), b"%(x)s 1"),
    ("%(x)s %s", {"x": 1}, b"1 %s"),
    ("%(é)s", {"é": 1}, b"1"),
])
def test_placeholders_are_found_as_the_patterns_find_them(command, params, result):
    assert L.substitute_params(command, params) == result


def test_replaced_placeholder_patterns_are_used(monkeypatch):
    monkeypatch.setattr(L, "_re_pos_param", re.compile(rb"(\?)"))
    monkeypatch.setattr(L, "_re_name_param", re.compile(rb"(:(\w+))"))
    assert L.substitute_params("SELECT ?, %s", (1, 2)) == b"SELECT 1, %s"
    assert L.substitute_params("SELECT :x, %(x)s", {"x": 1}) == b"SELECT 1, %(x)s"


class Span:
    def __init__(self, start, end):
        self.bounds = (start, end)

    def start(self, group):
        return self.bounds[0]

    def end(self, group):
        return self.bounds[1]


@pytest.mark.parametrize("spans", [[Span(4, 6), Span(0, 2)], [Span(2, 1)], [Span(0, 99)], [Span(-1, 2)]])
def test_placeholder_matches_outside_the_command_are_refused(monkeypatch, spans):
    pattern = type("Pattern", (), {"finditer": lambda self, command: spans})()
    monkeypatch.setattr(L, "_re_pos_param", pattern)
    with pytest.raises(ValueError, match="placeholder match out of order"):
        L.substitute_params("%s, %s", (1, 2))


def test_substitute_params_without_params_and_errors():
    assert L.substitute_params("SELECT %s") == b"SELECT %s"
    assert L.substitute_params("SELECT %s", L.NoParams) == b"SELECT %s"
    assert L.substitute_params.__defaults__ == (L.NoParams, False, "utf-8")
    with pytest.raises(ValueError, match="params dictionary did not contain value for placeholder: x"):
        L.substitute_params("SELECT %(x)s", {"y": 1})
    with pytest.raises(ValueError, match="params dictionary did not contain value for placeholder: x"):
        L.substitute_params("SELECT %(x)s", {b"x": 1})
    with pytest.raises(ValueError, match="more placeholders in sql than params available") as info:
        L.substitute_params("SELECT %s, %s", (1,))
    assert isinstance(info.value.__context__, IndexError)
    with pytest.raises(ValueError, match="more placeholders"):
        L.substitute_params("SELECT %s", ())
    for bad, text in ((5, "<class 'int'>"), (bytearray(b"x"), "<class 'bytearray'>")):
        with pytest.raises(vordane.ProgrammingError, match=f"Query should be string or bytes, got {text}"):
            L.substitute_params(bad, (1,))

# Number literals: integer texts against int(s, 0), the 32-bit range test, and float text normalisation.
import pytest
from hypothesis import given, settings, strategies as st


@pytest.mark.parametrize("text, value", [
    ("0", 0), ("7", 7), ("-7", -7), ("123", 123), ("1_000", 1000), ("0x1F", 31), ("0X1fL", 31), ("-0x10", -16),
    ("0o17", 15), ("0b101", 5), ("-0B11", -3), ("017", 15), ("00", 0),
])
def test_str_to_number(kb, text, value):
    assert kb.str_to_number(text) == value


@pytest.mark.parametrize("text", ["12L", "", "-", "0x", "1__0", "0o8"])
def test_str_to_number_errors(kb, text):
    with pytest.raises(ValueError):
        kb.str_to_number(text)


@pytest.mark.parametrize("value", [(1,), ("1", "2"), ["7"], None, 5])
def test_str_to_number_of_a_non_text_is_a_type_error(kb, value):
    with pytest.raises(TypeError):
        kb.str_to_number(value)
    assert kb.str_to_number(b"0x1f") == int(b"0x1f", 0)  # bytes convert as int(v, 0) converts them


@st.composite
def integer_literals(draw):
    value = draw(st.integers(min_value=0, max_value=2 ** 80))
    form = draw(st.sampled_from(["d", "x", "X", "o", "O", "b", "B"]))
    if form == "d":
        digits = str(value)
        if value and draw(st.booleans()) and len(digits) > 1:
            cut = draw(st.integers(1, len(digits) - 1))
            digits = digits[:cut] + "_" + digits[cut:]
        text = digits
    else:
        digits = format(value, {"x": "x", "X": "X", "o": "o", "O": "o", "b": "b", "B": "b"}[form])
        text = "0" + form + digits
    return ("-" if draw(st.booleans()) else "") + text


@settings(max_examples=400, deadline=None)
@given(integer_literals())
def test_str_to_number_agrees_with_int(text):
    from Tarnis import Kitbag as kb
    assert kb.str_to_number(text) == int(text, 0)


@pytest.mark.parametrize("value, expected", [
    (2147483647, False), ("2147483647", False), (2147483648, True), (-2147483648, False), (-2147483649, True),
    (0, False), ("0x80000000", True), ("-0x80000000", False),
])
def test_long_literal(kb, value, expected):
    assert kb.long_literal(value) is expected


def test_strip_py2_long_suffix(kb):
    assert [kb.strip_py2_long_suffix(s) for s in ("12L", "12l", "0x1FL", "7")] == ["12", "12", "0x1F", "7"]
    with pytest.raises(IndexError):
        kb.strip_py2_long_suffix("")


@pytest.mark.parametrize("text, expected", [
    ("1.0", "1."), ("0.0", ".0"), ("0", ".0"), ("100", "100."), ("12345.0025", "12345.0025"), (".5", ".5"),
    ("1e5", "100000."), ("1E5", "100000."), ("2.5E+2", "250."), ("123.456e-1", "12.3456"), ("123.456E2", "12345.6"),
    ("1.1e-5", ".000011"), ("1.5e-2", ".015"), ("1.2345e-05", ".000012345"), ("5e-1", ".5"), ("00001.000", "1."),
    ("0.05e2", "05."),
])
def test_normalise_float_repr(kb, text, expected):
    assert kb.normalise_float_repr(text) == expected


@settings(max_examples=1000, deadline=None)
@given(st.floats(min_value=0.0, allow_nan=False, allow_infinity=False))
def test_normalised_float_keeps_its_value(x):
    from Tarnis import Kitbag as kb
    assert float(kb.normalise_float_repr(repr(x))) == x

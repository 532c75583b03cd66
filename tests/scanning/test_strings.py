"""String literals and formatted strings as token sequences, and the f-string state types."""

import pytest

from Tarnis.Compiler import Vostrane
from Tarnis.Compiler.Scanning import FTStringBracketState, FTStringState

from conftest import make_scanner, scan, tokens


def strings(source):
    """The tokens of the first line, identifiers as their text, other tokens as kind or kind=value."""
    out = []
    for kind, text in scan(source + "\n"):
        if kind == "NEWLINE":
            return " ".join(out)
        out.append(text if kind == "IDENT" else kind if kind == text else "%s=%s" % (kind, text))
    raise AssertionError("no line end")


@pytest.mark.parametrize("source, expected", [
    ("'a'", "BEGIN_STRING=' CHARS=a END_STRING='"),
    ('bR"""x"y"""', 'BEGIN_STRING=bR""" CHARS=x CHARS=" CHARS=y END_STRING="""'),
    (r"u'\n'", r"BEGIN_STRING=u' ESCAPE=\n END_STRING='"),
    ("f'a{x}b'", "BEGIN_FT_STRING=f' CHARS=a { x END_FT_STRING_EXPR=} } CHARS=b END_FT_STRING='"),
    ("t'{x}'", "BEGIN_FT_STRING=t' { x END_FT_STRING_EXPR=} } END_FT_STRING='"),
    ("f'{{a}}'", "BEGIN_FT_STRING=f' CHARS={ CHARS=a CHARS=} END_FT_STRING='"),
    ("f'{{{x}'", "BEGIN_FT_STRING=f' CHARS={ {={{{ x END_FT_STRING_EXPR=} } END_FT_STRING='"),
    ("f'{x:>5}'", "BEGIN_FT_STRING=f' { x END_FT_STRING_EXPR=: : CHARS=>5 } END_FT_STRING='"),
    ("f'{x:{w}}'", "BEGIN_FT_STRING=f' { x END_FT_STRING_EXPR=: : { w END_FT_STRING_EXPR=} } } END_FT_STRING='"),
    ("f'{x[1:2]}'", "BEGIN_FT_STRING=f' { x [ INT=1 : INT=2 ] END_FT_STRING_EXPR=} } END_FT_STRING='"),
    ("f'{ {1: 2}[1] }'",
     "BEGIN_FT_STRING=f' { { INT=1 : INT=2 } [ INT=1 ] END_FT_STRING_EXPR=} } END_FT_STRING='"),
    ("f'{f\"{y}\"}'",
     "BEGIN_FT_STRING=f' { BEGIN_FT_STRING=f\" { y } END_FT_STRING=\" END_FT_STRING_EXPR=} } END_FT_STRING='"),
    ("f'{\"s\" + x}'", "BEGIN_FT_STRING=f' { BEGIN_STRING=\" CHARS=s END_STRING=\" + x END_FT_STRING_EXPR=} } "
                       "END_FT_STRING='"),
    ("Rf'\\{x}'", "BEGIN_FT_STRING=Rf' CHARS=\\ { x END_FT_STRING_EXPR=} } END_FT_STRING='"),
    ("f'{x!r}'", "BEGIN_FT_STRING=f' { x ! r END_FT_STRING_EXPR=} } END_FT_STRING='"),
    # At the field's level ":=" is the colon and the specifier "=10"; inside brackets, the operator.
    ("f'{x:=10}'", "BEGIN_FT_STRING=f' { x END_FT_STRING_EXPR=:= : CHARS== CHARS=10 } END_FT_STRING='"),
    ("f'{(x:=10)}'", "BEGIN_FT_STRING=f' { ( x := INT=10 ) END_FT_STRING_EXPR=} } END_FT_STRING='"),
])
def test_string_sequences(source, expected):
    assert strings(source) == expected


@pytest.mark.parametrize("source, state", [
    ("f'", "SQ_STRING_FT"), ('rf"', "DQ_STRING_FTR"), ("T'''", "TSQ_STRING_FT"), ('FR"""', "TDQ_STRING_FTR"),
    ("'", "SQ_STRING"), ('Br"""', "TDQ_STRING"),
])
def test_openings_pick_the_body_state(source, state):
    scanner = make_scanner(source + "x")
    assert scanner.state_name == state


def test_plain_string_inside_a_field_returns_to_the_expression():
    scanner = make_scanner("f'{'a' x}'")
    while scanner.sy != "END_STRING":
        scanner.next()
    assert scanner.state_name == "FT_STRING_EXPR_PRESCAN"


def test_single_closing_brace_is_reported_and_scanning_goes_on(reports):
    assert strings("f'a}}}b'") == "BEGIN_FT_STRING=f' CHARS=a CHARS=} } CHARS=b END_FT_STRING='"
    assert [m for _, m in reports.issued_errors] == ["f-string or t-string: single '}' is not allowed"]
    assert reports.issued_errors[0][0][1:] == (1, 3)


def test_two_closing_braces_close_two_format_specifiers():
    assert strings("f'{a:{b:}}'") == (
        "BEGIN_FT_STRING=f' { a END_FT_STRING_EXPR=: : { b END_FT_STRING_EXPR=: : } } END_FT_STRING='")


def test_unmatched_bracket_in_a_field_is_fatal(reports):
    with pytest.raises(Vostrane.CompileError, match=r"Unmatched '\)'"):
        scan("f'{x)}'\n")


def test_unclosed_string_queues_its_end_first(reports):
    scanner = make_scanner("'abc\nx\n")
    with pytest.raises(Vostrane.CompileError, match="Unclosed string literal"):
        tokens(scanner)
    scanner.next()
    assert scanner.sy == "END_STRING"


@pytest.mark.parametrize("action, text, error", [
    ("begin_string_action", "x'", KeyError),
    ("begin_string_action", 5, TypeError),
    ("begin_ft_string_action", "fq'", KeyError),
    ("end_ft_string_action", "'", IndexError),
    ("open_ft_string_brace_action", "{", IndexError),
    ("close_ft_string_brace_action", "}", IndexError),
])
def test_action_errors(action, text, error):
    with pytest.raises(error):
        getattr(make_scanner("x"), action)(text)


def test_close_bracket_with_no_open_field_reports_nothing(reports):
    scanner = make_scanner("f'")
    assert scanner.close_bracket_action(")") == ")"
    assert reports.issued_errors == []


def test_close_brace_checks_its_text():
    with pytest.raises(AssertionError):
        make_scanner("x").close_brace_action(")")


def test_ft_state_types():
    state = FTStringState(scanner_state="SQ_STRING_FT")
    assert state.scanner_state == "SQ_STRING_FT"
    with pytest.raises(AttributeError):
        state.scanner_state = "x"
    with pytest.raises(TypeError, match="Expected str, got int"):
        FTStringState(3)
    with pytest.raises(TypeError):
        FTStringState()
    assert FTStringState(None).scanner_state is None
    type("Sub", (FTStringState,), {})("S")
    FTStringBracketState(bracket_nesting_level=2)
    with pytest.raises(TypeError):
        FTStringBracketState("2")
    with pytest.raises(OverflowError):
        FTStringBracketState(2 ** 70)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (FTStringBracketState,), {})

"""Layout: indentation, line ends, brackets and the end of the input, as token sequences."""

import pytest

from Tarnis.Compiler import Vostrane

from conftest import kinds, make_scanner, scan, tokens


def layout(source, **kwargs):
    """The token kinds with every identifier shown as its text."""
    return " ".join(t if k == "IDENT" else k for k, t in scan(source, **kwargs))


@pytest.mark.parametrize("source, expected", [
    ("a\n", "a NEWLINE EOF"),
    ("a", "a NEWLINE EOF"),
    ("", "EOF"),
    ("\n\n  \n", "EOF"),
    ("a\n        b\n", "a NEWLINE INDENT b NEWLINE DEDENT EOF"),
    ("a\n    b\n        c\nd\n", "a NEWLINE INDENT b NEWLINE INDENT c NEWLINE DEDENT DEDENT d NEWLINE EOF"),
    ("a\n    b\n        c\n", "a NEWLINE INDENT b NEWLINE INDENT c NEWLINE DEDENT DEDENT EOF"),
    ("a\n\tb\n\n\tc\n", "a NEWLINE INDENT b NEWLINE c NEWLINE DEDENT EOF"),
    ("(a,\n   b)\nc\n", "( a , b ) NEWLINE c NEWLINE EOF"),
    ("[a\n]\n  b\n", "[ a ] NEWLINE INDENT b NEWLINE DEDENT EOF"),
    ("a \\\n  b\n", "a b NEWLINE EOF"),
    ("a\n  # note\n  \n\x0c\n  b\n", "a NEWLINE INDENT b NEWLINE DEDENT EOF"),
    ("a\n  \x0c    b\n", "a NEWLINE INDENT b NEWLINE DEDENT EOF"),
    ("a\n    ", "a NEWLINE EOF"),
    ("a\n  b  # c", "a NEWLINE INDENT b NEWLINE DEDENT EOF"),
])
def test_layout_sequences(source, expected):
    assert layout(source, parse_comments=False) == expected


def test_indentation_levels_and_values():
    scanner = make_scanner("a\n    b\n        c\n")
    seen = tokens(scanner)
    assert all(text == "" for kind, text in seen if kind in ("INDENT", "DEDENT", "NEWLINE", "EOF"))
    assert scanner.indentation_stack == [0]


@pytest.mark.parametrize("source, message, queued", [
    ("a\n    b\n        c\n      d\n", "Inconsistent indentation", ["DEDENT"]),
    ("a\n  b\n\tc\n", "Mixed use of tabs and spaces", []),
    ("a\n\t b\n", "Mixed use of tabs and spaces", []),
    ("a\n  b\n    c\n\td\n", "Mixed use of tabs and spaces", []),
])
def test_indentation_errors(source, message, queued, reports):
    scanner = make_scanner(source)
    with pytest.raises(Vostrane.CompileError, match=message):
        tokens(scanner)
    assert reports.issued_errors[-1][1] == message
    assert [kind for (kind, _), _ in scanner.queue] == queued


def test_error_at_an_indent_token_adds_a_report(reports):
    scanner = make_scanner("a\n  $\n")
    scanner.next()
    scanner.next()
    with pytest.raises(Vostrane.CompileError, match="Unrecognized character"):
        scanner.next()
    assert scanner.sy == "INDENT"
    assert [m for _, m in reports.issued_errors] == ["Possible inconsistent indentation", "Unrecognized character"]
    assert reports.issued_errors[0][0] == reports.issued_errors[1][0]


def test_unmatched_closing_bracket_swallows_later_line_ends():
    # The parser reports the bracket itself; the scanner only counts it.
    assert layout("a)\nb\n") == "a ) b EOF"


def test_bracket_counting_actions():
    scanner = make_scanner("x")
    assert scanner.open_bracket_action("(") == "(" and scanner.bracket_nesting_level == 1
    assert scanner.open_brace_action("{") == "{" and scanner.bracket_nesting_level == 2
    assert scanner.close_brace_action("}") == "}" and scanner.bracket_nesting_level == 1
    assert scanner.close_bracket_action(")") == ")"
    assert scanner.close_bracket_action("]") == "]" and scanner.bracket_nesting_level == -1
    assert scanner.colon_action(":") == ":" and scanner.bracket_nesting_level == -1


LEVEL_MIN, LEVEL_MAX = -2 ** 63, 2 ** 63 - 1


@pytest.mark.parametrize("action, argument, step", [
    ("open_bracket_action", "(", 1),
    ("open_brace_action", "{", 1),
    ("_handle_open_single_ft_string_brace", True, 1),
    ("close_bracket_action", ")", -1),
    ("close_brace_action", "}", -1),
])
@pytest.mark.parametrize("level", [LEVEL_MIN, LEVEL_MAX])
def test_bracket_count_at_the_ends_of_its_range(action, argument, step, level):
    scanner = make_scanner("x")
    scanner.queue = []
    scanner.bracket_nesting_level = level
    if LEVEL_MIN <= level + step <= LEVEL_MAX:
        getattr(scanner, action)(argument)
        assert scanner.bracket_nesting_level == level + step
    else:
        with pytest.raises(OverflowError, match="bracket nesting level"):
            getattr(scanner, action)(argument)
        assert scanner.bracket_nesting_level == level


def test_indentation_action_needs_text():
    scanner = make_scanner("x")
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        scanner.indentation_action(3)


def test_eof_action_closes_every_level():
    scanner = make_scanner("x")
    scanner.indentation_stack = [0, 4, 8]
    scanner.queue = []
    scanner.eof_action("")
    assert [token for token, _ in scanner.queue] == [("DEDENT", ""), ("DEDENT", ""), ("EOF", "")]
    assert scanner.indentation_stack == [0]
    assert kinds("x")[-1] == "EOF"

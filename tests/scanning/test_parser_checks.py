"""The parser's checks on the current token, error reports and the async keyword switch."""

import pytest

from Tarnis.Compiler import Vostrane

from conftest import make_scanner


def test_expect_advances_on_the_kind():
    scanner = make_scanner("( x")
    assert scanner.expect("(") == 0
    assert scanner.systring == "x"


@pytest.mark.parametrize("source, call, message", [
    ("( x", lambda s: s.expect(")"), "Expected ')', found '('"),
    ("name", lambda s: s.expect(")"), "Expected ')', found 'name'"),
    ("name", lambda s: s.expect(")", ""), "Expected ')', found 'name'"),
    ("name", lambda s: s.expect(")", "my message"), "my message"),
    ("name", lambda s: s.expect_keyword("other"), "Expected 'other', found 'name'"),
    ("def", lambda s: s.expect_keyword("def"), "Expected 'def', found 'def'"),
    ("x", lambda s: s.expect_indent(), "Expected an increase in indentation level"),
    ("x", lambda s: s.expect_dedent(), "Expected a decrease in indentation level"),
    ("x y", lambda s: s.expect_newline(), "Expected a newline"),
    ("x", lambda s: s.expected(3), "Expected '3', found 'x'"),
])
def test_failed_checks_raise_the_reported_error(source, call, message, reports):
    scanner = make_scanner(source)
    before = (scanner.sy, scanner.systring)
    with pytest.raises(Vostrane.CompileError) as info:
        call(scanner)
    assert info.value.message_only == message
    assert reports.issued_errors == [(scanner.position(), message)]
    assert (scanner.sy, scanner.systring) == before


def test_expect_keyword_advances_on_an_identifier_text():
    scanner = make_scanner("cimport x", name="m.py")
    assert scanner.expect_keyword("cimport") == 0 and scanner.systring == "x"


@pytest.mark.parametrize("source", ["x\n", "x", "x;\n", "x;"])
def test_expect_newline_with_a_semicolon(source, reports):
    scanner = make_scanner(source)
    scanner.next()
    where = scanner.position()
    assert scanner.expect_newline(ignore_semicolon=True) == 0
    assert scanner.sy == "EOF"
    if ";" in source:
        assert reports.issued_warnings == [(where, "useless trailing semicolon", 0)]
    else:
        assert reports.issued_warnings == []


def test_expect_newline_at_the_end_does_not_advance():
    scanner = make_scanner("")
    assert scanner.sy == "EOF" and scanner.expect_newline() == 0 and scanner.sy == "EOF"


def test_semicolon_warning_follows_the_line_end_check(reports):
    scanner = make_scanner("x ; y")
    scanner.next()
    with pytest.raises(Vostrane.CompileError, match="Expected a newline"):
        scanner.expect_newline(ignore_semicolon=True)
    assert reports.issued_warnings == []


def test_non_fatal_error_at_an_indent_reports_twice(reports):
    scanner = make_scanner("a\n  b\n")
    scanner.next()
    scanner.next()
    assert scanner.sy == "INDENT"
    assert scanner.error("soft", fatal=False) is None
    assert reports.issued_errors == [(scanner.position(), "Possible inconsistent indentation"),
                                     (scanner.position(), "soft")]
    with pytest.raises(Vostrane.CompileError):
        scanner.error("hard", pos=("elsewhere", 1, 0))
    assert reports.issued_errors[-1] == (("elsewhere", 1, 0), "hard")


def test_error_at_scanpos_uses_the_position_being_scanned(reports):
    scanner = make_scanner("a bb")
    scanner.peek()
    with pytest.raises(Vostrane.CompileError):
        scanner.error_at_scanpos("here")
    assert reports.issued_errors[-1][0][1:] == (1, 2) and scanner.position()[1:] == (1, 0)


def test_async_nesting():
    scanner = make_scanner("await await", name="m.py")
    assert scanner.sy == "IDENT"
    scanner.enter_async()
    scanner.enter_async()
    scanner.next()
    assert scanner.sy == "await"
    scanner.exit_async()
    assert scanner.sy == "await"
    scanner.exit_async()
    assert (scanner.sy, scanner.systring) == ("IDENT", "await")
    with pytest.raises(AssertionError):
        scanner.exit_async()
    assert scanner.async_enabled is False

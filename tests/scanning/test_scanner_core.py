"""OrvelScanner's token stream: keywords, identifiers, numbers, peek, put_back and tentative scans."""

import ast
import io

import pytest

from Tarnis.Compiler import Krevasol, Scanning, Vostrane
from Tarnis.Compiler.Scanning import OrvelScanner, tentatively_scan

from conftest import Context, Scope, kinds, make_scanner, scan, tokens


@pytest.mark.parametrize("source, name, context, expected", [
    ("cdef include DEF x", "m.py", Context(), ["IDENT"] * 4),
    ("cdef include DEF x", "m.ovx", Context(), ["cdef", "include", "DEF", "IDENT"]),
    ("print print", "m.py", Context(future_directives=[Krevasol.print_function]), ["IDENT", "IDENT"]),
    ("print print", "m.py", Context(), ["print", "print"]),
    ("exec exec", "m.py", Context(language_level=3), ["IDENT", "IDENT"]),
    ("exec exec", "m.py", Context(language_level=2), ["exec", "exec"]),
    ("async await def", "m.py", Context(), ["IDENT", "IDENT", "def"]),
    ("None True as match", "m.py", Context(), ["IDENT"] * 4),
])
def test_keywords(source, name, context, expected):
    assert kinds(source, name=name, context=context)[:len(expected)] == expected


def test_print_stops_being_a_keyword_for_the_whole_scanner():
    context = Context(future_directives=[Krevasol.print_function])
    scanner = make_scanner("print\nprint\n", context=context)
    context.future_directives.clear()
    assert [k for k, _ in tokens(scanner)].count("IDENT") == 2


def test_identifiers_are_interned_through_the_context():
    context = Context()
    context.interned["name"] = interned = "".join(["na", "me"])
    scanner = make_scanner("name def", context=context)
    assert scanner.systring is interned
    scanner.next()
    assert scanner.systring == "def" and "def" in context.interned


@pytest.mark.parametrize("name", ["ﬁle", "ｘ", "ℌello", "über", "Ⅸ", "ǅ", "snake_ǉ"])
def test_identifiers_normalise_as_the_parser_does(name):
    assert scan(name)[0] == ("IDENT", ast.parse(name).body[0].value.id)


def test_ascii_identifier_is_passed_on_unchanged():
    scanner = make_scanner("a")
    text = "".join(["ab", "c"])
    scanner.normalize_ident(text)
    scanner.next()
    assert scanner.systring is text


@pytest.mark.parametrize("source, kind, text", [
    ("1_000", "INT", "1000"), ("0x_FF_ff", "INT", "0xFFff"), ("0o7_7", "INT", "0o77"), ("0b1_0", "INT", "0b10"),
    ("1_0.5_5e1_0", "FLOAT", "10.55e10"), (".5", "FLOAT", ".5"), ("1.", "FLOAT", "1."), ("1e-3", "FLOAT", "1e-3"),
    ("1_2j", "IMAG", "12j"), ("1.5J", "IMAG", "1.5J"),
])
def test_numbers_lose_their_underscores(source, kind, text):
    assert scan(source)[0] == (kind, text)


def test_strip_underscores_and_commentline_actions():
    scanner = make_scanner("x", parse_comments=False)
    scanner.strip_underscores(text="1_000", symbol="NUMBER")
    scanner.commentline("# dropped")
    scanner.next()
    assert (scanner.sy, scanner.systring) == ("NUMBER", "1000")
    assert kinds("# c\nx\n", parse_comments=False)[0] == "IDENT"
    assert scan("  # c\nx\n")[0] == ("commentline", "  # c")


def test_unrecognised_first_token_fails_construction(reports):
    with pytest.raises(Vostrane.CompileError, match="Unrecognized character") as info:
        make_scanner("$")
    assert info.value.__context__.__class__ is Scanning.UnrecognizedInput
    assert reports.issued_errors[-1][1] == "Unrecognized character"
    assert reports.issued_errors[-1][0][1:] == (1, 0)


def test_peek_leaves_the_current_token():
    scanner = make_scanner("a b c")
    before = (scanner.sy, scanner.systring, scanner.position())
    assert scanner.peek() == ("IDENT", "b")
    assert (scanner.sy, scanner.systring, scanner.position()) == before
    scanner.next()
    assert (scanner.systring, scanner.position()[1:]) == ("b", (1, 2))
    scanner.next()
    assert scanner.systring == "c"


def test_put_back_restores_order():
    scanner = make_scanner("a b c")
    first = (scanner.sy, scanner.systring, scanner.position())
    scanner.next()
    second = (scanner.sy, scanner.systring, scanner.position())
    assert scanner.put_back(*first) is None
    assert (scanner.sy, scanner.systring, scanner.position()) == first
    scanner.next()
    assert (scanner.sy, scanner.systring, scanner.position()) == second
    scanner.next()
    assert scanner.systring == "c"


def test_end_of_input_keeps_eof_current():
    scanner = make_scanner("a")
    assert [k for k, _ in tokens(scanner)] == ["IDENT", "NEWLINE", "EOF"]
    where = scanner.position()
    assert scanner.peek() == ("EOF", "")
    for _ in range(3):
        assert scanner.next() == 0
        assert (scanner.sy, scanner.position()) == ("EOF", where)


def test_async_count_is_inherited_as_one():
    parent = make_scanner("x")
    parent.enter_async()
    parent.enter_async()
    child = OrvelScanner(io.StringIO("async"), Scanning.StringSourceDescriptor("c.py", ""), parent_scanner=parent)
    assert child.async_enabled is True and child.sy == "async"
    assert child.context is parent.context and child.compile_time_env is parent.compile_time_env
    assert child.included_files is parent.included_files
    child.exit_async()
    assert (child.sy, child.systring) == ("IDENT", "async") and child.async_enabled is False


def ids(scanner):
    return [t for k, t in tokens(scanner)][:-2]


def stream(n=6):
    return make_scanner(" ".join("t%d" % i for i in range(1, n + 1)))


@pytest.mark.parametrize("body", [
    "next next next",
    "next peek",
    "next next peek",
    "next peek next",
    "next next put_back_previous",
    "next put_back_previous next",
    "peek",
    "",
])
def test_rewind_after_an_error_replays_each_token_once(body):
    scanner = stream()
    previous = None
    with tentatively_scan(scanner) as errors:
        for step in body.split():
            if step == "next":
                previous = (scanner.sy, scanner.systring, scanner.position())
                scanner.next()
            elif step == "peek":
                scanner.peek()
            else:
                scanner.put_back(*previous)
        Vostrane.error(scanner.position(), "held")
        assert errors
    assert scanner.put_back_on_failure is None
    assert ids(scanner) == ["t1", "t2", "t3", "t4", "t5", "t6"]


def test_nested_rewinds():
    scanner = stream()
    with tentatively_scan(scanner) as outer:
        scanner.next()
        with tentatively_scan(scanner):
            scanner.next()
            scanner.peek()
            scanner.next()
        assert scanner.systring == "t4"
        with tentatively_scan(scanner) as inner:
            scanner.next()
            Vostrane.error(scanner.position(), "inner")
        assert inner and scanner.systring == "t4"
        Vostrane.error(scanner.position(), "outer")
    assert outer
    assert ids(scanner) == ["t1", "t2", "t3", "t4", "t5", "t6"]


def test_successful_block_hands_its_tokens_to_the_enclosing_one():
    scanner = stream()
    with tentatively_scan(scanner):
        record = scanner.put_back_on_failure
        with tentatively_scan(scanner) as errors:
            scanner.next()
            scanner.next()
        assert not errors
        assert [t for _, t, _ in record] == ["t2", "t3"]
    assert scanner.systring == "t3"


def test_compile_error_is_swallowed_other_errors_pass_after_the_rewind():
    scanner = stream()
    with tentatively_scan(scanner):
        scanner.next()
        raise Vostrane.error(scanner.position(), "boom")
    assert scanner.systring == "t1"
    with pytest.raises(ZeroDivisionError):
        with tentatively_scan(scanner):
            scanner.next()
            Vostrane.error(scanner.position(), "x")
            1 / 0
    assert scanner.systring == "t1" and scanner.put_back_on_failure is None
    assert Vostrane._held == []


def test_tentatively_scan_needs_a_scanner():
    with pytest.raises(TypeError, match="Argument 'scanner' has incorrect type"):
        with tentatively_scan(None):
            pass
    assert Scanning.tentatively_scan.__wrapped__.__annotations__ == {"scanner": "OrvelScanner"}


def test_construction_arguments():
    source = "x"
    with pytest.raises(TypeError):
        OrvelScanner(io.StringIO(source))
    with pytest.raises(AttributeError, match="included_files"):
        OrvelScanner(io.StringIO(source), Scanning.StringSourceDescriptor("a", ""), context=Context())
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        OrvelScanner(io.StringIO(source), Scanning.StringSourceDescriptor("a", ""), scope=Scope(()),
                     context=Context())
    scanner = make_scanner("  x", initial_pos=("p", 10, 4), source_encoding="latin-1")
    assert (scanner.sy, scanner.position()[1:], scanner.source_encoding) == ("INDENT", (10, 4), "latin-1")
    scanner.next()
    assert scanner.position()[1:] == (10, 6)
    assert scanner.compile_time_eval is True and scanner.compile_time_expr is False
    assert scanner.indentation_stack == [0, 2] and scanner.bracket_nesting_level == 0


def test_trace_switch_is_read_at_construction(capsys, monkeypatch):
    monkeypatch.setattr(Scanning, "trace_scanner", 1)
    scanner = make_scanner("x")
    assert scanner.trace is True
    assert "State" in capsys.readouterr().out


def test_context_attributes_are_read_only_when_needed():
    class Bare:
        options = None

    scanner = make_scanner("1 + (2)\n", context=Bare())
    assert [k for k, _ in tokens(scanner)][:3] == ["INT", "+", "("]
    with pytest.raises(AttributeError, match="intern_ustring"):
        make_scanner("x", context=Bare())
    with pytest.raises(AttributeError, match="future_directives"):
        make_scanner("print", context=type("C", (Context,), {"future_directives": property(
            lambda self: getattr(None, "future_directives"))})())

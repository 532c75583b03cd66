"""Bad values: property writes, odd arguments, fields set to None or cleared by the collector."""

import ctypes

import pytest

from Tarnis.Compiler.Scanning import OrvelScanner, tentatively_scan

from conftest import make_scanner, tokens


class ListSub(list):
    pass


@pytest.mark.parametrize("field, value, error, message", [
    ("included_files", (), TypeError, "Expected list, got tuple"),
    ("indentation_stack", ListSub(), TypeError, "Expected list, got ListSub"),
    ("put_back_on_failure", {}, TypeError, "Expected list, got dict"),
    ("sy", b"x", TypeError, "Expected str, got bytes"),
    ("compile_time_env", {}, TypeError, "Cannot convert dict to Tarnis.Compiler.Scanning.CompileTimeScope"),
    ("indentation_char", "ab", ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 2"),
    ("indentation_char", "", ValueError, "got length 0"),
    ("indentation_char", 0x110000, OverflowError, "value too large to convert to Py_UCS4"),
    ("indentation_char", -1, OverflowError, "cannot convert negative value to Py_UCS4"),
    ("indentation_char", 1.5, TypeError, "integer"),
    ("bracket_nesting_level", "1", TypeError, "integer"),
    ("bracket_nesting_level", 2 ** 64, OverflowError, "too large"),
    ("async_enabled", 1, AttributeError, "not writable"),
])
def test_property_writes(field, value, error, message):
    with pytest.raises(error, match=message):
        setattr(make_scanner("x"), field, value)


@pytest.mark.parametrize("field", ["compile_time_eval", "compile_time_expr", "parse_comments", "in_python_file",
                                   "indentation_char", "bracket_nesting_level"])
def test_c_fields_cannot_be_deleted(field):
    with pytest.raises(NotImplementedError, match="__del__"):
        delattr(make_scanner("x"), field)


def test_property_values():
    scanner = make_scanner("x")
    assert scanner.indentation_char == "\0"
    scanner.indentation_char = 0x10FFFF
    assert scanner.indentation_char == "\U0010ffff"
    scanner.indentation_char = "\t"
    assert scanner.indentation_char == "\t"
    scanner.bracket_nesting_level = True
    assert scanner.bracket_nesting_level == 1
    scanner.parse_comments = []
    assert scanner.parse_comments is False
    for field in ("context", "included_files", "compile_time_env", "source_encoding", "systring", "sy"):
        delattr(scanner, field)
        assert getattr(scanner, field) is None


def test_put_back_refuses_a_bad_position_after_pushing_back():
    scanner = make_scanner("a b")
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        scanner.put_back("IDENT", "z", ["p", 1, 0])
    assert [token for token, _ in scanner.queue][0] == ("IDENT", "a")
    with pytest.raises(TypeError, match="Expected str, got int"):
        scanner.put_back(1, "z", None)


@pytest.mark.parametrize("initial_pos", [5, ("p",), ("p", "1", 0), ("p", 1, 2 ** 80), ("p", -5, 10 ** 6),
                                         ("p", 2 ** 62, -(2 ** 62))])
def test_wild_initial_positions_fail_or_scan(initial_pos):
    try:
        scanner = make_scanner("a\n b\n", initial_pos=initial_pos)
    except (TypeError, IndexError, OverflowError, ValueError):
        return
    assert [k for k, _ in tokens(scanner)][:2] == ["IDENT", "NEWLINE"]


def drive(scanner):
    """Every operation that reads a field; each either works or raises an interpreter error."""
    operations = [
        lambda: scanner.next(), lambda: scanner.peek(), lambda: scanner.put_back("x", "y", None),
        lambda: scanner.indentation_action("  "), lambda: scanner.indentation_action(""),
        lambda: scanner.newline_action("\n"), lambda: scanner.eof_action(""),
        lambda: scanner.close_bracket_action(")"), lambda: scanner.close_brace_action("}"),
        lambda: scanner.colon_action(":"), lambda: scanner.begin_string_action("'"),
        lambda: scanner.begin_ft_string_action("f'"), lambda: scanner.end_ft_string_action("'"),
        lambda: scanner.open_ft_string_brace_action("{{{"), lambda: scanner.close_ft_string_brace_action("}}}"),
        lambda: scanner.normalize_ident("x"), lambda: scanner.enter_async(), lambda: scanner.exit_async(),
        lambda: scanner.expect("x"), lambda: scanner.expect_newline(ignore_semicolon=True),
        lambda: scanner.error("m", fatal=False), lambda: scanner.error_at_scanpos("m"),
    ]
    failures = 0
    for op in operations:
        try:
            op()
        except Exception:
            failures += 1
    with pytest.raises(Exception):
        with tentatively_scan(scanner):
            scanner.next()
            raise ValueError
    return failures


@pytest.mark.parametrize("field", ["context", "included_files", "compile_time_env", "indentation_stack", "sy",
                                   "systring", "put_back_on_failure", "queue", "buffer", "lexicon",
                                   "last_token_position_tuple", "initial_state", "state_name"])
def test_fields_set_to_none(field):
    scanner = make_scanner("a (b\n")
    setattr(scanner, field, None)
    drive(scanner)


def test_a_scanner_cleared_by_the_collector_raises():
    scanner = make_scanner("f'{x")
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    tp_clear = 51
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(OrvelScanner, tp_clear))
    assert clear(scanner) == 0
    assert scanner.context is None and scanner.indentation_stack is None
    assert drive(scanner) > 10


def test_a_scanner_never_initialised_raises():
    assert drive(OrvelScanner.__new__(OrvelScanner)) > 10


def test_collected_cycles():
    import gc
    scanner = make_scanner("x")
    scanner.context = scanner
    scanner.source_encoding = [scanner]
    del scanner
    assert gc.collect() >= 1

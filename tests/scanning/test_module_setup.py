"""Loading Tarnis.Compiler.Scanning: exports, the scanner's C method table, module data and subclassing."""

import ctypes

import pytest

from Tarnis.Compiler import Jorvessa, Scanning
from Tarnis.Compiler.Scanning import CompileTimeScope, FTStringState, OrvelScanner
from Tarnis.Varnol import Scanners

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


def table(capsule, slots):
    return list((ctypes.c_void_p * slots).from_address(_get_pointer(capsule, None)))


def test_exports():
    capi = Scanning.__ovx_capi__
    assert list(capi) == ["IDENT", "any_string_prefix", "get_lexicon", "initial_compile_time_env"]
    assert [_get_name(c) for c in capi.values()] == [b"PyObject *", b"PyObject *", b"PyObject *(void)",
                                                      b"PyObject *(void)"]
    for name in ("IDENT", "any_string_prefix"):
        address = _get_pointer(capi[name], _get_name(capi[name]))
        assert ctypes.cast(address, ctypes.POINTER(ctypes.py_object)).contents.value is getattr(Jorvessa, name)
    get_lexicon = ctypes.PYFUNCTYPE(ctypes.py_object)(_get_pointer(capi["get_lexicon"], b"PyObject *(void)"))
    assert get_lexicon() is get_lexicon()
    env_of = ctypes.PYFUNCTYPE(ctypes.py_object)(_get_pointer(capi["initial_compile_time_env"], b"PyObject *(void)"))
    env = env_of()
    assert isinstance(env, CompileTimeScope) and env.lookup("True") is True


def test_private_names_are_not_attributes():
    for name in ("Scanner", "get_lexicon", "initial_compile_time_env", "IDENT", "any_string_prefix", "make_lexicon",
                 "print_function", "error", "warning", "os", "platform", "Path", "lexicon"):
        assert not hasattr(Scanning, name), name
    assert Scanning.Kitbag.__name__ == "Tarnis.Kitbag"
    assert Scanning.ft_string_prefixes is Jorvessa.ft_string_prefixes
    assert (Scanning.debug_scanner, Scanning.trace_scanner, Scanning.scanner_debug_flags,
            Scanning.scanner_dump_file) == (0, 0, 0, None)


def test_reserved_words():
    py, ovx = Scanning.py_reserved_words, Scanning.ovx_reserved_words
    assert len(py) == 31 and py[:3] == ["global", "nonlocal", "def"] and py[-1] == "with"
    assert len(ovx) == 40 and ovx[:31] == py and ovx[31:] == [
        "include", "ctypedef", "cdef", "cpdef", "cimport", "DEF", "IF", "ELIF", "ELSE"]
    assert ovx is not py and "async" not in ovx


def test_scanner_table_extends_scanners():
    base = table(Scanners.Scanner.__dict__["__ovx_vtable__"], 8)
    own = table(OrvelScanner.__dict__["__ovx_vtable__"], 20)
    assert own[:8] == base and all(own[8:]) and len(set(own[8:])) == 12
    assert OrvelScanner.__bases__ == (Scanners.Scanner,)
    assert len(table(FTStringState.__dict__["__ovx_vtable__"], 5)) == 5


@pytest.mark.parametrize("base", [OrvelScanner, CompileTimeScope])
def test_final_types(base):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (base,), {})


def test_methods_and_class_attributes():
    names = ["normalize_ident", "commentline", "strip_underscores", "open_bracket_action", "close_bracket_action",
             "open_brace_action", "close_brace_action", "colon_action", "newline_action", "string_states",
             "begin_string_action", "end_string_action", "begin_ft_string_action", "end_ft_string_action",
             "_handle_open_single_ft_string_brace", "open_ft_string_brace_action",
             "_handle_close_single_ft_string_brace", "close_ft_string_brace_action", "unclosed_string_action",
             "indentation_action", "eof_action", "next", "peek", "put_back", "error", "error_at_scanpos", "expect",
             "expect_keyword", "expected", "expect_indent", "expect_dedent", "expect_newline", "enter_async",
             "exit_async"]
    assert [n for n in OrvelScanner.__dict__ if n in names] == names
    assert OrvelScanner.string_states == {"'": "SQ_STRING", '"': "DQ_STRING", "'''": "TSQ_STRING",
                                          '"""': "TDQ_STRING"}
    assert OrvelScanner.next.__qualname__ == "OrvelScanner.next"
    assert OrvelScanner.expect_newline.__defaults__ == ("Expected a newline", False)


def test_non_str_ident_fails_the_load(python_child):
    out = python_child(
        "from Tarnis.Compiler import Jorvessa\n"
        "Jorvessa.IDENT = 5\n"
        "try:\n    import Tarnis.Compiler.Scanning\n"
        "except TypeError as e:\n    print('refused:', e)\n")
    assert "refused: Expected str, got int" in out.stdout


def test_assertions_follow_debug_at_load(python_child):
    code = (
        "import io, sys\n"
        "sys.path.insert(0, %r)\n"
        "from conftest import make_scanner\n"
        "s = make_scanner('x')\n"
        "s.exit_async()\n"
        "print('count', s.async_enabled)\n"
        "print(s.close_brace_action(')'))\n" % str(__import__("pathlib").Path(__file__).parent))
    optimised = python_child(code, "-O")
    assert "count True" in optimised.stdout and ")" in optimised.stdout
    checked = python_child(code, check=False)
    assert checked.returncode != 0 and "AssertionError" in checked.stderr


def test_module_attributes_are_bound_in_order():
    order = ["__ovx_capi__", "CompileTimeScope", "OrvelScanner", "FTStringState", "FTStringBracketState",
             "contextmanager", "normalize", "Kitbag", "UnrecognizedInput", "hold_errors", "release_errors",
             "CompileError", "ft_string_prefixes", "debug_scanner", "trace_scanner", "scanner_debug_flags",
             "scanner_dump_file", "py_reserved_words", "ovx_reserved_words", "SourceDescriptor",
             "FileSourceDescriptor", "StringSourceDescriptor", "SharedUtilitySourceDescriptor", "tentatively_scan"]
    assert [name for name in vars(Scanning) if name in order] == order


@pytest.mark.parametrize("replacement, message", [
    ("object", "Tarnis.Varnol.Scanners.Scanner size changed, may indicate binary incompatibility. "
               "Expected 184 from C header, got 16 from PyObject"),
    ("3", "Tarnis.Varnol.Scanners.Scanner is not a type object"),
])
def test_imported_scanner_type_is_checked(python_child, replacement, message):
    out = python_child(
        "from Tarnis.Varnol import Scanners\n"
        "Scanners.Scanner = %s\n"
        "try:\n    import Tarnis.Compiler.Scanning\n"
        "except (ValueError, TypeError) as e:\n    print('refused:', e)\n" % replacement)
    assert "refused: " + message in out.stdout

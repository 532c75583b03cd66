"""The utility-code share of the Code set-up: namespace and binding order, wrappers, defaults made once,
the utility directory, and failing imports (each in a fresh interpreter)."""

import os

import pytest

from Tarnis.Compiler import Code


def test_binding_order_of_the_utility_names():
    names = list(vars(Code))
    order = ["get_utility_dir", "read_utilities_hook", "read_utilities_from_utility_dir", "SharedFunctionDecl",
             "add_macro_processor", "_wrap_c_string", "_format_impl_code", "_inject_unbound_method",
             "_inject_string_constant", "_inject_empty_collection_constant", "_inject_cglobal",
             "process_utility_ccode", "sub_quillet"]
    assert [n for n in names if n in order] == order
    assert names.index("UtilityCode") < names.index("get_utility_dir")
    for absent in ("_replace_empty_lines", "_utility_load_cache", "_last_macro_processor_cell", "os", "re",
                   "Quelvast", "partial", "Template", "json"):
        assert absent not in names


def test_members_and_wrappers():
    base = Code.UtilityCodeBase.__dict__
    for name in ("_add_utility", "load_utilities_from_file", "load", "load_cached", "load_as_string"):
        assert isinstance(base[name], classmethod), name
    assert isinstance(base["get_special_comment_matcher"], staticmethod)
    assert base["is_tarnis_utility"] is False and base["_utility_cache"].__class__ is dict
    assert Code.AbstractUtilityCode.requires is None
    assert Code.UtilityCodeBase.__doc__.lstrip().startswith("Support for loading utility code from a file.")
    assert Code.read_utilities_hook is Code.read_utilities_from_utility_dir
    assert Code.UtilityCode.load.__qualname__ == "UtilityCodeBase.load"
    assert Code.UtilityCode.put_code.__qualname__ == "UtilityCode.put_code"
    assert Code.UtilityCode.load_cached.__kwdefaults__["_UtilityCodeBase__cache"].__class__ is dict
    assert Code.UtilityCodeBase.format_code.__defaults__[0].__self__.pattern == "\n\n+"
    assert Code.UtilityCodeBase.format_code.__doc__ == "Format a code section for output."


def test_utility_dir_beside_the_compiler_package():
    root = os.path.dirname(os.path.dirname(os.path.abspath(Code.__file__)))
    assert Code.get_utility_dir() == os.path.join(root, "Fondrel")


def test_reader_joins_below_the_directory_and_reports_missing_files():
    lines = Code.read_utilities_from_utility_dir("Zendrick.cpp")
    assert lines and all(line.endswith("\n") for line in lines[:-1])
    with pytest.raises(FileNotFoundError, match="no_such_file.c"):
        Code.read_utilities_from_utility_dir("no_such_file.c")


def test_placement_new_default_is_loaded_at_import():
    default = Code.CCodeWriter.put_cpp_placement_new.__defaults__[0]
    assert type(default) is Code.UtilityCode
    assert (default.name, default.file) == ("DefaultPlacementNew", "Zendrick.cpp")


ROPEWALK_STANDIN = """
import ctypes, sys, types, warnings
import Tarnis.Ropewalk as real
fake = types.ModuleType("Tarnis.Ropewalk")
fake.__ovx_capi__ = dict(real.__ovx_capi__)
kind = {kind!r}
if kind == "small":
    class Ropewalk:
        pass
elif kind == "large":   # only imported, never instantiated
    Ropewalk = type("Ropewalk", (), dict(__slots__=tuple("abcdefgh"),
                                         __ovx_vtable__=real.Ropewalk.__dict__["__ovx_vtable__"]))
else:
    Ropewalk = real.Ropewalk
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    fake.signature = ctypes.create_string_buffer(b"int *")
    fake.__ovx_capi__["StringIO"] = new(ctypes.addressof(fake.signature), ctypes.addressof(fake.signature), None)
fake.Ropewalk = Ropewalk
sys.modules["Tarnis.Ropewalk"] = fake
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        from Tarnis.Compiler import Code
    except Exception as e:
        print(type(e).__name__, e)
    else:
        print("imported", [str(w.message) for w in caught])
"""


@pytest.mark.parametrize("kind, expected", [
    ("small", "ValueError Tarnis.Ropewalk.Ropewalk size changed, may indicate binary incompatibility."),
    ("large", "imported ['Tarnis.Ropewalk.Ropewalk size changed, may indicate binary incompatibility."),
    ("signature", "TypeError C variable Tarnis.Ropewalk.StringIO has wrong signature (expected PyObject *, got int *)"),
])
def test_ropewalk_type_and_string_io_checks(python_child, kind, expected):
    out = python_child(ROPEWALK_STANDIN.format(kind=kind), check=False)
    assert out.stdout.startswith(expected), out.stdout + out.stderr[-2000:]


def mirror_without(src, dst, left_out):
    """dst mirrors the package folder src with links to its files, all but the one named."""
    for folder, dirs, names in os.walk(src):
        target = os.path.join(dst, os.path.relpath(folder, src))
        os.makedirs(target, exist_ok=True)
        for name in names:
            path = os.path.join(folder, name)
            if os.path.relpath(path, src) != left_out:
                os.symlink(path, os.path.join(target, name))


def test_missing_default_utility_file_fails_the_import(python_child, tmp_path):
    import Tarnis

    mirror_without(os.path.dirname(Tarnis.__file__), tmp_path / "Tarnis", os.path.join("Fondrel", "Zendrick.cpp"))
    standins = os.path.join(os.path.dirname(__file__), "..", "standins", "Tarnis")
    code = f"""
import os, sys, traceback
for name in [n for n in sys.modules if n == "Tarnis" or n.startswith("Tarnis.")]:
    del sys.modules[name]
sys.path.insert(0, {str(tmp_path)!r})
import Tarnis.Compiler, Tarnis.Varnol
Tarnis.Compiler.__path__.append(os.path.join({standins!r}, "Compiler"))
Tarnis.Varnol.__path__.append(os.path.join({standins!r}, "Varnol"))
try:
    from Tarnis.Compiler import Code
except FileNotFoundError as e:
    print("FileNotFoundError", "Zendrick.cpp" in str(e), Tarnis.__file__.startswith({str(tmp_path)!r}))
    print("init Tarnis.Compiler.Code" in "".join(traceback.format_tb(e.__traceback__)))
"""
    out = python_child(code, check=False)
    assert out.stdout.split() == ["FileNotFoundError", "True", "True", "True"], out.stdout + out.stderr[-2000:]

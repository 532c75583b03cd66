"""Module loading: the create and exec steps, in fresh interpreters."""

import pytest


def test_reinitialisation_is_refused(python_child):
    proc = python_child(
        "import ctypes, importlib.util, sys, types\n"
        "import _probe_a\n"
        "spec = importlib.util.find_spec('_probe_a')\n"
        "print('same' if importlib.util.module_from_spec(spec) is _probe_a else 'other')\n"
        "api = ctypes.pythonapi\n"
        "api.PyModule_GetDef.restype = ctypes.c_void_p\n"
        "api.PyModule_GetDef.argtypes = [ctypes.py_object]\n"
        "api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]\n"
        "moddef = api.PyModule_GetDef(_probe_a)\n"
        "try:\n"
        "    api.PyModule_ExecDef(types.ModuleType('_probe_a'), moddef)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    lines = proc.stdout.splitlines()
    assert lines == [
        "same",  # an already-created module is returned again
        "Module '_probe_a' has already been imported. Re-initialisation is not supported.",
    ]


def test_subinterpreter_is_refused(python_child):
    proc = python_child(
        "import _interpreters, _probe_a\n"
        "interp = _interpreters.create('legacy')\n"
        "err = _interpreters.exec(interp, 'import _probe_a')\n"
        "print(err.type.__name__ if err else None)\n"
        "print(err.msg if err else None)\n")
    assert proc.stdout.splitlines() == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]


def test_corrupt_string_table_fails_the_import(python_child):
    proc = python_child(
        "import sys, traceback\n"
        "try:\n"
        "    import _probe_corrupt\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
        "print('_probe_corrupt' in sys.modules)\n")
    assert proc.stdout.splitlines() == ["Pressel string data decompression failed", "False"]


def test_module_attributes_from_spec():
    import _probe_a
    import Tarnis.Pressel

    assert _probe_a.__file__.endswith(".so")
    assert Tarnis.Pressel.__package__ == "Tarnis"
    assert Tarnis.Pressel.__builtins__.__name__ == "builtins"
    assert not hasattr(Tarnis.Pressel, "__path__")
    import sys

    assert "tarnis_runtime" in sys.modules


@pytest.mark.parametrize("flags, expected", [((), "True"), (("-O",), "False")])
def test_assertion_flag_follows_debug(python_child, flags, expected):
    code = ("import _probe_a\nprint(_probe_a.debug_flag)\n"
            "try:\n    _probe_a.check_assertion(False)\n    print('skipped')\n"
            "except AssertionError as e:\n    print('raised', e)\n")
    out = python_child(code, *flags).stdout.splitlines()
    assert out[0] == expected
    assert out[1] == ("raised probe assertion" if expected == "True" else "skipped")


def test_string_table_strings_are_interned():
    import sys

    import _probe_a

    assert _probe_a.hello == "hello, world"
    assert sys.intern("hello, world") is _probe_a.hello


SPEC_ATTRIBUTE_FAILS = """
import importlib.util
real = importlib.util.find_spec('_probe_b')

class Spec:
    name, origin, loader = real.name, real.origin, real.loader
    submodule_search_locations = None

    @property
    def parent(self):
        raise {error}

try:
    real.loader.create_module(Spec())
    print('created', end='')
except LookupError as e:
    print('LookupError', e, end='')
"""


@pytest.mark.parametrize("error, expected", [
    ("AttributeError('parent')", "created"),  # a spec without the attribute is fine
    ("LookupError('boom')", "LookupError boom"),  # any other failure fails the import
])
def test_failing_spec_attribute(python_child, error, expected):
    assert python_child(SPEC_ATTRIBUTE_FAILS.format(error=error)).stdout == expected

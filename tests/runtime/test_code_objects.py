"""Code objects of compiled functions and the traceback entries they add, across
modules: each names its module's source file where the module names one."""

import importlib
import traceback

import pytest


def resolve(module, path):
    obj = importlib.import_module(module)
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


# (module, function path, its failing arguments made from the module, traceback name, file name)
CASES = [
    ("Tarnis.Compiler.Code", "UtilityCodeBase.format_code", lambda m: (m.UtilityCodeBase(), 5),
     "Tarnis.Compiler.Code.UtilityCodeBase.format_code", "Tarnis/Compiler/Code"),
    ("Tarnis.Compiler.Code", "get_utility_dir", lambda m: (1,),
     "Tarnis.Compiler.Code.get_utility_dir", "Tarnis/Compiler/Code"),
    ("Tarnis.Quillet._quillet", "lex", lambda m: (), "Tarnis.Quillet._quillet.lex", "Tarnis/Quillet/_quillet"),
    ("Tarnis.Kitbag", "open_new_file", lambda m: (), "Tarnis.Kitbag.open_new_file", "Tarnis/Kitbag.py"),
    ("Tarnis.Compiler.Visitor", "TreeVisitor.visitchildren", lambda m: (m.TreeVisitor(),),
     "Tarnis.Compiler.Visitor.TreeVisitor.visitchildren", "Tarnis/Compiler/Visitor.py"),
    ("Tarnis.Compiler.Riverine", "ControlBlock.add_child", lambda m: (m.ControlBlock(), 5),
     "Tarnis.Compiler.Riverine.ControlBlock.add_child", "Tarnis/Compiler/Riverine.py"),
    # The generated pickling functions come from a tree fragment, not the module's source.
    ("Tarnis.Compiler.Riverine", "__ovx_unpickle_ControlFlow", lambda m: (m.ControlFlow, 1, None),
     "Tarnis.Compiler.Riverine.__ovx_unpickle_ControlFlow", "(tree fragment)"),
    # A module that names no source file: the entry's file is its dotted name.
    ("Tarnis.Varnol.Actions", "Action.__copy__", lambda m: (m.Action.__new__(m.Action), 1),
     "Tarnis.Varnol.Actions.Action.__copy__", "Tarnis.Varnol.Actions.Action.__copy__"),
]


@pytest.mark.parametrize("module, path, make_args, entry, filename", CASES,
                         ids=[c[4] + ":" + c[1] for c in CASES])
def test_traceback_entry_and_code_object(module, path, make_args, entry, filename):
    function = resolve(module, path)
    args = make_args(importlib.import_module(module))
    with pytest.raises(Exception) as info:
        function(*args)
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (last.filename, last.name) == (filename, entry)

    code = function.__code__
    assert (code.co_filename, code.co_name, code.co_qualname) == (filename, function.__name__, function.__name__)
    assert code.co_firstlineno == last.lineno > 0
    assert function.__code__ is code  # made once


def greet(name, /, greeting="hi", *rest, sep=" ", **extra):
    pass


def format_code(self, code_string, replace_empty_lines=None):
    pass


FIELDS = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals", "co_varnames")
KIND_FLAGS = 0x01 | 0x02 | 0x04 | 0x08  # optimised, new locals, *args, **kwargs


@pytest.mark.parametrize("module, path, oracle", [
    ("_probe_a", "greet", greet),
    ("Tarnis.Compiler.Code", "UtilityCodeBase.format_code", format_code),
])
def test_code_object_describes_the_parameters_as_a_def_statement_would(module, path, oracle):
    function = resolve(module, path)
    code, expected = function.__code__, oracle.__code__
    assert [getattr(code, f) for f in FIELDS] == [getattr(expected, f) for f in FIELDS]
    assert code.co_flags & KIND_FLAGS == expected.co_flags & KIND_FLAGS

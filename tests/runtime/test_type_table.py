"""Every extension type of every module, read against its module's type table:
whether the cyclic garbage collector tracks its objects, whether it can be
subclassed, that one which cannot be is immutable, and that an abstract subclass
cannot be instantiated."""

import abc
import gc
import importlib
import weakref

import pytest

HAVE_GC = 1 << 14
BASETYPE = 1 << 10
HEAPTYPE = 1 << 9
IMMUTABLETYPE = 1 << 8

# (module, type, tracked by the collector, can be subclassed)
TYPES = [
    ("Tarnis.Compiler.Glossal", "UnicodeLiteralBuilder", True, False),
    ("Tarnis.Compiler.Glossal", "BytesLiteralBuilder", True, False),
    ("Tarnis.Compiler.Glossal", "StrLiteralBuilder", True, False),
    ("Tarnis.Ropewalk", "Ropewalk", True, False),
    ("Tarnis.Kitbag", "_TryFinallyGeneratorContextManager", True, True),
    ("Tarnis.Compiler.Code", "AbstractUtilityCode", False, True),
    ("Tarnis.Compiler.Code", "UtilityCodeBase", False, True),
    ("Tarnis.Compiler.Code", "UtilityCode", True, True),
    ("Tarnis.Compiler.Code", "FunctionState", True, False),
    ("Tarnis.Compiler.Code", "PyObjectConst", True, False),
    ("Tarnis.Compiler.Code", "StringConst", True, False),
    ("Tarnis.Compiler.Code", "PyStringConst", True, False),
    ("Tarnis.Compiler.Code", "CCodeWriter", True, True),
    ("Tarnis.Compiler.Code", "OrvelCodeWriter", True, True),
    ("Tarnis.Compiler.Code", "OvxCodeWriter", True, True),
    ("Tarnis.Varnol.Actions", "Action", False, True),
    ("Tarnis.Varnol.Actions", "Return", True, True),
    ("Tarnis.Varnol.Actions", "Call", True, True),
    ("Tarnis.Varnol.Actions", "Method", True, True),
    ("Tarnis.Varnol.Actions", "Begin", True, True),
    ("Tarnis.Varnol.Actions", "Ignore", False, True),
    ("Tarnis.Varnol.Actions", "Text", False, True),
    ("Tarnis.Varnol.Transitions", "TransitionMap", True, False),
    ("Tarnis.Varnol.Machines", "Machine", True, False),
    ("Tarnis.Varnol.Machines", "Node", True, False),
    ("Tarnis.Varnol.Machines", "FastMachine", True, False),
    ("Tarnis.Varnol.Detra", "StateMap", True, False),
    ("Tarnis.Varnol.Scanners", "Scanner", True, True),
    ("Tarnis.Compiler.Scanning", "OrvelScanner", True, False),
    ("Tarnis.Compiler.Scanning", "CompileTimeScope", True, False),
    ("Tarnis.Compiler.Scanning", "FTStringState", True, True),
    ("Tarnis.Compiler.Scanning", "FTStringBracketState", False, False),
    ("Tarnis.Compiler.Visitor", "TreeVisitor", True, True),
    ("Tarnis.Compiler.Visitor", "VisitorTransform", True, True),
    ("Tarnis.Compiler.Visitor", "TarnisTransform", True, True),
    ("Tarnis.Compiler.Visitor", "ScopeTrackingTransform", True, True),
    ("Tarnis.Compiler.Visitor", "EnvTransform", True, True),
    ("Tarnis.Compiler.Visitor", "MethodDispatcherTransform", True, True),
    ("Tarnis.Compiler.Visitor", "RecursiveNodeReplacer", True, True),
    ("Tarnis.Compiler.Visitor", "NodeFinder", True, True),
    ("Tarnis.Compiler.Riverine", "ControlBlock", True, True),
    ("Tarnis.Compiler.Riverine", "ExitBlock", True, True),
    ("Tarnis.Compiler.Riverine", "NameAssignment", True, True),
    ("Tarnis.Compiler.Riverine", "AssignmentList", True, False),
    ("Tarnis.Compiler.Riverine", "AssignmentCollector", True, True),
    ("Tarnis.Compiler.Riverine", "LoopDescr", True, False),
    ("Tarnis.Compiler.Riverine", "ExceptionDescr", True, False),
    ("Tarnis.Compiler.Riverine", "ControlFlow", True, False),
    ("Tarnis.Compiler.Riverine", "Uninitialized", False, True),
    ("Tarnis.Compiler.Riverine", "Unknown", False, True),
    ("Tarnis.Compiler.Riverine", "MessageCollection", True, True),
    ("Tarnis.Compiler.Riverine", "ControlFlowAnalysis", True, False),
    ("harrow._harrowlink", "MSSQLConnection", True, True),
    ("harrow._harrowlink", "MSSQLRowIterator", True, True),
    ("harrow._harrowlink", "MSSQLStoredProcedure", True, True),
    ("harrow._harrowlink", "MSSQLException", True, True),
    ("harrow._harrowlink", "MSSQLDriverException", True, True),
    ("harrow._harrowlink", "MSSQLDatabaseException", True, True),
    ("harrow._harrow", "output", True, True),
    ("harrow._harrow", "Connection", True, True),
    ("harrow._harrow", "Cursor", True, True),
]

# Exception classes are created by their base, the interpreter's Exception,
# which does not look at the abstract flag.
EXCEPTIONS = {"MSSQLException", "MSSQLDriverException", "MSSQLDatabaseException"}


def type_of(module, name):
    return getattr(importlib.import_module(module), name)


def ids(rows):
    return [f"{m.rsplit('.', 1)[-1]}.{n}" for m, n, *_ in rows]


@pytest.mark.parametrize("module, name, tracked, subclassable", TYPES, ids=ids(TYPES))
def test_flags_follow_the_type_table(module, name, tracked, subclassable):
    t = type_of(module, name)
    assert t.__module__ == module
    assert bool(t.__flags__ & HAVE_GC) is tracked
    assert bool(t.__flags__ & BASETYPE) is subclassable
    # An object straight from allocation, before __init__ (a finaliser of the
    # type's own may not expect one).
    if "__del__" not in vars(t):
        assert gc.is_tracked(t.__new__(t)) is tracked


FINAL = [row for row in TYPES if not row[3]]


@pytest.mark.parametrize("module, name, tracked, subclassable", FINAL, ids=ids(FINAL))
def test_a_type_that_cannot_be_subclassed_refuses_attribute_changes(module, name, tracked, subclassable):
    # Its C table and C functions are called without looking for an override: a replacement is refused
    # rather than accepted and ignored.
    t = type_of(module, name)
    before = dict(vars(t))
    existing = next((k for k in before if not k.startswith("__")), "__init__")
    changes = [(lambda: setattr(t, "read", len), "read"), (lambda: setattr(t, existing, len), existing),
               (lambda: delattr(t, existing), existing), (lambda: setattr(t, "__doc__", "x"), "__doc__")]
    for change, attr in changes:
        with pytest.raises(TypeError) as ours:
            change()
        with pytest.raises(TypeError) as interpreters:
            setattr(int, attr, len)
        assert str(ours.value) == str(interpreters.value).replace("'int'", f"'{module}.{name}'")
    assert dict(vars(t)) == before


def test_every_type_the_modules_make_that_cannot_be_subclassed_is_immutable():
    # The internal ones too (closure scopes, default holders, the runtime's generators), found through the
    # collector.
    for module in {row[0] for row in TYPES}:
        importlib.import_module(module)
    from Tarnis import Kitbag

    with Kitbag.captured_fd():  # a generator of the runtime's own type, behind a context manager
        pass
    made = [t for t in gc.get_objects() if isinstance(t, type) and t.__flags__ & HEAPTYPE
            and str(vars(t).get("__module__", "")).startswith(("Tarnis.", "harrow.", "tarnis_runtime"))]
    final = [t for t in made if not t.__flags__ & BASETYPE]
    assert len(final) > len(FINAL)
    assert [t.__qualname__ for t in final if not t.__flags__ & IMMUTABLETYPE] == []
    assert [t.__qualname__ for t in made if t.__flags__ & BASETYPE and t.__flags__ & IMMUTABLETYPE] == []


UNTRACKED_BASES = [row for row in TYPES if not row[2] and row[3]]


@pytest.mark.parametrize("module, name, tracked, subclassable", UNTRACKED_BASES, ids=ids(UNTRACKED_BASES))
def test_interpreter_subclass_of_an_untracked_type_is_collected(module, name, tracked, subclassable):
    base = type_of(module, name)
    sub = type("Sub", (base,), {})
    assert sub.__flags__ & HAVE_GC
    obj = sub.__new__(sub)
    obj.me = obj  # a cycle only the collector can break
    gone = weakref.ref(obj)
    del obj
    gc.collect()
    assert gone() is None


SUBCLASSABLE = [row for row in TYPES if row[3] and row[1] not in EXCEPTIONS]


@pytest.mark.parametrize("module, name, tracked, subclassable", SUBCLASSABLE, ids=ids(SUBCLASSABLE))
def test_abstract_subclass_cannot_be_instantiated(module, name, tracked, subclassable):
    base = type_of(module, name)
    X = abc.ABCMeta("X", (base,), {"m": abc.abstractmethod(lambda self: None)})
    with pytest.raises(TypeError) as info:
        X()
    assert str(info.value) == "Can't instantiate abstract class X without an implementation for abstract method 'm'"
    # Once the method is given, the class is concrete again.
    Y = abc.ABCMeta("Y", (X,), {"m": lambda self: None})
    assert type(Y.__new__(Y)) is Y

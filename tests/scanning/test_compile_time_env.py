"""The compile-time environment: scope chains, lookups and the initial environment of a source."""

import builtins
import functools
import platform

import pytest

from Tarnis.Compiler.Scanning import CompileTimeScope

from conftest import make_scanner, Context

UNAME = ["UNAME_SYSNAME", "UNAME_NODENAME", "UNAME_RELEASE", "UNAME_VERSION", "UNAME_MACHINE"]
BUILTIN_NAMES = [
    "False", "True", "abs", "all", "any", "ascii", "bin", "bool", "bytearray", "bytes", "chr", "complex", "dict",
    "divmod", "enumerate", "filter", "float", "format", "frozenset", "hash", "hex", "int", "len", "list", "map",
    "max", "min", "next", "oct", "ord", "pow", "range", "repr", "reversed", "round", "set", "slice", "sorted", "str",
    "sum", "tuple", "zip"]


def initial_env():
    return make_scanner("x\n").compile_time_env


def test_initial_environment_has_51_names_in_order():
    env = initial_env()
    assert env.entries == {}
    outer = env.outer
    assert outer.outer is None
    assert list(outer.entries) == UNAME + BUILTIN_NAMES + ["reduce", "unicode", "long", "xrange"]
    assert [outer.entries[n] for n in UNAME] == list(platform.uname())[:5]
    assert all(outer.entries[n] is getattr(builtins, n) for n in BUILTIN_NAMES)
    assert outer.entries["reduce"] is functools.reduce
    assert (outer.entries["unicode"], outer.entries["long"], outer.entries["xrange"]) == (str, int, range)


def test_containment_and_lookup_here_stay_in_one_scope():
    env = initial_env()
    assert "True" not in env and "True" in env.outer
    assert env.lookup("True") is True and env.lookup("long") is int
    assert env.lookup("UNAME_SYSNAME") == platform.uname().system
    with pytest.raises(KeyError):
        env.lookup_here("True")
    env.declare("len", 5)
    assert env.lookup("len") == 5 and env.outer.lookup("len") is len


def test_each_environment_is_new():
    a, b = initial_env(), initial_env()
    assert a is not b and a.outer is not b.outer


def test_missing_name_raises_the_outermost_key_error_with_the_chain():
    inner = CompileTimeScope(CompileTimeScope(CompileTimeScope()))
    inner.outer.outer.declare("a", 1)
    assert inner.lookup("a") == 1
    with pytest.raises(KeyError) as info:
        inner.lookup("b")
    outermost = info.value
    assert outermost.args == ("b",)
    middle = outermost.__context__
    assert isinstance(middle, KeyError) and isinstance(middle.__context__, KeyError)
    assert middle.__context__.__context__ is None
    with pytest.raises(KeyError) as info:
        CompileTimeScope().lookup(("t",))
    assert info.value.args == (("t",),)


def test_unhashable_name_fails_in_the_innermost_scope():
    scope = CompileTimeScope(CompileTimeScope())
    with pytest.raises(TypeError, match="unhashable"):
        scope.lookup([])


def test_update_and_declare():
    scope = CompileTimeScope()
    scope.update({"a": 1, "b": 2})
    assert scope.lookup_here("b") == 2
    scope.update([("c", 3)])
    scope.declare(name="a", value=9)
    assert scope.entries == {"a": 9, "b": 2, "c": 3}
    scope.__init__()
    assert scope.entries == {} and scope.outer is None


def test_options_environment_is_merged():
    scanner = make_scanner("x\n", context=Context(compile_time_env={"DEBUG": 1}))
    assert scanner.compile_time_env.entries == {"DEBUG": 1}


class DictSub(dict):
    pass


@pytest.mark.parametrize("action, error, message", [
    (lambda s: setattr(s, "entries", DictSub()), TypeError, "Expected dict, got DictSub"),
    (lambda s: setattr(s, "outer", 3), TypeError,
     "Cannot convert int to Tarnis.Compiler.Scanning.CompileTimeScope"),
    (lambda s: CompileTimeScope(outer="x"), TypeError,
     "Cannot convert str to Tarnis.Compiler.Scanning.CompileTimeScope"),
    (lambda s: CompileTimeScope(1, 2), TypeError, "__init__"),
    (lambda s: CompileTimeScope(inner=None), TypeError, "inner"),
])
def test_bad_values(action, error, message):
    with pytest.raises(error, match=message):
        action(CompileTimeScope())


def test_entries_set_to_none():
    scope = CompileTimeScope()
    scope.entries = None
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        scope.declare("a", 1)
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        scope.lookup_here("a")
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        "a" in scope
    with pytest.raises(AttributeError, match="update"):
        scope.update({})
    del scope.outer
    assert scope.outer is None


def test_looping_chain_raises_recursion_error():
    a, b = CompileTimeScope(), CompileTimeScope()
    a.outer, b.outer = b, a
    with pytest.raises(RecursionError):
        a.lookup("missing")


def test_scope_is_final_and_identity_compared():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (CompileTimeScope,), {})
    a = CompileTimeScope()
    assert a == a and a != CompileTimeScope() and bool(a)
    assert CompileTimeScope.lookup.__qualname__ == "CompileTimeScope.lookup"

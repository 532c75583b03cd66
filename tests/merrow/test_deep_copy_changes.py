"""The node's deep copy against copy.deepcopy while what the library reads changes: the copy module's
namespace, the builtins, copyreg, the library's functions and the copied classes, changed between
copies and during one (from a __deepcopy__, a __reduce_ex__ or a key's __hash__ met on the way).
Both copies run under the same changes, made at the same point; they must give the same copy, the same
calls of every replaced part, and the same errors."""

import builtins
import copy
import copyreg
import inspect
import random
import sys
import types

import pytest

from test_deep_copy import Plain, Spy, assert_same_copy, library_copy, node_copy

log = []  # what the replaced parts saw, in order
_isinstance = isinstance  # as it is before any change


class AsIs:
    """Copied as itself: its reduction is a string."""

    def __reduce_ex__(self, protocol):
        return "AsIs"


class Reduced:
    def __init__(self, value):
        self.value = value

    def __reduce_ex__(self, protocol):
        return (Reduced, ([],), {"value": self.value})


class Slots:
    __slots__ = ("a",)

    def __init__(self, a):
        self.a = a


class Text(str):
    pass


class Layer:
    pass


class Layered(Layer):
    """A plain instance whose base is changed or replaced."""

    def __init__(self, value):
        self.value = value


GRAPH_TYPES = (Plain, Spy, AsIs, Reduced, Slots, Text, Layered)


def seen(*args):
    """The parts of a call that tell two runs apart: the graph's own objects by type, anything else by kind."""
    return tuple(type(a).__name__ if _isinstance(a, GRAPH_TYPES) else type(a).__name__[:4] for a in args)


def recording(name, function, everything=False):
    """function, logging its calls: every call (a part only the copy module reads) or those given an
    object of the graph (a builtin that everything reads)."""

    def replaced(*args, **kw):
        if everything or any(_isinstance(a, GRAPH_TYPES) for a in args):
            log.append((name,) + seen(*args))
        return function(*args, **kw)

    return replaced


def in_copy(name, function):
    return recording(name, function, everything=True)


class Str(str):
    """builtins.str replaced by a subclass: calls still make strings, but a plain str is no instance."""


class Base:
    def __reduce_ex__(self, protocol):
        log.append(("base reduce",))
        return object.__reduce_ex__(self, protocol)


def module_class_with_deepcopy():
    class Copying(types.ModuleType):
        def __getattribute__(self, name):
            if name == "deepcopy":
                log.append(("copy.deepcopy read",))
            return super().__getattribute__(name)

    return Copying


def deepcopy_code_with_a_longer_memo(old):
    """The library's deepcopy, compiled again with one more entry in a new memo."""
    source = inspect.getsource(_library_deepcopy)
    assert source.count("memo = {}") == 1
    module = compile(source.replace("memo = {}", "memo = {-1: None}"), copy.__file__, "exec")
    return next(c for c in module.co_consts if isinstance(c, types.CodeType))


class Switched(Plain):
    def __deepcopy__(self, memo):
        log.append(("switched",) + seen(*vars(self).values()))
        return Switched(copied=copy.deepcopy(vars(self), memo))


SWITCHING = Plain(tag=["switching"])  # an instance in every graph, whose class or own attributes change

_library_deepcopy = copy.deepcopy
_library_code = copy.deepcopy.__code__
_MISSING = object()
ATTRIBUTES = {"__class__", "__code__", "__bases__", "__defaults__"}  # not entries of a namespace

# Each change is (target, name, make_value); make_value(old) gives the new value, `old` being what the
# code of the copy module finds under the name now.
CHANGES = {
    "copy.str": (copy, "str", lambda old: int),
    "copy.isinstance": (copy, "isinstance", lambda old: in_copy("isinstance", old)),
    "copy.getattr": (copy, "getattr", lambda old: in_copy("getattr", old)),
    "copy.id": (copy, "id", lambda old: in_copy("id", old)),
    "copy.issubclass": (copy, "issubclass", lambda old: in_copy("issubclass", old)),
    "copy.hasattr": (copy, "hasattr", lambda old: in_copy("hasattr", old)),
    "copy.tuple": (copy, "tuple", lambda old: in_copy("tuple", old)),
    "copy._reconstruct": (copy, "_reconstruct", lambda old: in_copy("_reconstruct", old)),
    "copy._keep_alive": (copy, "_keep_alive", lambda old: in_copy("_keep_alive", old)),
    "copy._atomic_types": (copy, "_atomic_types", lambda old: old - {type}),
    "copy._deepcopy_dispatch": (copy, "_deepcopy_dispatch",
                                lambda old: {k: in_copy("dispatch", v) for k, v in old.items()}),
    "copy.dispatch_table": (copy, "dispatch_table", lambda old: {Plain: in_copy("table", Plain.__reduce_ex__)}),
    "copy.deepcopy": (copy, "deepcopy", lambda old: in_copy("deepcopy", old)),
    "copy.Error": (copy, "Error", lambda old: type("Refused", (Exception,), {})),
    "builtins.str": (builtins, "str", lambda old: Str),
    "builtins.getattr": (builtins, "getattr", lambda old: recording("getattr", old)),
    "builtins.isinstance": (builtins, "isinstance", lambda old: recording("isinstance", old)),
    "builtins.hasattr": (builtins, "hasattr", lambda old: recording("hasattr", old)),
    "copyreg.__newobj__": (copyreg, "__newobj__", lambda old: in_copy("__newobj__", old)),
    "copyreg module": (sys.modules, "copyreg",
                       lambda old: types.SimpleNamespace(__newobj__=in_copy("__newobj__", old.__newobj__),
                                                         _slotnames=old._slotnames)),
    "deepcopy code": (_library_deepcopy, "__code__", deepcopy_code_with_a_longer_memo),
    "list copier default": (copy._deepcopy_list, "__defaults__", lambda old: (in_copy("deepcopy", old[0]),)),
    "reconstruct keyword default": (copy._reconstruct.__kwdefaults__, "deepcopy",
                                    lambda old: in_copy("deepcopy", old)),
    "copy module class": (copy, "__class__", lambda old: module_class_with_deepcopy()),
    "class __deepcopy__": (Plain, "__deepcopy__", lambda old: lambda self, memo: log.append(("hook",)) or "hooked"),
    "class __getstate__": (Plain, "__getstate__", lambda old: lambda self: {"got": sorted(self.__dict__)}),
    "class __setstate__": (Plain, "__setstate__", lambda old: lambda self, s: self.__dict__.update(s, set=1)),
    "base __deepcopy__": (Layer, "__deepcopy__", lambda old: lambda self, memo: log.append(("base hook",)) or 0),
    "class base": (Layered, "__bases__", lambda old: (Base,)),
    "instance __class__": (SWITCHING, "__class__", lambda old: Switched),
    "instance __deepcopy__": (vars(SWITCHING), "__deepcopy__", lambda old: lambda memo: log.append(("own",)) or 1),
    "instance __reduce_ex__": (vars(SWITCHING), "__reduce_ex__", lambda old: lambda protocol: "kept"),
}


def current(target, name):
    """What is under the name now, or _MISSING."""
    if name in ATTRIBUTES:
        return getattr(target, name)
    namespace = target if isinstance(target, dict) else vars(target)
    return namespace.get(name, _MISSING)


def put(target, name, value):
    if name in ATTRIBUTES:
        setattr(target, name, value)
        return
    namespace = target if isinstance(target, dict) else None
    if value is _MISSING:
        if namespace is not None:
            del namespace[name]
        else:
            delattr(target, name)
    elif namespace is not None:
        namespace[name] = value
    else:
        setattr(target, name, value)


class Changes:
    """Changes made, undone in the reverse order."""

    def __init__(self):
        self.undo = []

    def make(self, name):
        target, attr, make_value = CHANGES[name]
        old = current(target, attr)
        found = old
        if found is _MISSING:
            found = getattr(builtins, attr, None) if target is copy else None
        put(target, attr, make_value(found))
        log.append(("changed", name))
        self.undo.append((target, attr, old))

    def undo_all(self):
        while self.undo:
            put(*self.undo.pop())


class Trigger:
    """Makes a change when its __deepcopy__ runs, then copies its value through the memo."""

    def __init__(self, change, value):
        self.change, self.value = change, value

    def __deepcopy__(self, memo):
        CURRENT.make(self.change)
        new = Trigger.__new__(Trigger)
        memo[id(self)] = new
        new.change, new.value = self.change, copy.deepcopy(self.value, memo)
        return new


class ReduceTrigger:
    """Makes a change when it is reduced; its state is copied after the change."""

    def __init__(self, change, value):
        self.change, self.value = change, value

    def __reduce_ex__(self, protocol):
        CURRENT.make(self.change)
        return (ReduceTrigger.__new__, (ReduceTrigger,), {"change": self.change, "value": self.value})


class HashTrigger:
    """A dict key that makes a change when the copy hashes it (only while a copy runs)."""

    armed = False

    def __init__(self, change):
        self.change = change

    def __hash__(self):
        if HashTrigger.armed:
            CURRENT.make(self.change)
        return 7

    def __eq__(self, other):
        return isinstance(other, HashTrigger) and other.change == self.change


GRAPH_TYPES = GRAPH_TYPES + (Trigger, ReduceTrigger, HashTrigger)
CURRENT = Changes()
for _cls in GRAPH_TYPES + (Base, Layer):
    copyreg._slotnames(_cls)  # cached now, so that no copy below asks copyreg for them first

# Changes that leave the rest of the node's work (not the copy) as it was.
SAFE = sorted(set(CHANGES) - {"builtins.str"})


def random_graph(rng, triggers):
    pool = [[1, "two"], Plain(shared=True), (3, [4]), SWITCHING]

    def make(depth):
        kind = rng.randrange(10) if depth < 4 else rng.choice([0, 1, 2])
        if kind == 0:
            return rng.choice([None, 1, 2.5, "s", b"b", (1, "t"), len, Plain])
        if kind == 1:
            return rng.choice(pool)
        if kind == 2:
            return rng.choice([AsIs(), Text("text"), Slots([depth]), Layered([depth])])
        if kind == 3:
            return [make(depth + 1) for _ in range(rng.randrange(4))]
        if kind == 4:
            return tuple(make(depth + 1) for _ in range(rng.randrange(4)))
        if kind == 5:
            return {f"k{i}": make(depth + 1) for i in range(rng.randrange(4))}
        if kind == 6:
            obj = Plain(**{f"a{i}": make(depth + 1) for i in range(rng.randrange(4))})
            if rng.random() < 0.3:
                obj.me = obj
            return obj
        if kind == 7:
            return Spy(make(depth + 1))
        if kind == 8:
            return Reduced(make(depth + 1))
        return {Plain(key=True): make(depth + 1), 5: make(depth + 1)}

    graph = [make(0) for _ in range(6)]
    for change in triggers:
        holder = rng.choice([Trigger, ReduceTrigger, HashTrigger])
        if holder is HashTrigger:
            item = {HashTrigger(change): make(1)}
        else:
            item = holder(change, make(1))
        graph.insert(rng.randrange(len(graph) + 1), [item, make(1)])
    return graph


def run(copier, graph, before):
    """copier(graph) under the changes `before`, then every change undone; the result or the error, and the log."""
    log.clear()
    Spy.log.clear()
    try:
        for name in before:
            CURRENT.make(name)
        HashTrigger.armed = True
        try:
            result = ("copy", copier(graph))
        except Exception as error:  # noqa: BLE001 - the error is the result compared
            result = ("error", type(error).__name__, str(error))
    finally:
        HashTrigger.armed = False
        CURRENT.undo_all()
    return result, list(log), list(Spy.log)


def compare(Node, graph, before):
    expected, expected_log, expected_spies = run(library_copy, graph, before)
    actual, actual_log, actual_spies = run(lambda g: node_copy(Node, g), graph, before)
    assert actual_log == expected_log
    assert actual_spies == expected_spies
    assert actual[0] == expected[0]
    if expected[0] == "error":
        assert actual == expected
    else:
        assert_same_copy(graph, expected[1], actual[1])


@pytest.fixture(autouse=True)
def library_restored():
    yield
    assert copy.deepcopy.__code__ is _library_code and copy.deepcopy is _library_deepcopy
    assert type(copy) is types.ModuleType and Layered.__bases__ == (Layer,) and type(SWITCHING) is Plain


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_one_change_before_the_copy(Node, change):
    rng = random.Random(change)
    for _ in range(3):
        compare(Node, random_graph(rng, []), [change])


@pytest.mark.parametrize("change", SAFE)
def test_one_change_during_the_copy(Node, change):
    rng = random.Random("during " + change)
    for _ in range(3):
        compare(Node, random_graph(rng, [change]), [])


@pytest.mark.parametrize("seed", range(40))
def test_seeded_changes_between_and_during_copies(Node, seed):
    rng = random.Random(seed)
    before = rng.sample(SAFE, rng.randrange(3))
    during = rng.sample(SAFE, rng.randrange(3))
    graph = random_graph(rng, during)
    compare(Node, graph, before)
    compare(Node, graph, [])  # and once more with everything as it was


def test_str_replaced_in_copy_or_in_builtins(Node, monkeypatch):
    for target, value in ((copy, int), (builtins, Str)):
        with monkeypatch.context() as patch:
            patch.setattr(target, "str", value, raising=False)
            with pytest.raises(TypeError) as expected:
                library_copy([AsIs()])
            with pytest.raises(TypeError) as actual:
                node_copy(Node, [AsIs()])
        assert str(actual.value) == str(expected.value)
    graph = [AsIs()]
    assert node_copy(Node, graph)[0] is graph[0]


def test_replaced_reconstruct_is_called_for_plain_instances(Node, monkeypatch):
    calls = []
    library = copy._reconstruct

    def reconstruct(x, memo, *rv, **kw):
        calls.append(type(x).__name__)
        return library(x, memo, *rv, **kw)

    monkeypatch.setattr(copy, "_reconstruct", reconstruct)
    graph = [Plain(a=[1]), Plain()]
    library_copy(graph)
    expected = list(calls)
    calls.clear()
    actual = node_copy(Node, graph)
    assert calls == expected and expected.count("Plain") == 2
    assert actual[0].a == [1] and actual[0] is not graph[0]

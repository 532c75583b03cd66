"""The node's deep copies of its source function give what copy.deepcopy gives: the same structure,
the same sharing (among the copies and with the source), the same calls of the objects' own copy hooks
with the same memo, and the same exceptions.  Each graph hangs under the source function, which the
node copies once; the library's copy of an equal source is the oracle."""

import abc
import array
import ast
import collections
import copy
import copyreg
import dataclasses
import datetime
import decimal
import enum
import fractions
import functools
import re
import threading
import types

import pytest

from Tarnis.Compiler import Kandrel
from reference.merrow_outer import Scope, argument, def_function, fused

SOLO = fused("solo", Kandrel.c_double_type)


def source_with(graph):
    scope = Scope()
    source = def_function(scope, [argument("x", SOLO)])
    source.graph = graph
    return source, scope


def node_copy(Node, graph):
    source, scope = source_with(graph)
    (copied,) = Node(source, scope).nodes
    return copied.graph


def library_copy(graph):
    source, _ = source_with(graph)
    return copy.deepcopy(source).graph


def children(obj):
    """The parts a deep copy copies, in a fixed order."""
    if isinstance(obj, (list, tuple)):
        return list(obj)
    if isinstance(obj, (set, frozenset)):
        return []
    parts = []
    if isinstance(obj, dict):
        for key, value in obj.items():
            parts += [key, value]
    state = getattr(obj, "__dict__", None)
    if isinstance(state, dict) and not isinstance(obj, type):
        for key, value in state.items():
            parts += [key, value]
    for cls in type(obj).__mro__:
        for name in cls.__dict__.get("__slots__", ()):
            if name not in ("__dict__", "__weakref__") and hasattr(obj, name):
                parts.append(getattr(obj, name))
    return parts


def reachable(obj, seen):
    if id(obj) in seen:
        return
    seen[id(obj)] = obj
    if isinstance(obj, types.MethodType):
        reachable(obj.__self__, seen)
    if isinstance(obj, (types.FunctionType, types.MethodType, type)):
        return
    for part in children(obj):
        reachable(part, seen)


def assert_same_copy(copied, expected, actual):
    """expected and actual have the same shape, share among themselves where the other does, and share
    the same objects of the copied graph."""
    source = {}
    reachable(copied, source)
    forward, backward = {}, {}

    def walk(e, a):
        assert type(e) is type(a)
        assert (id(e) in source and source[id(e)] is e) == (id(a) in source and source[id(a)] is a)
        if id(e) in source and source[id(e)] is e:
            assert e is a
        if id(e) in forward or id(a) in backward:
            assert forward.get(id(e)) is a and backward.get(id(a)) is e
            return
        forward[id(e)], backward[id(a)] = a, e
        if isinstance(e, types.MethodType):
            assert e.__func__ is a.__func__
            walk(e.__self__, a.__self__)
            return
        if isinstance(e, (types.FunctionType, type)):
            assert e is a or e == a
            return
        if not children(e):
            assert e == a or (e != e and a != a) or type(e).__eq__ is object.__eq__
        ep, ap = children(e), children(a)
        assert len(ep) == len(ap)
        for x, y in zip(ep, ap):
            walk(x, y)

    walk(expected, actual)


# --- classes of the graphs ---------------------------------------------------------------------


class Plain:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class PlainChild(Plain):
    pass


class Empty:
    pass


class Spy:
    """Records what its __deepcopy__ sees of the memo, and copies its value through it."""

    log = []

    def __init__(self, value):
        self.value = value

    def __deepcopy__(self, memo):
        kept = memo.get(id(memo), [])
        Spy.log.append((repr(self.value), len(memo), [type(k).__name__ for k in kept]))
        new = Spy.__new__(Spy)
        memo[id(self)] = new
        new.value = copy.deepcopy(self.value, memo)
        return new


class Reduced:
    def __init__(self, a, b):
        self.a, self.b = a, b

    def __reduce_ex__(self, protocol):
        return (Reduced, (self.a, self.b), {"extra": [protocol]})


class ReducedOnly:
    def __init__(self, items):
        self.items = items

    def __reduce__(self):
        return (ReducedOnly, (self.items,))


class WithState:
    def __init__(self, value):
        self.value = value

    def __getstate__(self):
        return {"value": self.value, "got": True}

    def __setstate__(self, state):
        self.__dict__.update(state, set=True)


class Slotted:
    __slots__ = ("a", "b")

    def __init__(self, a, b=None):
        self.a = a
        if b is not None:
            self.b = b


class SlottedWithDict(Slotted):
    __slots__ = ("c", "__dict__")


class NewArgs:
    def __new__(cls, n):
        self = object.__new__(cls)
        self.n = n
        return self

    def __getnewargs__(self):
        return (self.n,)


class Items(list):
    pass


class Mapping(dict):
    pass


class Hooked:
    """Reads of missing attributes go through __getattr__."""

    def __init__(self, value):
        self.value = value

    def __getattr__(self, name):
        raise AttributeError(name)


class Table:
    def __init__(self, value):
        self.value = value


def reduce_table(obj):
    return (Table, ([obj.value],))


class Dispatched:
    def __init__(self, value):
        self.value = value


def copy_dispatched(obj, memo):
    return Dispatched(("dispatched", copy.deepcopy(obj.value, memo)))


class Holder:
    def method(self):
        return self


@dataclasses.dataclass
class Record:
    name: str
    items: list


class Colour(enum.Enum):
    RED = 1


def graphs():
    shared = [1, "two"]
    cyclic_list = []
    cyclic_list.append(cyclic_list)
    cyclic_dict = {}
    cyclic_dict["self"] = cyclic_dict
    loop = Plain(name="loop")
    loop.me = loop
    tuple_cycle = []
    tuple_cycle.append((tuple_cycle, 1))
    recursive_tuple = ([],)
    recursive_tuple[0].append(recursive_tuple)
    instance_hook = Plain(v=[1])
    instance_hook.__deepcopy__ = lambda memo: "from the instance"
    holder = Holder()
    return {
        "atoms": [None, 1, 2.5, 1j, True, "text", b"bytes", range(3), len, Plain, type, ..., NotImplemented,
                  property(), source_with],
        "shared": {"a": shared, "b": shared, "t": (shared, shared), "s": {1, 2}, "f": frozenset({3})},
        "unchanged tuple": ((1, "a", None), (1, (2, (3,)))),
        "changed tuple": ((1, [2]), ([],)),
        "cycles": [cyclic_list, cyclic_dict, loop, tuple_cycle, recursive_tuple],
        "plain": [Plain(a=1, b=[Plain(c=shared)], d=shared), PlainChild(x={"k": Empty()}), Empty(), Empty()],
        "keys": {(1, 2): "tuple key", Plain(k=1): "object key", "s": Plain()},
        "spies": [Spy([shared, Plain(x=shared)]), Spy(shared), Spy((1, 2)), {Spy("key"): Spy("value")}],
        "reduce_ex": [Reduced([1], shared), Reduced(shared, shared)],
        "reduce": [ReducedOnly([shared]), ReducedOnly(())],
        "state": [WithState([1, shared]), WithState(None)],
        "slots": [Slotted([1], shared), Slotted(2), SlottedWithDict(shared)],
        "newargs": [NewArgs([5]), NewArgs(shared)],
        "list and dict items": [Items([1, shared, [2]]), Mapping(a=shared, b=[3])],
        "getattr hook": [Hooked(shared), Hooked(Plain(v=shared))],
        "instance __deepcopy__": [instance_hook, instance_hook],
        "bound method": [holder.method, holder],
        "library objects": [collections.OrderedDict(a=[1], b=shared), collections.defaultdict(list, k=[shared]),
                            collections.deque([shared, 2]), collections.Counter("abca"),
                            datetime.datetime(2020, 1, 2, 3, 4), decimal.Decimal("1.5"), fractions.Fraction(1, 3),
                            array.array("i", [1, 2]), bytearray(b"ab"), {1, 2}, Record("r", [shared]), Colour.RED,
                            re.compile("a+"), functools.partial(len, [1]), types.SimpleNamespace(a=shared),
                            ast.parse("x = [1, 2]\ndef f(a):\n    return a")],
    }


GRAPHS = sorted(graphs())


@pytest.mark.parametrize("name", GRAPHS)
def test_graph_copies_as_the_library_copies_it(Node, name):
    Spy.log.clear()
    graph = graphs()[name]
    expected = library_copy(graph)
    library_log = list(Spy.log)
    Spy.log.clear()
    actual = node_copy(Node, graph)
    assert Spy.log == library_log
    assert_same_copy(graph, expected, actual)


def test_dispatch_table_entries(Node, monkeypatch):
    monkeypatch.setitem(copyreg.dispatch_table, Table, reduce_table)
    monkeypatch.setitem(copy._deepcopy_dispatch, Dispatched, copy_dispatched)
    graph = [Table("v"), Dispatched([1]), Dispatched([1])]
    expected, actual = library_copy(graph), node_copy(Node, graph)
    assert actual[0].value == ["v"] and actual[1].value == ("dispatched", [1])
    assert_same_copy(graph, expected, actual)


def test_class_changed_between_copies(Node):
    """A class copied as a plain object once, then given copy hooks, has them honoured."""

    class Late:
        def __init__(self, value):
            self.value = value

    graph = [Late([1]), Late([2])]
    assert_same_copy(graph, library_copy(graph), node_copy(Node, graph))
    assert vars(Late)["__slotnames__"] == []
    Late.__deepcopy__ = lambda self, memo: "hooked"
    assert node_copy(Node, graph) == ["hooked", "hooked"]
    del Late.__deepcopy__
    Late.__getstate__ = lambda self: {"value": "state"}
    assert [x.value for x in node_copy(Node, graph)] == ["state", "state"]
    del Late.__getstate__
    graph[1].__reduce_ex__ = lambda protocol: "kept as is"
    actual = node_copy(Node, graph)
    assert actual[0] is not graph[0] and actual[0].value == [1] and actual[1] is graph[1]


def test_first_copy_caches_slot_names(Node):
    class Fresh:
        pass

    node_copy(Node, [Fresh()])
    assert vars(Fresh)["__slotnames__"] == []


class NoWay:
    __reduce_ex__ = None
    __reduce__ = None


class NotIterable:
    def __reduce_ex__(self, protocol):
        return 42


class TooMany:
    def __reduce_ex__(self, protocol):
        return (TooMany, (), None, None, None, None, None)


class Refuses:
    def __deepcopy__(self, memo):
        raise ValueError("refused")


class Grows:
    def __init__(self, owner):
        self.owner = owner

    def __deepcopy__(self, memo):
        self.owner["more"] = 1
        return self


def abstract_instance():
    class Abstract(abc.ABC):
        pass

    obj = Abstract()
    Abstract.__abstractmethods__ = frozenset({"f"})
    return obj


def growing_dict():
    d = {"a": 1}
    d["g"] = Grows(d)
    d["z"] = 2
    return d


def nested(depth):
    graph = []
    for _ in range(depth):
        graph = [graph]
    return graph


ERRORS = {
    "uncopyable": lambda: NoWay(),
    "reduction not iterable": lambda: NotIterable(),
    "reduction too long": lambda: TooMany(),
    "__deepcopy__ raises": lambda: [Refuses()],
    "abstract class": abstract_instance,
    "dict changes size": growing_dict,
    "generator": lambda: (i for i in range(2)),
    "lock": lambda: threading.Lock(),
    "too deep": lambda: nested(20000),
}


@pytest.mark.parametrize("name", sorted(ERRORS))
def test_errors_are_the_library_errors(Node, name):
    make = ERRORS[name]
    with pytest.raises(Exception) as expected:
        library_copy(make())
    with pytest.raises(Exception) as actual:
        node_copy(Node, make())
    assert type(actual.value) is type(expected.value)
    assert str(actual.value) == str(expected.value)


def test_deep_but_not_too_deep(Node):
    graph = nested(100)
    assert_same_copy(graph, library_copy(graph), node_copy(Node, graph))


def test_replaced_deepcopy_is_called(Node, monkeypatch):
    calls = []
    library = copy.deepcopy

    def replaced(x, memo=None):
        calls.append(x)
        return library(x, memo)

    monkeypatch.setattr(copy, "deepcopy", replaced)
    source, scope = source_with([1])
    node = Node(source, scope)
    assert calls[0] is source and node.nodes[0].graph == [1]


def test_replaced_copy_module_is_called(Node, Merrow, monkeypatch):
    calls = []

    class Module:
        @staticmethod
        def deepcopy(x):
            calls.append(x)
            return copy.deepcopy(x)

    monkeypatch.setattr(Merrow, "copy", Module)
    source, scope = source_with([1])
    Node(source, scope)
    assert calls == [source]


def test_replaced_keep_alive_is_called(Node, monkeypatch):
    kept = []
    library = copy._keep_alive

    def keep_alive(x, memo):
        kept.append(x)
        library(x, memo)

    graph = [Plain(v=1)]
    monkeypatch.setattr(copy, "_keep_alive", keep_alive)
    library_copy(graph)
    library_kept = [type(x) for x in kept]
    kept.clear()
    node_copy(Node, graph)
    assert [type(x) for x in kept] == library_kept and Plain in library_kept


def depth_reached():
    """How deep a plain recursive function gets from here before the recursion limit stops it."""
    reached = [0]

    def down(n):
        reached[0] = n
        down(n + 1)

    with pytest.raises(RecursionError):
        down(0)
    return reached[0]


def test_failed_copies_leave_the_recursion_depth_as_it_was(Node):
    before = depth_reached()
    for name in ("too deep", "__deepcopy__ raises", "dict changes size"):
        with pytest.raises(Exception):
            node_copy(Node, ERRORS[name]())
    assert depth_reached() == before

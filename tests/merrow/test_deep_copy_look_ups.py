"""Interpreter code run inside one of the deep copy's own look-ups: a key of copy._deepcopy_dispatch,
copyreg.dispatch_table, copy._atomic_types, the memo or an instance's dictionary that hashes like what is
looked up there, whose comparison changes what the library's next steps read.  The library's deepcopy reads
the change from that step on; so must the node's copy, for the object being copied and every one after it,
also when the change is made by another thread while the comparison waits."""

import copy
import copyreg
import threading

import pytest

from reference.overtaking import Collider
from test_deep_copy import library_copy, node_copy


def reconstructed():
    return "RECONSTRUCTED"


@pytest.fixture
def Copied():
    """A class whose instances copy as plain objects (their __slotnames__ cached)."""
    cls = type("Copied", (), {"__init__": lambda self, n: setattr(self, "n", n)})
    copyreg._slotnames(cls)
    return cls


# What the comparison changes, given the copied class; each change returns its undoing.
def rebind(namespace, name, value):
    old = vars(namespace)[name]
    setattr(namespace, name, value)
    return lambda: setattr(namespace, name, old)


CHANGES = {
    "copy._reconstruct": lambda cls: rebind(copy, "_reconstruct", lambda x, memo, *rv, **kw: reconstructed()),
    "copy.issubclass": lambda cls: (setattr(copy, "issubclass", lambda c, t: True), lambda: delattr(copy, "issubclass"))[1],
    "copy._deepcopy_dispatch": lambda cls: rebind(copy, "_deepcopy_dispatch",
                                                  {**copy._deepcopy_dispatch, cls: lambda x, memo: reconstructed()}),
    "class __reduce_ex__": lambda cls: (setattr(cls, "__reduce_ex__", lambda self, protocol: (reconstructed, ())),
                                        lambda: delattr(cls, "__reduce_ex__"))[1],
    "copyreg.dispatch_table": lambda cls: (copyreg.dispatch_table.__setitem__(cls, lambda obj: (reconstructed, ())),
                                           lambda: copyreg.dispatch_table.pop(cls))[1],
}


class MemoPlanter:
    """Puts `key` into the memo when copied, ahead of the objects it is to meet there."""

    def __init__(self, key):
        self.key = key

    def __deepcopy__(self, memo):
        memo[self.key] = None
        return self


def graph_with_key(where, cls, action, thread=None):
    """Three instances of cls, and a key placed `where` that runs `action` at the first look-up of the
    first instance (or of its class) there; the key and its undoing."""
    items = [cls(i) for i in range(3)]
    if where == "memo":
        key = Collider(id(items[0]), action, thread)
        return [MemoPlanter(key), *items], key, lambda: None
    if where == "instance dict":
        key = Collider("__deepcopy__", action, thread)
        vars(items[0])[key] = None
        return items, key, lambda: vars(items[0]).pop(key)
    key = Collider(cls, action, thread)
    table = {"copy._deepcopy_dispatch": copy._deepcopy_dispatch, "copyreg.dispatch_table": copyreg.dispatch_table,
             "copy._atomic_types": copy._atomic_types}[where]
    if isinstance(table, set):
        table.add(key)
        return items, key, lambda: table.discard(key)
    table[key] = None
    return items, key, lambda: table.pop(key)


def summary(graph, result):
    """How each item was copied: by a replaced step, as itself, or as a new instance with its value."""
    def one(source, item):
        if item == "RECONSTRUCTED" or item is source:
            return item if isinstance(item, str) else "itself"
        return type(item).__name__, getattr(item, "n", None), item is not source
    return [one(source, item) for source, item in zip(graph, result, strict=True)]


def copied_under(copier, where, cls, change):
    """copier(graph) with the change made from inside the look-up, everything undone afterwards."""
    undo = []
    graph, key, remove_key = graph_with_key(where, cls, lambda: undo.append(CHANGES[change](cls)))
    key.armed = True
    try:
        result = copier(graph)
    finally:
        key.armed = False
        remove_key()
        for step in reversed(undo):
            step()
    assert key.fired
    return summary(graph, result)


WHERE = ["copy._deepcopy_dispatch", "copyreg.dispatch_table", "copy._atomic_types", "memo", "instance dict"]


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("where", WHERE)
def test_a_change_made_inside_a_look_up_is_read_from_then_on(Node, Copied, where, change):
    expected = copied_under(library_copy, where, Copied, change)
    assert {"RECONSTRUCTED", "itself"} & set(expected[-3:])  # the change shows in the library's copy
    assert copied_under(lambda g: node_copy(Node, g), where, Copied, change) == expected


@pytest.mark.parametrize("where", ["copy._deepcopy_dispatch", "memo"])
def test_a_change_made_by_another_thread_while_a_look_up_waits(Node, Copied, where):
    """The copy's thread waits inside its look-up while the main thread rebinds copy._reconstruct: every
    instance from that one on is copied by the new one."""

    def run(copier):
        waiting, go, result = threading.Event(), threading.Event(), []

        def wait_for_main():
            waiting.set()
            assert go.wait(30), "the main thread never let the copy go on"

        worker = threading.Thread(target=lambda: result.append(copier(graph)))
        many = [Copied(i) for i in range(20)]
        graph, key, remove_key = graph_with_key(where, Copied, wait_for_main, worker)
        graph += many
        key.armed = True
        undo = None
        worker.start()
        try:
            assert waiting.wait(30), "the copy never made the look-up"
            undo = CHANGES["copy._reconstruct"](Copied)
        finally:
            go.set()
            worker.join(30)
            key.armed = False
            remove_key()
            if undo:
                undo()
        assert key.fired and result
        return summary(graph, result[0])

    expected = run(library_copy)
    assert expected.count("RECONSTRUCTED") >= 20
    assert run(lambda g: node_copy(Node, g)) == expected

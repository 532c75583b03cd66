"""The deep copy's decision whether the library is as loaded, overtaken while it is made: a key of the copy
module's namespace (or of the builtins) that hashes like a name the decision reads runs, from its comparison,
a change to what the decision has already read and one more copy (the same decision made again from inside
it), or waits while the main thread makes that change and copies.  The decision kept afterwards is the later
one: the node's copies go where copy.deepcopy, as Merrow's global `copy` names it, sends them."""

import builtins
import copy
import types

import pytest

from reference.overtaking import colliding, overtaken_from_another_thread
from test_deep_copy import node_copy

calls = []  # the graphs a replaced deepcopy was given
_library_deepcopy = copy.deepcopy


def recording_module():
    def deepcopy(x, memo=None):
        calls.append(x)
        return _library_deepcopy(x, memo)

    module = types.ModuleType("recording_copy")
    module.deepcopy = deepcopy
    return module


def rebind_copy(Merrow, monkeypatch):
    monkeypatch.setattr(Merrow, "copy", recording_module())


def replace_deepcopy(Merrow, monkeypatch):
    monkeypatch.setattr(copy, "deepcopy", recording_module().deepcopy)


# Where the colliding key goes (the dict, the name it hashes like) and what its comparison changes: something
# the decision read before that name.
OVERTAKEN = [
    (lambda: vars(copy), "id", rebind_copy),
    (lambda: vars(builtins), "getattr", rebind_copy),
    (lambda: vars(copy), "dispatch_table", replace_deepcopy),
]
IDS = ["copy.id, Merrow.copy", "getattr, Merrow.copy", "copy.dispatch_table, copy.deepcopy"]


@pytest.fixture
def undone(monkeypatch):
    calls.clear()
    yield monkeypatch
    monkeypatch.undo()
    calls.clear()


def copies_go_to_the_replacement(Node):
    """One more copy reaches the replaced deepcopy first, as the library's path does (the fast path calls no
    interpreter-level deepcopy at all)."""
    calls.clear()
    graph = [["graph"]]
    assert node_copy(Node, graph) == graph
    assert calls and type(calls[0]).__name__ != "list"  # the node's source function, not a part of it


@pytest.mark.parametrize("namespace, name, change", OVERTAKEN, ids=IDS)
def test_a_decision_made_again_from_inside_it_is_the_one_kept(Merrow, Node, undone, namespace, name, change):
    def change_and_copy_again():
        change(Merrow, undone)
        node_copy(Node, [1])

    with colliding(namespace(), name, change_and_copy_again) as key:
        node_copy(Node, [0])
        assert key.fired
        copies_go_to_the_replacement(Node)
    copies_go_to_the_replacement(Node)


@pytest.mark.parametrize("namespace, name, change", OVERTAKEN[:1], ids=IDS[:1])
def test_a_decision_made_meanwhile_by_another_thread_is_the_one_kept(Merrow, Node, undone, namespace, name, change):
    def change_and_copy():
        change(Merrow, undone)
        node_copy(Node, [1])

    overtaken_from_another_thread(namespace(), name, lambda: node_copy(Node, [0]), change_and_copy,
                                  lambda: copies_go_to_the_replacement(Node))
    copies_go_to_the_replacement(Node)


class SlotnamesCollider:
    """A key of a class's own dictionary that hashes like "__slotnames__" (the last thing the deep copy reads
    to decide whether the class copies as a plain object); once armed, its first comparison runs `action`."""

    armed = False

    def __init__(self, action):
        self.action = action

    def __hash__(self):
        return hash("__slotnames__")

    def __eq__(self, other):
        if self.armed and other == "__slotnames__":
            self.armed = False
            self.action()
        return False


def test_a_class_decided_again_from_inside_its_decision_keeps_the_later_answer(Node):
    """The class gains a __deepcopy__ while the copy decides whether it copies as a plain object, and one more
    copy decides it again: the earlier answer (plain) must not be the one kept."""
    def give_it_a_deepcopy_and_copy_again():
        Copied.__deepcopy__ = lambda self, memo: "by its own __deepcopy__"
        node_copy(Node, [Copied()])

    key = SlotnamesCollider(give_it_a_deepcopy_and_copy_again)
    with pytest.warns(RuntimeWarning, match="non-string key"):
        Copied = type("Copied", (), {key: None})
    copy.deepcopy(Copied())  # copyreg caches __slotnames__ in the class, behind the key
    assert node_copy(Node, [Copied()])[0].__class__ is Copied
    Copied.changed = True  # decided again at the next copy
    key.armed = True
    node_copy(Node, [Copied()])
    assert not key.armed
    assert node_copy(Node, [Copied()]) == ["by its own __deepcopy__"]
